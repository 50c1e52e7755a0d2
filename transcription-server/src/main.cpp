// Entry of each CPU build of the transcription server (DZ_CPU_BUILD names it); the plain-named
// launcher execs one of them.
#include "cli.hpp"
#include "engine.hpp"
#include "log.hpp"

#include <csignal>

int main(int argc, char** argv) {
  zrd::use_main_heap_only();
  // A client or ffmpeg that goes away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  zrd::log_init();
  return zrd::run_cli(argc, argv, DZ_CPU_BUILD);
}
