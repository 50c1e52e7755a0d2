// A child for console-mode tests: prints what its arguments ask for, then exits or dies.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void put(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) std::exit(99);
    off += static_cast<size_t>(n);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  if (mode == "exit" && argc > 2) {
    put(1, "out line\n");
    put(2, "err line\r\n");
    return std::atoi(argv[2]);
  }
  if (mode == "signal" && argc > 2) {
    put(1, "before\n");
    ::raise(std::atoi(argv[2]));
    return 0;
  }
  if (mode == "crlf") {
    // A "\r\n" split across two writes, a lone "\r", a doubled "\r" and a last line without "\n".
    put(1, "one\r\n");
    put(1, "two\r");
    ::usleep(50000);
    put(1, "\nthree\rstill three\r\r\nlast");
    return 0;
  }
  if (mode == "flood" && argc > 2) {
    put(1, "bad \xff\xfe line\n");
    const long n = std::atol(argv[2]);
    std::string chunk;
    for (long i = 0; i < n; ++i) {
      chunk += "line " + std::to_string(i) + "\n";
      if (chunk.size() > 60000) {
        put(1, chunk);
        chunk.clear();
      }
    }
    put(1, chunk);
    return 0;
  }
  if (mode == "env") {
    for (int i = 2; i < argc; ++i) {
      const char* v = std::getenv(argv[i]);
      put(1, std::string(argv[i]) + (v ? "=" + std::string(v) : std::string(" unset")) + "\n");
    }
    return 0;
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) put(1, std::string("[") + argv[i] + "]\n");
    return 0;
  }
  return 64;
}
