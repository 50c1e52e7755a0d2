// The program users start: the launcher beside this program. Whatever names the program to the
// desktop or the user (autostart, the link handler, a shortcut's command, the updater's relaunch)
// names it, so that a later launch is handed over without loading the windows' libraries.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/error.hpp"

namespace dz {

// The full program's file name, beside the launcher (app_info::kAppProgram) that execs it.
extern const std::string_view kAppFullProgram;

// The launcher beside the full program; any other program (a test build, the analytics test
// program) or a full program alone answers itself.
Result<std::filesystem::path> launcher_program();

}  // namespace dz
