// The plain "zovuredavo-rarezovavi-dazavi": picks the CPU build and execs it, same process, so the
// parent sees a SIGILL death as the build's own. It links nothing but libc and holds no SIMD code.
// serve and zavozaduzo run the build SERVER_CPU_VARIANT names (avx2, baseline, sse), else the best
// one this processor runs; every other command runs the sse build, which runs everywhere.
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

const char* best_build() {
  __builtin_cpu_init();
  // __builtin_cpu_supports also checks that the OS saves the AVX state.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c") &&
      __builtin_cpu_supports("bmi2"))
    return "avx2";
  if (__builtin_cpu_supports("avx")) return "baseline";
  return "sse";
}

const char* selected_build(int argc, char** argv) {
  const bool engine = argc > 1 && (std::strcmp(argv[1], "serve") == 0 || std::strcmp(argv[1], "zavozaduzo") == 0);
  if (!engine) return "sse";
  const char* env = std::getenv("SERVER_CPU_VARIANT");
  if (env && *env) {
    for (const char* known : {"avx2", "baseline", "sse"})
      if (std::strcmp(env, known) == 0) return known;
    std::fprintf(stderr, "unknown SERVER_CPU_VARIANT \"%s\"; choosing from the CPU\n", env);
  }
  return best_build();
}

}  // namespace

int main(int argc, char** argv) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 16);
  if (n <= 0) {
    std::perror("cannot find this executable");
    return 127;
  }
  self[n] = '\0';
  char path[PATH_MAX + 32];
  std::snprintf(path, sizeof path, "%s-%s", self, selected_build(argc, argv));
  execv(path, argv);
  std::fprintf(stderr, "cannot run %s: %s\n", path, std::strerror(errno));
  return 127;
}
