#include "src/startup/command_line_action.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/log.hpp"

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

void run_command_line_action(shell::App& app, const CommandLineAction& action) {
  DZ_INFO("dividavido_zavozaduzo", "command-line action: {} {}", action.target, action.action);
  app.emit_to("main", "command-line-action", action.payload());
}

}  // namespace dz
