// The first step of every launch, shared by the launcher and the full program: the words that
// decide what a launch is, and the single-instance hand-over. Needs neither GTK nor the app object,
// so the launcher answers a launch meant for the running instance without loading either.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "shell/single_instance.hpp"

namespace dz {

struct CommandLineAction {
  std::string target;  // "dictation" or "recording"
  std::string action;  // "start", "stop" or "toggle"
  nlohmann::json payload() const { return nlohmann::json{{"target", target}, {"action", action}}; }
};

// "--dictation start|stop|toggle" or "--recording toggle", alone; nothing for any other launch;
// an error for those flags with anything else.
std::optional<Result<CommandLineAction>> parse_command_line_action(const std::vector<std::string>& launch_args);

// What the command line accepts, for the error message.
inline constexpr const char* kCommandLineActionUsage = "usage: --dictation start|stop|toggle, or --recording toggle";

// The launch arguments (without the program path) that select console mode: the transcription
// server's own subcommands and its --help/--version. A link, a path, "--hidden" or nothing opens
// the windows.
bool is_console_command(const std::vector<std::string>& launch_args);

// The one line a second launch prints when it hands a console command to the running instance,
// so a terminal waiting for output is not told the command ran here.
std::string console_handover_notice(const std::vector<std::string>& launch_args);

// The crash dialog helper's one argument: it starts while the crashed instance holds the lock.
inline constexpr const char* kCrashDialogFlag = "--show-crash-dialog";

struct LaunchStart {
  std::unique_ptr<shell::SingleInstance> primary;  // set: this process goes on as the program
  int exit_code = 0;                               // unset primary: the process ends with this
};

// Checks the action words (exit 2 with the usage), then takes over the instance a launcher passed
// through exec, or becomes the primary instance, or hands `argv` (program path first) to the
// running one (exit 0). A failure is printed and ends with 1.
LaunchStart begin_launch(const std::vector<std::string>& argv);

}  // namespace dz
