#include "platform/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace dz::log {
namespace {

struct Installed {
  std::vector<std::unique_ptr<Sink>> sinks;
};

std::atomic<Installed*> g_installed{nullptr};
std::mutex g_install_mutex;
thread_local std::vector<SpanRecord> t_spans;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string l = lower(text);
  if (l == "off") return Level::Off;
  if (l == "error") return Level::Error;
  if (l == "warn") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// "a::b" matches "a::b" and "a::b::c", not "a::bc".
bool target_matches(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  if (target.size() == prefix.size()) return true;
  return target.substr(prefix.size()).starts_with("::");
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;  // a lost line is not reported
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    default: return "";
  }
}

std::string field_text(const nlohmann::ordered_json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

class ConsoleSink final : public Sink {
 public:
  ConsoleSink(Filter filter, int fd) : Sink(std::move(filter)), fd_(fd) {}
  void write(const Event& e) override {
    std::string line;
    line.reserve(128 + e.message.size());
    line += "\x1b[2m";
    line += utc_timestamp_now();
    line += "\x1b[0m ";
    line += colour(e.level);
    std::string_view name = level_name(e.level);
    line += fmt::format("{:>5}", name);
    line += "\x1b[0m ";
    if (e.spans != nullptr) {
      for (const auto& s : *e.spans) {
        line += "\x1b[1m" + s.name + "\x1b[0m";
        if (!s.fields.empty()) {
          line += "{";
          bool first = true;
          for (auto it = s.fields.begin(); it != s.fields.end(); ++it) {
            if (!first) line += " ";
            first = false;
            line += it.key() + "=" + field_text(it.value());
          }
          line += "}";
        }
        line += ": ";
      }
    }
    line += "\x1b[2m";
    line += e.target;
    line += ": ";
    std::string_view file = e.file;
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
    line += fmt::format("{}:{}:", file, e.line);
    line += "\x1b[0m ";
    line += e.message;
    for (auto it = e.fields.begin(); it != e.fields.end(); ++it) {
      line += " \x1b[3m" + it.key() + "\x1b[0m=" + field_text(it.value());
    }
    line += '\n';
    std::lock_guard lock(stdout_mutex_);
    write_all(fd_, line);
  }

 private:
  int fd_;
  static inline std::mutex stdout_mutex_;
};

class JsonFileSink final : public Sink {
 public:
  JsonFileSink(Filter filter, int fd) : Sink(std::move(filter)), fd_(fd) {}
  void write(const Event& e) override {
    nlohmann::ordered_json j;
    j["timestamp"] = utc_timestamp_now();
    j["level"] = std::string(level_name(e.level));
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    fields["message"] = e.message;
    for (auto it = e.fields.begin(); it != e.fields.end(); ++it) fields[it.key()] = it.value();
    j["fields"] = std::move(fields);
    j["target"] = std::string(e.target);
    if (e.spans != nullptr && !e.spans->empty()) {
      auto span_json = [](const SpanRecord& s) {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        o["name"] = s.name;
        for (auto it = s.fields.begin(); it != s.fields.end(); ++it) o[it.key()] = it.value();
        return o;
      };
      j["span"] = span_json(e.spans->back());
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& s : *e.spans) list.push_back(span_json(s));
      j["spans"] = std::move(list);
    }
    // Invalid UTF-8 in a message must not lose the line.
    std::string line = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    line += '\n';
    // One write on an O_APPEND descriptor keeps lines of different threads whole.
    write_all(fd_, line);
  }

 private:
  int fd_;
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    default: return "OFF";
  }
}

Filter Filter::parse(std::string_view text) {
  Filter f;
  f.source_ = std::string(text);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view d = text.substr(pos, comma - pos);
    while (!d.empty() && std::isspace(static_cast<unsigned char>(d.front()))) d.remove_prefix(1);
    while (!d.empty() && std::isspace(static_cast<unsigned char>(d.back()))) d.remove_suffix(1);
    pos = comma + 1;
    if (d.empty()) continue;
    if (auto eq = d.find('='); eq != std::string_view::npos) {
      auto target = d.substr(0, eq);
      auto level = parse_level(d.substr(eq + 1));
      if (level && valid_target(target)) f.directives_.push_back({std::string(target), *level});
    } else if (auto level = parse_level(d)) {
      f.directives_.push_back({"", *level});
    } else if (valid_target(d)) {
      f.directives_.push_back({std::string(d), Level::Trace});
    }
  }
  if (f.directives_.empty()) f.directives_.push_back({"", Level::Error});
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.target.empty() ? true : target_matches(d.target, target)) {
      if (best == nullptr || d.target.size() > best->target.size()) best = &d;
    }
  }
  return best != nullptr && level != Level::Off && static_cast<int>(level) <= static_cast<int>(best->level);
}

Level Filter::max_level() const {
  Level m = Level::Off;
  for (const auto& d : directives_) m = std::max(m, d.level);
  return m;
}

std::unique_ptr<Sink> console_sink(Filter filter, int fd) {
  return std::make_unique<ConsoleSink>(std::move(filter), fd);
}
std::unique_ptr<Sink> json_file_sink(Filter filter, int fd) {
  return std::make_unique<JsonFileSink>(std::move(filter), fd);
}

Result<> install(std::vector<std::unique_ptr<Sink>> sinks) {
  std::lock_guard lock(g_install_mutex);
  if (g_installed.load() != nullptr) return fail("a global log destination is already installed");
  g_installed.store(new Installed{std::move(sinks)});
  return {};
}

void reset_for_tests() {
  std::lock_guard lock(g_install_mutex);
  // Leaked on purpose: another thread may still be writing through it.
  g_installed.store(nullptr);
}

bool enabled(Level level, std::string_view target) {
  const Installed* in = g_installed.load(std::memory_order_acquire);
  if (in == nullptr) return false;
  for (const auto& s : in->sinks) {
    if (s->filter().enabled(level, target)) return true;
  }
  return false;
}

void emit(Event event) {
  const Installed* in = g_installed.load(std::memory_order_acquire);
  if (in == nullptr) return;
  if (!t_spans.empty()) event.spans = &t_spans;
  for (const auto& s : in->sinks) {
    if (s->filter().enabled(event.level, event.target)) s->write(event);
  }
}

Span::Span(std::string name, nlohmann::ordered_json fields) {
  t_spans.push_back(SpanRecord{std::move(name), std::move(fields)});
}
Span::~Span() { t_spans.pop_back(); }

std::string utc_timestamp_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto secs = time_point_cast<seconds>(now);
  const auto micros = duration_cast<microseconds>(now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros));
  return buf;
}

}  // namespace dz::log
