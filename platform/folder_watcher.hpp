// Changes inside one folder, not its subfolders, through inotify: an entry written and closed,
// created, deleted, moved in or out, or its attributes changed; and the folder itself going.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace dz::platform {

struct FolderEvent {
  std::string name;                  // the entry of the folder; empty for the folder itself
  std::optional<std::string> error;  // the watcher failed, or lost events
  bool overflow = false;             // events were lost: any entry may have changed
};

class FolderWatcher {
 public:
  enum class Status { Event, Timeout, Stopped };

  static Result<std::unique_ptr<FolderWatcher>> watch(const std::filesystem::path& folder);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // Waits for the next event; without a timeout for ever. One thread reads.
  Status next(FolderEvent& out, std::optional<std::chrono::milliseconds> timeout);
  // From any thread: the reader wakes, and every later wait answers Stopped.
  void stop();

 private:
  FolderWatcher(int inotify_fd, int wake_fd, std::filesystem::path folder)
      : inotify_fd_(inotify_fd), wake_fd_(wake_fd), folder_(std::move(folder)) {}
  void read_events();

  int inotify_fd_;
  int wake_fd_;
  std::filesystem::path folder_;
  std::deque<FolderEvent> pending_;
};

}  // namespace dz::platform
