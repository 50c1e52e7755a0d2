// Logging to standard error, filtered by DIVIDAVIDO_LOG ("level" or "target=level", comma-separated,
// targets matched by prefix, the longest match wins). Standard output is kept for the ready line and
// command output.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace zrd {

enum class Level { off = 0, error, warn, info, debug, trace };

// Reads the filter from the environment; called once at start (also done lazily).
void log_init();
// Parses a filter text; used by log_init and by the tests.
void log_set_filter(std::string_view filter);
bool log_enabled(Level level, std::string_view target);
void log_write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled(level, target)) return;
  log_write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace zrd
