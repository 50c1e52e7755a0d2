// The command line: serve, zavozaduzo, pull, devices, --help, --version.
#pragma once

namespace zrd {

// this_build: the CPU build of this executable ("avx2", "baseline", "sse").
int run_cli(int argc, char** argv, const char* this_build);

}  // namespace zrd
