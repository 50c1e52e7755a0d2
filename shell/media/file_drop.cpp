// GTK drag-destination hook of the web view (see file_drop.hpp).
#include "shell/media/file_drop.hpp"

#include <memory>

#include "shell/app.hpp"

namespace dz::shell::media {
namespace {

// One per web view, passed to all four signal handlers. `inside` is true from the first motion
// until the leave or the data of a drop, so the page gets one drag-enter for many motions.
struct DropState {
  App* app;
  std::string label;
  bool inside = false;
};

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool carries_uris(GdkDragContext* context) {
  // Interned atoms are equal exactly when their names are, so comparing them is enough. The list
  // belongs to the context and is not freed here.
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  return false;
}

gboolean on_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  if (!carries_uris(context)) return FALSE;  // in-page drags stay WebKit's
  auto* st = static_cast<DropState*>(data);
  if (!st->inside) {
    st->inside = true;
    // The paths are empty because the data is fetched only on a drop.
    st->app->emit_to(st->label, "drag-enter", Json{{"paths", Json::array()}, {"position", {{"x", x}, {"y", y}}}});
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

// GTK sends a leave right before every drop too; the page treats both as "drag over".
void on_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
  auto* st = static_cast<DropState*>(data);
  // Without a drag-enter before it, no drag-leave is sent.
  if (!st->inside || !carries_uris(context)) return;
  st->inside = false;
  st->app->emit_to(st->label, "drag-leave", Json(nullptr));
}

// Only requests the data; GTK delivers it to on_data, which tells the page and finishes the drag.
gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!carries_uris(context)) return FALSE;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
  if (gtk_selection_data_get_target(selection) != uri_list_atom()) return;
  auto* st = static_cast<DropState*>(data);
  const guchar* raw = gtk_selection_data_get_data(selection);
  gint length = gtk_selection_data_get_length(selection);
  // A failed transfer has a negative length and becomes an empty text, so the page still gets its
  // drag-drop, with no paths.
  std::string text =
      raw && length > 0 ? std::string(reinterpret_cast<const char*>(raw), static_cast<size_t>(length)) : "";
  st->inside = false;
  st->app->emit_to(st->label, "drag-drop",
                   Json{{"paths", paths_from_uri_list(text)}, {"position", {{"x", x}, {"y", y}}}});
  // The FALSE keeps the source from deleting the files as if they had been moved.
  gtk_drag_finish(context, TRUE, FALSE, time);
  // Keeps the web view's own handler from processing the same data again.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

}  // namespace

std::vector<std::string> paths_from_uri_list(const std::string& uri_list) {
  std::vector<std::string> paths;
  g_auto(GStrv) uris = g_uri_list_extract_uris(uri_list.c_str());
  for (gchar** u = uris; u && *u; ++u) {
    // Decodes escapes, so %20 becomes a space; a URI that is not a local file gives null and is
    // skipped.
    g_autofree gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) paths.emplace_back(path);
  }
  return paths;
}

// Attach once per view: setting the same data key again would free the first state while its
// handlers still point to it. The view owns the state, and the App must outlive the view.
void attach_file_drop(GtkWidget* web_view, App& app, std::string label) {
  auto* st = new DropState{&app, std::move(label)};
  g_signal_connect(web_view, "drag-motion", G_CALLBACK(on_motion), st);
  g_signal_connect(web_view, "drag-leave", G_CALLBACK(on_leave), st);
  g_signal_connect(web_view, "drag-drop", G_CALLBACK(on_drop), st);
  g_signal_connect(web_view, "drag-data-received", G_CALLBACK(on_data), st);
  g_object_set_data_full(G_OBJECT(web_view), "dz-file-drop", st, [](gpointer p) { delete static_cast<DropState*>(p); });
}

}  // namespace dz::shell::media
