// Runs the key-recorder X client (key_recorder.cpp) and reads what it received.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dz::test {

class KeyRecorder {
 public:
  struct Received {
    std::string text;                              // the decoded text of every key press, in order
    std::vector<unsigned> held;                    // keycodes pressed and not released
    bool modifier_state = false;                   // a press that arrived with Control, Alt or Super held
    std::chrono::steady_clock::time_point last{};  // when the last event was read
  };

  explicit KeyRecorder(const std::string& program) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    auto first = line(std::chrono::seconds(10));
    if (!first.empty()) {
      auto j = nlohmann::json::parse(first, nullptr, false);
      if (j.is_object() && j.contains("window")) window_ = j["window"].get<unsigned long>();
    }
  }
  ~KeyRecorder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  KeyRecorder(const KeyRecorder&) = delete;
  KeyRecorder& operator=(const KeyRecorder&) = delete;

  bool ready() const { return window_ != 0; }

  // Reads events until `chars` characters of text have arrived and every key is up again, or
  // until `quiet` passes with nothing new.
  Received read(size_t chars, std::chrono::milliseconds quiet = std::chrono::milliseconds(5000)) {
    for (;;) {
      if (count_chars(got_.text) >= chars && got_.held.empty()) {
        // A little longer, so that anything extra shows too.
        quiet = std::chrono::milliseconds(150);
      }
      auto l = line(quiet);
      if (l.empty()) break;
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_object()) continue;
      got_.last = std::chrono::steady_clock::now();
      if (j.contains("down")) {
        got_.text += j["text"].get<std::string>();
        got_.held.push_back(j["down"].get<unsigned>());
        const unsigned state = j["state"].get<unsigned>();
        if (state & (4u | 8u | 64u)) got_.modifier_state = true;  // ControlMask, Mod1Mask, Mod4Mask
      } else if (j.contains("up")) {
        const unsigned code = j["up"].get<unsigned>();
        for (auto it = got_.held.begin(); it != got_.held.end(); ++it)
          if (*it == code) {
            got_.held.erase(it);
            break;
          }
      }
    }
    Received out = std::move(got_);
    got_ = {};
    return out;
  }

  static size_t count_chars(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xc0) != 0x80;
    return n;
  }

 private:
  std::string line(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return {};
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, size_t(n));
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  unsigned long window_ = 0;
  std::string buf_;
  Received got_;
};

}  // namespace dz::test
