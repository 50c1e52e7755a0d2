/*
 * Looks for the launcher in the running program's own directory and otherwise answers the running
 * program.
 */
#include "src/core/launcher_program.hpp"

#include <unistd.h>

#include "platform/paths.hpp"
#include "src/core/app_info.hpp"

namespace dz {

const std::string_view kAppFullProgram = DZ_APP_FULL_PROGRAM;

Result<std::filesystem::path> launcher_program() {
  auto exe = platform::current_exe();
  // A failed lookup is returned as it is, error included.
  if (!exe || exe->filename() != kAppFullProgram) return exe;
  auto beside = exe->parent_path() / app_info::kAppProgram;
  // A file that can't be executed counts as no launcher.
  if (::access(beside.c_str(), X_OK) != 0) return exe;
  return beside;
}

}  // namespace dz
