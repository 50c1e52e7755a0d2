// "plugin:dialog|...": message and confirmation dialogs and the native open and save choosers,
// on the GTK main thread. DZ_DIALOG_SCRIPT replaces the dialogs by scripted answers for tests.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>

#include "build_identity.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "shell/plugins/plugins.hpp"

namespace dz::shell::plugins {
namespace {

constexpr const char* kDialogPluginTarget = "dividavido_zavozaduzo::dialog";

std::string str(const Json& args, const char* key, std::string fallback = "") {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}
bool flag(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Scripted answers: each dialog takes the first answer line of the file and removes it, so a file
// reused by a later run never replays answers an earlier run used up, and a test may append
// answers while the program runs. The file is locked while a line is taken. Each dialog asked is
// appended to "<file>.asked" as one JSON line.
std::optional<Json> take_scripted_line(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<Json> answer;
  if (::flock(fd, LOCK_EX) == 0) {
    std::string text;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    size_t pos = 0;
    std::string line;
    while (pos < text.size() && line.empty()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      line = text.substr(pos, end - pos);
      pos = std::min(end + 1, text.size());
    }
    if (!line.empty()) {
      const std::string rest = text.substr(pos);
      bool written = ::ftruncate(fd, 0) == 0;
      for (size_t off = 0; written && off < rest.size();) {
        const ssize_t n = ::pwrite(fd, rest.data() + off, rest.size() - off, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) off += static_cast<size_t>(n);
      }
      if (!written) DZ_WARN(kDialogPluginTarget, "could not remove the used answer from {}", path);
      auto parsed = Json::parse(line, nullptr, false);
      if (!parsed.is_discarded()) answer = std::move(parsed);
    }
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return answer;
}

std::optional<Json> scripted_answer(const std::string& command, const Json& args) {
  static std::mutex mutex;
  auto script = platform::env("DZ_DIALOG_SCRIPT");
  if (!script || script->empty()) return std::nullopt;
  std::lock_guard lock(mutex);
  {
    std::ofstream asked(*script + ".asked", std::ios::app);
    asked << Json{{"command", command}, {"title", str(args, "title")}, {"message", str(args, "message")}}.dump()
          << "\n";
  }
  if (auto answer = take_scripted_line(*script)) return answer;
  // Out of answers: the user closed the dialog.
  return command == "ask" || command == "confirm" ? Json(false) : Json();
}

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

struct Pending {
  InvocationPtr call;
  bool question;
};

void show_message(const InvocationPtr& call, bool question) {
  const Json& a = call->args();
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(str(a, "kind", "info")),
                                             GTK_BUTTONS_NONE, "%s", str(a, "message").c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), str(a, "title", identity::kProductName).c_str());
  if (question) {
    bool ask = call->command().ends_with("|ask");
    gtk_dialog_add_button(GTK_DIALOG(dialog),
                          str(a, ask ? "noButtonLabel" : "cancelButtonLabel", ask ? "No" : "Cancel").c_str(),
                          GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(dialog),
                          str(a, ask ? "yesButtonLabel" : "okButtonLabel", ask ? "Yes" : "Ok").c_str(),
                          GTK_RESPONSE_YES);
    if (str(a, "defaultButton") == "no") gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(dialog), str(a, "okButtonLabel", "Ok").c_str(), GTK_RESPONSE_OK);
  }
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  auto* pending = new Pending{call, question};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     if (p->question)
                       p->call->resolve(Json(response == GTK_RESPONSE_YES));
                     else
                       p->call->resolve(Json());
                     delete p;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  gtk_widget_show_all(dialog);
}

void add_filters(GtkFileChooser* chooser, const Json& args) {
  if (!args.contains("filters") || !args["filters"].is_array()) return;
  for (const auto& f : args["filters"]) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, str(f, "name").c_str());
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) continue;
        std::string pattern = "*." + e.get<std::string>();
        if (e.get<std::string>() == "*") pattern = "*";
        gtk_file_filter_add_pattern(filter, pattern.c_str());
        // GTK matches case-sensitively; add the upper-case form too.
        std::string upper = pattern;
        for (auto& c : upper) c = char(g_ascii_toupper(c));
        gtk_file_filter_add_pattern(filter, upper.c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// The request's title, else one that says what the chooser is for.
std::string chooser_title(const Json& a, GtkFileChooserAction action) {
  std::string title = str(a, "title");
  if (!title.empty()) return title;
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) return "Save File";
  if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) return flag(a, "multiple") ? "Select Folders" : "Select Folder";
  return flag(a, "multiple") ? "Open Files" : "Open File";
}

// A window's key event goes to its focus widget. GTK's file chooser moves the focus into its
// location entry on Ctrl+L (or on typing) before that entry is realized, so the keys' releases
// reach an unrealized widget and GTK logs a `gtk_widget_event` critical for each; it would drop
// them anyway. Drop them first.
gboolean key_event_for_realized_focus(GtkWidget* widget, GdkEventKey* event, gpointer) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(widget));
  if (focus && !gtk_widget_get_realized(focus)) return TRUE;
  gboolean handled = FALSE;
  g_signal_chain_from_overridden_handler(widget, event, &handled);
  return handled;
}

void guard_key_events() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* signal : {"key-press-event", "key-release-event"})
      g_signal_override_class_handler(signal, GTK_TYPE_WINDOW, G_CALLBACK(key_event_for_realized_focus));
  });
}

// Room left around the chooser for a window manager's frame and title bar.
constexpr int kFrameRoomX = 16, kFrameRoomY = 32;

// The chooser comes back at the size it was last closed at, perhaps on a larger screen, and its
// own first size is taller than a small laptop's: both would run off the screen. The chooser the
// native dialog makes of its own is capped at the work area of the monitor it opens on (the
// pointer's, as GTK centres it there) and centred in it.
void fit_chooser_to_work_area(GtkWidget* widget, gpointer) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int px = 0, py = 0;
  if (pointer) gdk_device_get_position(pointer, nullptr, &px, &py);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, px, py);
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor != nullptr) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    GdkGeometry hints{};
    hints.max_width = std::max(1, area.width - 2 * kFrameRoomX);
    hints.max_height = std::max(1, area.height - 2 * kFrameRoomY);
    gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &hints, GDK_HINT_MAX_SIZE);
    gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
  }
  g_signal_chain_from_overridden_handler(widget);
}

void fit_choosers() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_type_class_ref(GTK_TYPE_FILE_CHOOSER_DIALOG);
    g_signal_override_class_handler("realize", GTK_TYPE_FILE_CHOOSER_DIALOG, G_CALLBACK(fit_chooser_to_work_area));
  });
}

void show_chooser(const InvocationPtr& call, bool save) {
  guard_key_events();
  fit_choosers();
  const Json& a = call->args();
  bool directory = !save && flag(a, "directory");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(chooser_title(a, action).c_str(), nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, !save && flag(a, "multiple"));
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, a);
  std::string default_path = str(a, "defaultPath");
  if (!default_path.empty()) {
    std::filesystem::path p(default_path);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  }
  auto* pending = new Pending{call, flag(a, "multiple")};
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     Json answer;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       Json list = Json::array();
                       for (GSList* it = files; it != nullptr; it = it->next)
                         list.push_back(static_cast<char*>(it->data));
                       g_slist_free_full(files, g_free);
                       if (p->question)
                         answer = list;  // multiple
                       else if (!list.empty())
                         answer = list[0];
                     }
                     p->call->resolve(std::move(answer));
                     delete p;
                     g_object_unref(d);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

void register_dialog_plugin(App& app) {
  auto route = [](const std::string& command) {
    return [command](App& a, const InvocationPtr& call) {
      if (path_has_nul(str(call->args(), "defaultPath"))) {
        call->reject(Json("invalid path defaultPath: it holds a NUL character"));
        return;
      }
      if (auto answer = scripted_answer(command, call->args())) {
        DZ_INFO(kDialogPluginTarget, "scripted dialog {} answered {}", command, answer->dump());
        call->resolve(std::move(*answer));
        return;
      }
      a.post_to_main([command, call] {
        if (command == "message")
          show_message(call, false);
        else if (command == "ask" || command == "confirm")
          show_message(call, true);
        else
          show_chooser(call, command == "save");
      });
    };
  };
  for (const char* c : {"message", "ask", "confirm", "open", "save"}) app.add_plugin_command("dialog", c, route(c));
}

}  // namespace dz::shell::plugins
