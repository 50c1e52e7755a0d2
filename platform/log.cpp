/*
 * Parses filter text into directives and hands each event to the installed sinks whose filter
 * admits it. Spans form a stack for each thread: a Span pushes a record, its destructor pops it,
 * and emit() lends the stack to the sinks for the length of the call. Logging threads read the
 * installed sinks through an atomic pointer without a lock, while installing and resetting take a
 * mutex. Events sent before install() are dropped.
 */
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

// Not changed after install() publishes it, which is what lets logging threads walk the list
// without a lock.
struct Installed {
  std::vector<std::unique_ptr<Sink>> sinks;
};

std::atomic<Installed*> g_installed{nullptr};
std::mutex g_install_mutex;
// A new thread starts with no spans, even when it is started inside one.
thread_local std::vector<SpanRecord> t_spans;

std::string lower(std::string_view s) {
  std::string out(s);
  // Taking unsigned char matters, as tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string l = lower(text);
  if (l == "off") return Level::Off;
  if (l == "error") return Level::Error;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.'; });
}

bool valid_name(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':';
  });
}

std::string_view trim(std::string_view d) {
  while (!d.empty() && std::isspace(static_cast<unsigned char>(d.front()))) d.remove_prefix(1);
  while (!d.empty() && std::isspace(static_cast<unsigned char>(d.back()))) d.remove_suffix(1);
  return d;
}

// Splits at commas that are not inside [...] or {...}, so field lists stay whole.
std::vector<std::string_view> split_directives(std::string_view text) {
  std::vector<std::string_view> out;
  // Both bracket kinds share one depth, and a stray closer at depth 0 is ignored.
  // "a[s{x=1,y=2}]=debug,info" gives two pieces, while an unclosed bracket keeps the rest of the
  // text in one piece.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '[' || c == '{')
      ++depth;
    else if ((c == ']' || c == '}') && depth > 0)
      --depth;
    else if (c == ',' && depth == 0) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

// Strings come out without JSON quotes, so a filter value of 7 matches both the number 7 and the
// string "7".
std::string field_value_text(const nlohmann::ordered_json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Continues after a short write from the first byte not yet written.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;  // a lost line is not reported
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
    default:
      return "";
  }
}

std::string field_text(const nlohmann::ordered_json& v) { return field_value_text(v); }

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
    // Padding to five columns lines up INFO and WARN with ERROR, DEBUG and TRACE.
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
    // The mutex is static, so all console sinks share it and lines stay whole even when one takes
    // several writes. The line is built before locking to keep the wait short.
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
      // "span" is the innermost span and "spans" the whole stack, outermost first. Both keys are
      // absent when there is no span.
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
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    default:
      return "OFF";
  }
}

// Each piece is peeled from the right: first the level, then the bracketed span selector, and what
// remains is the target. A malformed piece is skipped as a whole and the others still count.
Filter Filter::parse(std::string_view text) {
  Filter f;
  f.source_ = std::string(text);
  for (std::string_view d : split_directives(text)) {
    d = trim(d);
    if (d.empty()) continue;
    Directive dir{"", Level::Trace};
    std::string_view head = d;
    bool has_level = false;
    // The level follows the last '=' outside the span selector.
    if (auto close = d.rfind(']'), eq = d.rfind('=');
        eq != std::string_view::npos && (close == std::string_view::npos || eq > close)) {
      // In "a[s{x=1}]" the last '=' lies before the ']', so it belongs to the selector and this
      // block is not entered. In "a[s{x=1}]=debug" it comes after, and the level is debug.
      auto level = parse_level(trim(d.substr(eq + 1)));
      if (!level) continue;
      dir.level = *level;
      head = trim(d.substr(0, eq));
      has_level = true;
    }
    if (auto open = head.find('['); open != std::string_view::npos) {
      // Text after the closing bracket makes the directive invalid.
      if (head.back() != ']') continue;
      // The 2 accounts for both brackets: "a[s{x}]" has size 7 and open 1, so four characters from
      // index 2 give "s{x}". The braces below are removed the same way, leaving "x".
      std::string_view sel = head.substr(open + 1, head.size() - open - 2);
      head = head.substr(0, open);
      dir.in_span = true;
      std::string_view fields;
      if (auto brace = sel.find('{'); brace != std::string_view::npos) {
        if (sel.back() != '}') continue;
        fields = sel.substr(brace + 1, sel.size() - brace - 2);
        sel = sel.substr(0, brace);
      }
      sel = trim(sel);
      if (!sel.empty() && !valid_name(sel)) continue;
      dir.span = std::string(sel);
      bool ok = true;
      if (!trim(fields).empty()) {
        for (std::string_view fm : split_directives(fields)) {
          fm = trim(fm);
          FieldMatch m;
          if (auto feq = fm.find('='); feq != std::string_view::npos) {
            m.name = std::string(trim(fm.substr(0, feq)));
            std::string_view v = trim(fm.substr(feq + 1));
            // Surrounding quotes are dropped because span values are compared as unquoted text.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            m.value = std::string(v);
          } else {
            m.name = std::string(fm);
          }
          // One bad field name rejects the whole directive, since dropping just that field would
          // make the rule match more spans.
          if (!valid_name(m.name)) ok = false;
          dir.fields.push_back(std::move(m));
        }
      }
      // An empty selector such as "[]" names neither a span nor a field and is dropped.
      if (!ok || (dir.span.empty() && dir.fields.empty())) continue;
    }
    head = trim(head);
    if (!head.empty()) {
      // Only a word standing alone may be a level. In "debug=info" and "info[s]" the first word is
      // a target.
      if (!has_level && !dir.in_span) {
        // A bare word is a level when it names one, else a target with every level.
        if (auto level = parse_level(head)) {
          dir.level = *level;
          f.directives_.push_back(std::move(dir));
          continue;
        }
      }
      if (!valid_target(head)) continue;
      dir.target = std::string(head);
    } else if (!has_level && !dir.in_span) {
      continue;
    }
    f.directives_.push_back(std::move(dir));
  }
  // Empty text ends here too, so a parsed filter has at least one directive.
  if (f.directives_.empty()) f.directives_.push_back({"", Level::Error});
  return f;
}

// A single span must satisfy the name and every field; fields found in different spans are not
// combined. Any span on the stack may be the one that matches.
bool Filter::span_matches(const Directive& d, const std::vector<SpanRecord>* spans) {
  if (spans == nullptr) return false;
  for (const auto& s : *spans) {
    if (!d.span.empty() && s.name != d.span) continue;
    bool all = true;
    for (const auto& fm : d.fields) {
      auto it = s.fields.find(fm.name);
      if (it == s.fields.end() || (fm.value && field_value_text(*it) != *fm.value)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

// Finds the best span directive and the best plain one separately, then compares the level with
// the winner. With "a=info,a::b=debug", target "a::b::c" matches both, the longer target wins, and
// debug passes but trace does not.
bool Filter::enabled(Level level, std::string_view target, const std::vector<SpanRecord>* spans) const {
  if (level == Level::Off) return false;
  // Equal candidates do not replace each other, so the earlier directive wins: "a=info,a=debug"
  // leaves "a" at info.
  auto more_specific = [](const Directive* a, const Directive* b) {
    if (b == nullptr) return true;
    if (a->target.size() != b->target.size()) return a->target.size() > b->target.size();
    return a->fields.size() > b->fields.size();
  };
  const Directive* in_span = nullptr;
  const Directive* plain = nullptr;
  for (const auto& d : directives_) {
    // The prefix need not end at a separator, so "net" also covers "network".
    if (!d.target.empty() && !target.starts_with(d.target)) continue;
    if (d.in_span) {
      if (span_matches(d, spans) && more_specific(&d, in_span)) in_span = &d;
    } else if (more_specific(&d, plain)) {
      plain = &d;
    }
  }
  // Inside a matching span the span's directive decides, as it is the narrower rule.
  const Directive* best = in_span != nullptr ? in_span : plain;
  // An Off directive has value 0, below every real level, so it silences what it matches. With no
  // matching directive nothing passes.
  return best != nullptr && static_cast<int>(level) <= static_cast<int>(best->level);
}

// An upper bound across all directives, span ones included; a given target may get less.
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

// Takes ownership of the sinks, and on failure destroys them with the argument. The mutex makes
// the check and the store one step, so two callers cannot both succeed.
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

// One willing sink is enough. DZ_LOG_AT asks this before formatting, so disabled messages cost no
// formatting.
bool enabled(Level level, std::string_view target) {
  const Installed* in = g_installed.load(std::memory_order_acquire);
  if (in == nullptr) return false;
  for (const auto& s : in->sinks) {
    if (s->filter().enabled(level, target, &t_spans)) return true;
  }
  return false;
}

void emit(Event event) {
  const Installed* in = g_installed.load(std::memory_order_acquire);
  if (in == nullptr) return;
  // The pointer refers to the live stack of this thread and is good only during write(). A sink
  // that keeps events for later must copy the spans.
  if (!t_spans.empty()) event.spans = &t_spans;
  for (const auto& s : in->sinks) {
    // Checked again for each sink, since enabled() may have said yes because of another one.
    if (s->filter().enabled(event.level, event.target, event.spans)) s->write(event);
  }
}

Span::Span(std::string name, nlohmann::ordered_json fields) {
  t_spans.push_back(SpanRecord{std::move(name), std::move(fields)});
}
// Removes the last record without checking whose it is, so spans must end in reverse order on the
// thread that created them.
Span::~Span() { t_spans.pop_back(); }

std::string utc_timestamp_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto secs = time_point_cast<seconds>(now);
  // The remainder below a whole second, padded to six digits when printed: 1234 microseconds
  // becomes ".001234".
  const auto micros = duration_cast<microseconds>(now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros));
  return buf;
}

}  // namespace dz::log
