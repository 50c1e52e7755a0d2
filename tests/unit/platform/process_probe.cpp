// A child for the process tests: reports what it was given and does what it is asked.
//   args            each argument in brackets, one a line
//   env NAME...     NAME=value or "NAME unset", one a line
//   cwd             the working folder
//   status          the signal lines of /proc/self/status (blocked, ignored, caught)
//   fds             the open descriptors, one a line
//   deathsig        the signal asked for when the parent dies
//   exit N          ends with code N
//   signal N        kills itself with signal N
//   echo            copies standard input to standard output
//   flood N         writes N bytes to each of standard output and error
//   sleep           sleeps for a minute
//   stubborn        ignores SIGTERM, then sleeps for a minute
// With DZ_PROBE_OUT set, what it prints goes to that file instead, ending with "end".
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* out_file = std::getenv("DZ_PROBE_OUT");
  if (out_file != nullptr && std::freopen(out_file, "w", stdout) == nullptr) return 3;
  const std::string what = argv[1];
  if (what == "args") {
    for (int i = 2; i < argc; ++i) std::cout << "[" << argv[i] << "]\n";
  } else if (what == "env") {
    for (int i = 2; i < argc; ++i) {
      const char* v = std::getenv(argv[i]);
      if (v)
        std::cout << argv[i] << "=" << v << "\n";
      else
        std::cout << argv[i] << " unset\n";
    }
  } else if (what == "cwd") {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return 3;
    std::cout << buf << "\n";
  } else if (what == "status") {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:") || line.starts_with("SigCgt:")) {
        std::cout << line << "\n";
      }
    }
  } else if (what == "fds") {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return 3;
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (std::atoi(e->d_name) == own) continue;
      std::cout << e->d_name << "\n";
    }
    ::closedir(d);
  } else if (what == "deathsig") {
    int sig = -1;
    ::prctl(PR_GET_PDEATHSIG, &sig);
    std::cout << sig << "\n";
  } else if (what == "exit" && argc > 2) {
    return std::atoi(argv[2]);
  } else if (what == "signal" && argc > 2) {
    std::cout << "dying" << std::endl;
    ::signal(std::atoi(argv[2]), SIG_DFL);
    ::raise(std::atoi(argv[2]));
    return 4;
  } else if (what == "echo") {
    std::cout << std::cin.rdbuf();
  } else if (what == "flood" && argc > 2) {
    const std::string block(4096, 'x');
    for (long left = std::atol(argv[2]); left > 0; left -= static_cast<long>(block.size())) {
      const size_t n = left < static_cast<long>(block.size()) ? static_cast<size_t>(left) : block.size();
      std::fwrite(block.data(), 1, n, stdout);
      std::fwrite(block.data(), 1, n, stderr);
    }
  } else if (what == "sleep") {
    ::sleep(60);
  } else if (what == "stubborn") {
    ::signal(SIGTERM, SIG_IGN);
    std::cout << "ready" << std::endl;
    ::sleep(60);
  } else {
    return 2;
  }
  if (out_file != nullptr) std::cout << "end\n";
  return 0;
}
