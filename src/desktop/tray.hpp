// The tray icon the front end asks for with `set_tray`: none at start, one while the user keeps
// the program running in the tray.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/tray/status_notifier.hpp"
#include "shell/app.hpp"

namespace dz::desktop {

struct TrayLabels {
  std::string show, hide, quit;
  // An object with the three keys, or an array of three strings in the order show, hide, quit.
  static Result<TrayLabels> from_json(const shell::Json& j);
};

struct TrayState {
  std::mutex mutex;
  std::unique_ptr<platform::tray::TrayIcon> icon;
};

// Whether an icon is in the tray now: made, and held by a StatusNotifierWatcher.
bool tray_shown(shell::App& app);

// Sent to the windows with true or false when a watcher takes the icon or leaves the bus, so
// the close button does not hide the window into a tray that is gone.
inline constexpr std::string_view kTrayShownEvent = "tray_shown";

}  // namespace dz::desktop
