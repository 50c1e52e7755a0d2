// Taskbar progress of the application's launcher button: the com.canonical.Unity.LauncherEntry
// D-Bus signal that docks and task bars (Plank, Dash to Dock, KDE's task manager) show.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace dz::platform {

struct TaskbarProgress {
  enum class Status { Unchanged, None };
  Status status = Status::Unchanged;
  uint64_t value = 0;  // out of 100; larger shows a full bar
};

class TaskbarProgressSink {
 public:
  virtual ~TaskbarProgressSink() = default;
  virtual Result<> set_progress(const TaskbarProgress& progress) = 0;
};

// Sends the signal on the session bus for `desktop_id` (for example "com.example.app.desktop").
std::shared_ptr<TaskbarProgressSink> launcher_entry_progress(std::string desktop_id);

// Records what was asked, for tests.
class RecordingTaskbarProgress final : public TaskbarProgressSink {
 public:
  Result<> set_progress(const TaskbarProgress& progress) override;
  std::vector<TaskbarProgress> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<TaskbarProgress> calls_;
};

}  // namespace dz::platform
