// A scriptable substitute for the detector's sources and a clock that jumps to each deadline.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "meeting-detect/detector.hpp"

namespace dz::meeting::testing {

struct FakeWindow {
  WindowId id;
  uint32_t pid;
  std::string title;
  bool visible = true;
};

struct Scene {
  std::vector<MicrophoneUser> users;
  std::vector<ProcessEntry> processes;
  std::vector<FakeWindow> windows;
};

class FakeSystem : public MeetingSystem {
 public:
  Scene scene;
  std::vector<WindowId> titles_read;
  int passes = 0;
  int snapshots = 0;
  std::function<void()> before_pass;  // lets a timeline change the scene

  std::vector<MicrophoneUser> microphone_users() override {
    if (before_pass) before_pass();
    ++passes;
    return scene.users;
  }
  std::vector<ProcessEntry> processes() override {
    ++snapshots;
    return scene.processes;
  }
  void enumerate_windows(const std::function<bool(WindowId)>& visit) override {
    for (const auto& w : scene.windows) {
      if (!visit(w.id)) break;
    }
  }
  bool window_visible(WindowId id) override { return find(id) && find(id)->visible; }
  std::optional<uint32_t> window_pid(WindowId id) override {
    if (auto* w = find(id)) return w->pid;
    return std::nullopt;
  }
  std::optional<std::string> window_title(WindowId id) override {
    titles_read.push_back(id);
    if (auto* w = find(id)) return w->title;
    return std::nullopt;
  }

 private:
  const FakeWindow* find(WindowId id) const {
    for (const auto& w : scene.windows) {
      if (w.id == id) return &w;
    }
    return nullptr;
  }
};

// Time moves only when the loop waits: each wait jumps to its deadline unless a stop is there.
class FakeClock : public DetectorClock {
 public:
  time_point start = time_point{} + std::chrono::hours(1);
  time_point current = start;
  std::vector<std::chrono::milliseconds> waits;
  std::optional<std::chrono::milliseconds> stop_after;  // sends a stop once this much time passed
  Sender<Empty>* stop_sender = nullptr;

  time_point now() override { return current; }
  Wake wait_for_stop(const Receiver<Empty>& stop, time_point deadline) override {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - current));
    std::optional<Empty> msg;
    if (stop.try_receive(msg) != Receiver<Empty>::Wait::Timeout) return Wake::Stop;
    current = deadline;
    if (stop_after && elapsed() >= *stop_after) return Wake::Stop;
    return Wake::Timeout;
  }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(current - start);
  }
};

}  // namespace dz::meeting::testing
