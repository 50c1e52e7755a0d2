#include "src/startup/launch.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "src/core/app_info.hpp"

namespace dz {

std::optional<Result<CommandLineAction>> parse_command_line_action(const std::vector<std::string>& launch_args) {
  if (launch_args.empty() || (launch_args[0] != "--dictation" && launch_args[0] != "--recording")) return std::nullopt;
  const std::string target = launch_args[0].substr(2);
  if (launch_args.size() != 2) return fail(kCommandLineActionUsage);
  // The recording shortcut only toggles: it has no hold-to-record.
  static constexpr std::array<std::string_view, 3> kDictation = {"start", "stop", "toggle"};
  const std::string& action = launch_args[1];
  const bool known = target == "dictation" ? std::find(kDictation.begin(), kDictation.end(), action) != kDictation.end()
                                           : action == "toggle";
  if (!known) return fail(kCommandLineActionUsage);
  return CommandLineAction{target, action};
}

bool is_console_command(const std::vector<std::string>& launch_args) {
  // The server's own commands and flags; "-h" is how most people ask a terminal program for help.
  static constexpr std::array<std::string_view, 7> kServerWords = {"zavozaduzo", "serve", "pull",     "devices",
                                                                   "--help",     "-h",    "--version"};
  if (launch_args.empty()) return false;
  return std::find(kServerWords.begin(), kServerWords.end(), launch_args.front()) != kServerWords.end();
}

std::string console_handover_notice(const std::vector<std::string>& args) {
  std::string cmd = args.empty() ? std::string() : args.front();
  return std::string(app_info::kAppProgram) + " is already running; \"" + cmd +
         "\" was handed to it and its output is not shown here\n";
}

namespace {

constexpr auto kWaitForAStartingInstance = std::chrono::seconds(30);

LaunchStart ended(int code, const std::string& what = {}) {
  if (!what.empty()) std::fprintf(stderr, "%s: %s\n", app_info::kAppProgram, what.c_str());
  return LaunchStart{nullptr, code};
}

}  // namespace

LaunchStart begin_launch(const std::vector<std::string>& argv) {
  const std::vector<std::string> launch_args(argv.begin() + std::min<size_t>(argv.size(), 1), argv.end());
  const auto action = parse_command_line_action(launch_args);
  if (action && !*action) return ended(2, action->error().message());

  auto folder = shell::instance_folder(app_info::kIdentifier);
  if (!folder) return ended(1, folder.error().chain());
  // The launcher took the lock and said what it had to; this process is the same launch.
  if (auto inherited = shell::adopt_inherited_instance(*folder)) return LaunchStart{std::move(inherited)};

  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  const bool console = is_console_command(launch_args);
  // A running instance reads paths against its own folder: hand it the files this launch means.
  // A console command's words go to the server as typed, and so do an action's.
  const auto handed = console || action ? argv : shell::absolute_path_arguments(argv, cwd);
  // A primary that is still starting answers once its windows' libraries are loaded, which on a
  // busy machine takes longer than the usual five seconds: a launch meanwhile waits for it.
  auto acquired = shell::acquire_single_instance(*folder, shell::Launch{handed, cwd}, kWaitForAStartingInstance);
  if (!acquired) return ended(1, acquired.error().chain());
  if (acquired->handed_over) {
    if (console) {
      const std::string line = console_handover_notice(launch_args);
      std::fputs(line.c_str(), stderr);
    }
    return ended(0);
  }
  if (action) {
    // Nothing ran to take the action: the program starts instead, and the next press acts.
    std::fprintf(stderr, "%s: %s was not running; it starts now, and the next %s --%s %s acts\n", app_info::kAppProgram,
                 app_info::kProductName, app_info::kAppProgram, (*action)->target.c_str(), (*action)->action.c_str());
  }
  return LaunchStart{std::move(acquired->primary)};
}

}  // namespace dz
