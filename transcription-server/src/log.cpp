#include "log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace zrd {
namespace {

struct Directive {
  std::string target;  // empty: the default level
  Level level;
};

std::mutex g_mutex;
std::vector<Directive> g_directives;
Level g_default = Level::warn;
bool g_initialised = false;

bool parse_level(std::string_view text, Level& out) {
  std::string t;
  for (char c : text)
    if (c != ' ' && c != '\t') t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "off")
    out = Level::off;
  else if (t == "error")
    out = Level::error;
  else if (t == "warn" || t == "warning")
    out = Level::warn;
  else if (t == "info")
    out = Level::info;
  else if (t == "debug")
    out = Level::debug;
  else if (t == "trace")
    out = Level::trace;
  else
    return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
    default:
      return "";
  }
}

}  // namespace

void log_set_filter(std::string_view filter) {
  std::lock_guard lock(g_mutex);
  g_directives.clear();
  g_default = Level::warn;
  while (!filter.empty()) {
    auto comma = filter.find(',');
    auto item = trim(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (item.empty()) continue;
    Level level;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(item, level))
        g_default = level;
      else
        g_directives.push_back({std::string(item), Level::trace});  // a bare target: everything
      continue;
    }
    if (parse_level(item.substr(eq + 1), level)) g_directives.push_back({std::string(trim(item.substr(0, eq))), level});
  }
  // The longest matching prefix wins: keep longer targets first.
  std::stable_sort(g_directives.begin(), g_directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  g_initialised = true;
}

void log_init() {
  const char* env = std::getenv("DIVIDAVIDO_LOG");
  log_set_filter(env ? env : "");
}

bool log_enabled(Level level, std::string_view target) {
  if (!g_initialised) log_init();
  std::lock_guard lock(g_mutex);
  Level limit = g_default;
  for (const auto& d : g_directives) {
    if (target.substr(0, d.target.size()) == d.target) {
      limit = d.level;
      break;
    }
  }
  return level != Level::off && level <= limit;
}

void log_write(Level level, std::string_view target, std::string_view message) {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto t = system_clock::to_time_t(now);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string line =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {:>5} {}: {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, level_name(level), target, message);
  std::lock_guard lock(g_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zrd
