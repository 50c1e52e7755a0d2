/*
 * Logs which action was asked for, then emits its payload as an event to "main".
 */
#include "src/startup/command_line_action.hpp"

#include "platform/log.hpp"

namespace dz {

void run_command_line_action(shell::App& app, const CommandLineAction& action) {
  DZ_INFO("dividavido_zavozaduzo", "command-line action: {} {}", action.target, action.action);
  app.emit_to("main", "command-line-action", action.payload());
}

}  // namespace dz
