// The messages this program logs at INFO and above while one of these lives, for tests that check
// what a step wrote to the log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.hpp"

namespace dz::test {

class LogLines {
 public:
  LogLines() {
    log::reset_for_tests();
    std::vector<std::unique_ptr<log::Sink>> sinks;
    sinks.push_back(std::make_unique<Capture>(this));
    (void)log::install(std::move(sinks));
  }
  ~LogLines() { log::reset_for_tests(); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  struct Capture final : log::Sink {
    explicit Capture(LogLines* owner) : log::Sink(log::Filter::parse("info")), owner(owner) {}
    void write(const log::Event& e) override {
      std::lock_guard lock(owner->mutex_);
      owner->lines_.push_back(e.message);
    }
    LogLines* owner;
  };
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace dz::test
