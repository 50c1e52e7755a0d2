// The setup hook: everything the start does once the main loop runs, then the windows (or
// console mode).
#pragma once

#include <functional>

#include "platform/error.hpp"
#include "shell/app.hpp"
#include "shell/autostart.hpp"

namespace dz {

// What the main window's first painted frame ("window_painted") sets off, once.
struct MainWindowPainted {
  std::function<void()> then;
};

// The start-up sequence; an error ends the program.
Result<> setup_app(shell::App& app);
// `setup_app`, then "app_started" when it succeeded.
Result<> setup_hook(shell::App& app);
// Writes the start-at-login entry anew when start at login is on.
void refresh_autostart(shell::App& app);
// The start-at-login settings of this program ("--hidden").
shell::AutostartConfig autostart_config(const shell::App& app);

}  // namespace dz
