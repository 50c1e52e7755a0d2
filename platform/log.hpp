// Structured logging: events with a level, a target and fields, written to sinks that each
// carry their own filter.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace dz::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

struct SpanRecord {
  std::string name;
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view file;
  int line;
  std::string message;
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();  // besides the message
  const std::vector<SpanRecord>* spans = nullptr;                    // outermost first
};

// Comma-separated directives: `level`, `target=level`, a bare `target` (all levels), and the
// span forms `target[span{field=value,...}]=level` that apply inside a matching span. Targets
// match by plain prefix; the most specific matching directive (span directives first, then the
// longest target) decides. Directives that do not parse are ignored; when none parse, only
// errors pass.
class Filter {
 public:
  static Filter parse(std::string_view directives);
  bool enabled(Level level, std::string_view target, const std::vector<SpanRecord>* spans = nullptr) const;
  const std::string& source() const { return source_; }
  Level max_level() const;

 private:
  struct FieldMatch {
    std::string name;
    std::optional<std::string> value;  // none: the span only needs the field
  };
  struct Directive {
    std::string target;  // empty: every target
    Level level;
    bool in_span = false;
    std::string span;  // empty with in_span: any span that has the fields
    std::vector<FieldMatch> fields;
  };
  static bool span_matches(const Directive& d, const std::vector<SpanRecord>* spans);
  std::vector<Directive> directives_;
  std::string source_;
};

class Sink {
 public:
  explicit Sink(Filter filter) : filter_(std::move(filter)) {}
  virtual ~Sink() = default;
  const Filter& filter() const { return filter_; }
  virtual void write(const Event& event) = 0;

 private:
  Filter filter_;
};

// Human-readable lines with colours: time, level, spans, target, file:line, message, fields.
std::unique_ptr<Sink> console_sink(Filter filter, int fd = 1);
// One JSON object per line (timestamp, level, fields, target, span, spans), one write per line.
std::unique_ptr<Sink> json_file_sink(Filter filter, int fd);

// Installs the process-wide sinks; fails when sinks are installed already.
Result<> install(std::vector<std::unique_ptr<Sink>> sinks);
// Tests only: removes the installed sinks.
void reset_for_tests();

bool enabled(Level level, std::string_view target);
void emit(Event event);

// A named scope whose name and fields appear on every event logged inside it on this thread.
class Span {
 public:
  explicit Span(std::string name, nlohmann::ordered_json fields = nlohmann::ordered_json::object());
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
};

// Formats an RFC 3339 UTC time stamp with microseconds ("2026-12-14T09:30:01.123456Z").
std::string utc_timestamp_now();

}  // namespace dz::log

#define DZ_LOG_AT(lvl, tgt, ...)                                                                 \
  do {                                                                                           \
    if (::dz::log::enabled(lvl, tgt)) {                                                          \
      ::dz::log::emit(::dz::log::Event{lvl, tgt, __FILE__, __LINE__, fmt::format(__VA_ARGS__)}); \
    }                                                                                            \
  } while (0)

#define DZ_ERROR(tgt, ...) DZ_LOG_AT(::dz::log::Level::Error, tgt, __VA_ARGS__)
#define DZ_WARN(tgt, ...) DZ_LOG_AT(::dz::log::Level::Warn, tgt, __VA_ARGS__)
#define DZ_INFO(tgt, ...) DZ_LOG_AT(::dz::log::Level::Info, tgt, __VA_ARGS__)
#define DZ_DEBUG(tgt, ...) DZ_LOG_AT(::dz::log::Level::Debug, tgt, __VA_ARGS__)
#define DZ_TRACE(tgt, ...) DZ_LOG_AT(::dz::log::Level::Trace, tgt, __VA_ARGS__)
