// `set_tray` and the tray icon's handlers.
#include "src/desktop/tray.hpp"

#include "assets/icons/app_icons.hpp"
#include "src/core/app_info.hpp"
#include "src/core/dispatch.hpp"
#include "src/core/error.hpp"
#include "src/core/show_main_window.hpp"

namespace dz::desktop {

namespace {

// Keeps at most one tray icon for the app and turns its clicks into window actions. set_tray makes
// the icon, changes its menu or drops it, holding the mutex of the TrayState that tray_shown also
// locks. The icon's callbacks only post work to the main thread, where on_menu acts on the ids
// that menu_of gave the entries. Each call here offers a fresh TrayState and relies on manage to
// hand back the one already held.
std::shared_ptr<TrayState> tray_state(shell::App& app) { return app.manage(std::make_shared<TrayState>()); }

// The ids are fixed and must match those in on_menu; the labels are only display text.
std::vector<platform::tray::MenuEntry> menu_of(const TrayLabels& l) {
  return {{"show", l.show}, {"hide", l.hide}, {"quit", l.quit}};
}

void on_menu(shell::App& app, const std::string& id) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "hide") {
    // A missing window is already out of sight, so this returns without logging an error.
    if (!app.host().has_window("main")) return;
    if (auto r = app.host().window_op("main", shell::WindowOp::Hide); !r) log_error(r.error());
  } else if (id == "quit") {
    app.exit(0);
  }
}

}  // namespace

// The first problem found is the one reported, and no partly filled labels are returned. An object
// without "quit" fails with "missing field `quit`", an array of two with "invalid length 2,
// expected 3 labels". Extra keys in an object are ignored.
Result<TrayLabels> TrayLabels::from_json(const shell::Json& j) {
  auto text = [](const shell::Json& v, const char* what) -> Result<std::string> {
    if (!v.is_string()) return fail(std::string("invalid type: expected a string for `") + what + "`");
    return v.get<std::string>();
  };
  TrayLabels l;
  // keys and fields run in parallel: index i names the same label in both, and this order is also
  // that of the array form.
  const char* keys[] = {"show", "hide", "quit"};
  std::string* fields[] = {&l.show, &l.hide, &l.quit};
  if (j.is_array()) {
    if (j.size() != 3) return fail("invalid length " + std::to_string(j.size()) + ", expected 3 labels");
    for (size_t i = 0; i < 3; ++i) {
      auto t = text(j[i], keys[i]);
      if (!t) return std::unexpected(t.error());
      *fields[i] = *t;
    }
    return l;
  }
  if (!j.is_object()) return fail("invalid type: expected the labels show, hide and quit");
  for (size_t i = 0; i < 3; ++i) {
    auto it = j.find(keys[i]);
    if (it == j.end()) return fail(std::string("missing field `") + keys[i] + "`");
    auto t = text(*it, keys[i]);
    if (!t) return std::unexpected(t.error());
    *fields[i] = *t;
  }
  return l;
}

bool tray_shown(shell::App& app) {
  auto s = tray_state(app);
  // The mutex is not recursive, so code that already holds it must not call tray_shown.
  std::lock_guard lock(s->mutex);
  return s->icon != nullptr && s->icon->shown();
}

}  // namespace dz::desktop

namespace dz::cmd {

DZ_COMMANDS(register_tray_commands) {
  table.sync("set_tray", [](App& app, const Args& args, const shell::Invocation&) -> Reply {
    DZ_ARG(enabled, bool, "enabled");
    DZ_ARG(labels, desktop::TrayLabels, "labels");
    auto state = desktop::tray_state(app);
    // Held until the new icon is stored, so two calls at once cannot both find none and make two.
    std::lock_guard lock(state->mutex);
    if (!enabled) {
      state->icon.reset();
      return Json();
    }
    auto menu = desktop::menu_of(labels);
    if (state->icon) {
      // Only the menu is updated on an existing icon. It stays in the state even when an error is
      // returned here or just below.
      if (auto r = state->icon->set_menu(menu); !r) return text_error(r.error().chain());
      // The icon waits on the bus for the next watcher; until then nothing shows it.
      if (!state->icon->shown()) return text_error(std::string(platform::tray::kNoWatcher));
      return Json();
    }
    const auto& rgba = icons::rgba16();
    if (rgba.empty()) return text_error("the app has no icon to put in the tray");
    platform::tray::TrayIconSpec spec;
    spec.id = "main";
    spec.title = std::string(app_info::kProductName);
    spec.tooltip = std::string(app_info::kProductName);
    spec.icon_name = std::string(icons::kIconName);
    // Only a pointer is passed, so the image must hold 16 x 16 x 4 = 1024 bytes.
    spec.pixmaps.push_back(platform::tray::pixmap_from_rgba(16, 16, rgba.data()));
    spec.menu = std::move(menu);
    // The icon calls back on the GLib thread; the windows are the main thread's.
    auto icon = platform::tray::TrayIcon::create(
        std::move(spec), [&app](const std::string& id) { app.post_to_main([&app, id] { desktop::on_menu(app, id); }); },
        [&app](platform::tray::ClickKind kind) {
          // Other kinds of click are ignored, and a left click shows the window but does not hide
          // it.
          if (kind == platform::tray::ClickKind::LeftUp) app.post_to_main([&app] { show_main_window(app); });
        },
        [&app](bool shown) {
          app.post_to_main([&app, shown] { app.emit(std::string(desktop::kTrayShownEvent), shown); });
        });
    if (!icon) return text_error(icon.error().chain());
    // A failed creation has returned by now with the state still empty, so the next set_tray tries
    // again. The callbacks refer to app, which must outlive the icon.
    state->icon = std::move(*icon);
    return Json();
  });
}

}  // namespace dz::cmd
