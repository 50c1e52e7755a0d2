/*
 * Turns environment variables into per-user folders and searches PATH for programs. The folder
 * lookups accept only absolute values and otherwise return an error, so callers never get a path
 * that depends on the working directory. Nothing is cached and no folder is created or checked for
 * existence.
 */
#include "platform/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace dz::platform {
namespace {

Result<fs::path> xdg(const char* var, const char* home_suffix) {
  // An empty or relative value counts as unset: XDG_CONFIG_HOME=conf with HOME=/home/u gives
  // /home/u/.config.
  if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto home = env("HOME"); home && !home->empty() && fs::path(*home).is_absolute())
    return fs::path(*home) / home_suffix;
  return fail(std::string("neither ") + var + " nor HOME names an absolute folder");
}

}  // namespace

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<fs::path> config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }
Result<fs::path> cache_home() { return xdg("XDG_CACHE_HOME", ".cache"); }

Result<fs::path> runtime_dir() {
  // Has no fallback to HOME, unlike the folders that go through xdg.
  if (auto v = env("XDG_RUNTIME_DIR"); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  return fail("XDG_RUNTIME_DIR is not set");
}

Result<fs::path> current_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("read /proc/self/exe", Error(ec.message()));
  return p;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  auto path = env("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    auto colon = rest.find(':');
    // Without a colon this takes all that remains, so the last entry is tried before the loop
    // ends. "/a::b:/c" tries /a and /c.
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / name;
      struct stat st {};
      // Folders can pass X_OK as well, hence the regular-file test; stat follows symlinks, so a
      // link to a program counts.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace dz::platform
