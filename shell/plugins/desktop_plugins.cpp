// "plugin:clipboard-manager|...", "plugin:opener|..." and "plugin:notification|...": small
// desktop facilities, their GTK and GIO calls on the main thread.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include "build_identity.hpp"
#include "platform/glib_raii.hpp"
#include "platform/log.hpp"
#include "platform/reveal.hpp"
#include "shell/plugins/plugins.hpp"

namespace dz::shell::plugins {
namespace {

constexpr const char* kDesktopPluginsTarget = "dividavido_zavozaduzo::plugins";

// A payload that is no object, a missing key and a value of another type all give none, so callers
// need a single test and a malformed payload does not throw here.
std::optional<std::string> str_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void register_clipboard_plugin(App& app) {
  app.add_plugin_command("clipboard-manager", "write_text", [](App& a, const InvocationPtr& call) {
    // Tauri-style payload: {text} or {data: {plainText: {text}}}.
    auto text = str_arg(call->args(), "text");
    // Tried only when the top level has no text. The key is tested before it is indexed because
    // indexing a const Json with an absent key is undefined.
    if (!text && call->args().contains("data")) {
      const Json& d = call->args()["data"];
      if (d.is_object() && d.contains("plainText")) text = str_arg(d["plainText"], "text");
    }
    if (!text) {
      call->reject(Json("missing required key text"));
      return;
    }
    a.post_to_main([call, text = *text] {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      // The explicit length keeps the text from being cut at an embedded NUL.
      gtk_clipboard_set_text(clipboard, text.c_str(), int(text.size()));
      // Asks a clipboard manager to take the text over, so that it can outlive the program.
      gtk_clipboard_store(clipboard);
      call->resolve(Json());
    });
  });
  app.add_plugin_command("clipboard-manager", "read_text", [](App& a, const InvocationPtr& call) {
    a.post_to_main([call] {
      // GTK answers later through a C callback that carries one plain pointer, so a heap copy of
      // the call pointer keeps the call reachable until then.
      auto* holder = new InvocationPtr(call);
      gtk_clipboard_request_text(
          gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
          +[](GtkClipboard*, const gchar* text, gpointer data) {
            // Text is null when the clipboard holds none, and the page then gets an empty string.
            // The callback owns the holder and frees it after answering.
            auto* c = static_cast<InvocationPtr*>(data);
            (*c)->resolve(text != nullptr ? Json(text) : Json(""));
            delete c;
          },
          holder);
    });
  });
}

void register_opener_plugin(App& app, ScopeValues scope) {
  app.add_plugin_command("opener", "open_url", [scope = std::move(scope)](App& a, const InvocationPtr& call) {
    auto url = str_arg(call->args(), "url");
    if (!url) {
      call->reject(Json("missing required key url"));
      return;
    }
    // The scope is tested before anything is posted, so a refused address does not reach the
    // launcher.
    if (!url_scope_allows(scope, *url)) {
      call->reject(Json("Not allowed to open url " + *url));
      return;
    }
    a.post_to_main([call, url = *url] {
      g_autoptr(GError) error = nullptr;
      // Success means that a handler was launched, not that it managed to show the address.
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        call->reject(Json("failed to open " + url + ": " + platform::glib_message(error, "no handler")));
        return;
      }
      call->resolve(Json());
    });
  });
  app.add_plugin_command("opener", "reveal_item_in_dir", [](App& a, const InvocationPtr& call) {
    auto path = str_arg(call->args(), "path");
    if (!path) {
      call->reject(Json("missing required key path"));
      return;
    }
    // A C string ends at its first NUL, so "/a\0b" would be taken as "/a", another path than the
    // one asked for.
    if (path_has_nul(*path)) {
      call->reject(Json("invalid path: it holds a NUL character"));
      return;
    }
    a.spawn([call, path = *path] {
      auto shown = platform::reveal_in_file_manager(path);
      if (shown)
        call->resolve(Json());
      else
        call->reject(Json(shown.error().message()));
    });
  });
}

void register_notification_plugin(App& app) {
  // There is no permission to ask for, so these answer at once. The first command expects a
  // boolean and the other two the word "granted", hence two handlers.
  auto granted = [](App&, const InvocationPtr& call) { call->resolve(Json(true)); };
  auto state = [](App&, const InvocationPtr& call) { call->resolve(Json("granted")); };
  app.add_plugin_command("notification", "is_permission_granted", granted);
  app.add_plugin_command("notification", "request_permission", state);
  app.add_plugin_command("notification", "permission_state", state);
  app.add_plugin_command("notification", "notify", [](App& a, const InvocationPtr& call) {
    // {options: {title, body}} as the page library sends it, or {title, body}.
    const Json& args = call->args();
    // Both branches refer into the call's own arguments, so nothing is copied. With neither form
    // present, the title falls back to the product name and the body to empty.
    const Json& o = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    std::string title = str_arg(o, "title").value_or(identity::kProductName);
    std::string body = str_arg(o, "body").value_or("");
    a.post_to_main([call, title, body] {
      // libnotify is initialized on first use; later notifications find it ready, and a failed
      // attempt is tried again by the next one.
      if (!notify_is_initted() && !notify_init(identity::kProductName)) {
        call->reject(Json("notifications are not available"));
        return;
      }
      // An empty body is passed as null, meaning no body. The wrapper holds the object until the
      // lambda ends.
      platform::GObjectPtr<NotifyNotification> n(
          notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr));
      g_autoptr(GError) error = nullptr;
      // The show call waits for the notification server, so a missing server is reported to the
      // page as a rejection as well as logged.
      if (!notify_notification_show(n.get(), &error)) {
        const std::string why = platform::glib_message(error, "no notification server");
        DZ_WARN(kDesktopPluginsTarget, "notification not shown: {}", why);
        call->reject(Json("failed to show notification: " + why));
        return;
      }
      call->resolve(Json());
    });
  });
}

}  // namespace dz::shell::plugins
