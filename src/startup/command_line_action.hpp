// The shortcuts' actions as command-line words, for desktops that let no program register a
// global shortcut (GNOME on Wayland): the desktop's own keyboard settings bind the command, and a
// later launch hands the action to the running instance.
#pragma once

#include "shell/app.hpp"
#include "src/startup/launch.hpp"

namespace dz {

// Hands the action to the main window's page ("command-line-action"); the window stays as it is.
void run_command_line_action(shell::App& app, const CommandLineAction& action);

}  // namespace dz
