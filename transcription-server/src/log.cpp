/*
 * Turns log events into single UTC-stamped lines on a file descriptor. Start-up reads the filter
 * text from the environment, has it parsed with a default appended, and hands the resulting sink
 * to the platform logger. After that, each event is formatted outside the lock and written under
 * it, so threads share only the descriptor.
 */
#include "log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace zrd {
namespace {

// "2026-12-14T09:30:01.123Z  WARN target: message", one write a line.
class StderrSink final : public dz::log::Sink {
 public:
  StderrSink(dz::log::Filter filter, int fd) : Sink(std::move(filter)), fd_(fd) {}
  void write(const dz::log::Event& e) override {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto t = system_clock::to_time_t(now);
    // Taken from the same clock reading as the seconds, so both parts agree: 1500 ms since the
    // epoch gives second 1 and .500.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    const std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {:>5} {}: {}\n", tm.tm_year + 1900,
                                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                                         dz::log::level_name(e.level), e.target, e.message);
    // Held across the whole loop: a short write leaves a rest to send, and another thread's line
    // could otherwise land in between.
    std::lock_guard lock(mutex_);
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n <= 0) return;  // a lost line is not reported
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
};

}  // namespace

dz::log::Filter log_filter(std::string_view directives) {
  // Of rules for the same target the first decides, so the default goes last.
  std::string text(directives);
  // An unset variable arrives as "", giving ",warn".
  text += ",warn";
  return dz::log::Filter::parse(text);
}

std::unique_ptr<dz::log::Sink> log_sink(dz::log::Filter filter, int fd) {
  return std::make_unique<StderrSink>(std::move(filter), fd);
}

void log_init() {
  const char* env = std::getenv("DIVIDAVIDO_LOG");
  std::vector<std::unique_ptr<dz::log::Sink>> sinks;
  sinks.push_back(log_sink(log_filter(env != nullptr ? env : "")));
  (void)dz::log::install(std::move(sinks));
}

}  // namespace zrd
