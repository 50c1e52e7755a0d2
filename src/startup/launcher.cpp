// The program users start. A launch meant for the running instance (a second start, a file, a
// link, `--dictation toggle` from a desktop binding) is handed over from here, without loading
// GTK or WebKit; otherwise this process takes the instance and becomes the full program beside
// it, with the same pid, arguments and environment.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "src/core/app_info.hpp"
#include "src/core/launcher_program.hpp"
#include "src/startup/launch.hpp"

namespace {

[[noreturn]] void become_full_program(char** argv) {
  auto exe = dz::platform::current_exe();
  if (!exe) {
    std::fprintf(stderr, "%s: %s\n", dz::app_info::kAppProgram, exe.error().chain().c_str());
    std::_Exit(1);
  }
  const auto full = exe->parent_path() / dz::kAppFullProgram;
  ::execv(full.c_str(), argv);
  std::fprintf(stderr, "%s: cannot start %s: %s\n", dz::app_info::kAppProgram, full.c_str(), std::strerror(errno));
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // The crashed instance may still hold the lock: the helper needs none.
  if (argc == 2 && std::strcmp(argv[1], dz::kCrashDialogFlag) == 0) become_full_program(argv);
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back(dz::app_info::kAppProgram);
  auto start = dz::begin_launch(args);
  if (!start.primary) return start.exit_code;
  if (auto kept = start.primary->keep_across_exec(); !kept) {
    std::fprintf(stderr, "%s: %s\n", dz::app_info::kAppProgram, kept.error().chain().c_str());
    return 1;
  }
  become_full_program(argv);
}
