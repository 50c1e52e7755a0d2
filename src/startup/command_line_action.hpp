// The shortcuts' actions as command-line words, for desktops that let no program register a
// global shortcut (GNOME on Wayland): the desktop's own keyboard settings bind the command, and a
// later launch hands the action to the running instance.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "shell/app.hpp"

namespace dz {

struct CommandLineAction {
  std::string target;  // "dictation" or "recording"
  std::string action;  // "start", "stop" or "toggle"
  shell::Json payload() const { return shell::Json{{"target", target}, {"action", action}}; }
};

// "--dictation start|stop|toggle" or "--recording toggle", alone; nothing for any other launch;
// an error for those flags with anything else.
std::optional<Result<CommandLineAction>> parse_command_line_action(const std::vector<std::string>& launch_args);

// What the command line accepts, for the error message.
inline constexpr const char* kCommandLineActionUsage =
    "usage: --dictation start|stop|toggle, or --recording toggle";

// Hands the action to the main window's page ("command-line-action"); the window stays as it is.
void run_command_line_action(shell::App& app, const CommandLineAction& action);

}  // namespace dz
