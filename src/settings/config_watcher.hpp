// Notices edits that other programs make to "app_config.json", takes them into the store and
// tells the windows with "config-changed".
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "shell/app.hpp"

namespace dz {

// One report of the watcher: the paths an event concerns, or a watcher error.
struct WatchItem {
  std::vector<std::filesystem::path> paths;
  std::optional<std::string> error;
  bool overflow = false;  // events were lost; the file may have changed
};

// The receiving end of an inotify watch on one folder.
class WatchChannel {
 public:
  enum class Status { Item, Timeout, Closed };

  static Result<std::unique_ptr<WatchChannel>> create();
  ~WatchChannel();
  WatchChannel(const WatchChannel&) = delete;
  WatchChannel& operator=(const WatchChannel&) = delete;

  // Watches the folder itself, not its subfolders.
  Result<> watch(const std::filesystem::path& folder);
  // Waits for the next item; none as timeout waits for ever.
  Status next(WatchItem& out, std::optional<std::chrono::milliseconds> timeout);
  // Wakes the reader, which then sees the channel closed.
  void close();

 private:
  WatchChannel(int inotify_fd, int wake_fd) : inotify_fd_(inotify_fd), wake_fd_(wake_fd) {}
  bool read_events();
  int inotify_fd_;
  int wake_fd_;
  std::filesystem::path folder_;
  std::deque<WatchItem> pending_;
};

class ConfigWatcher {
 public:
  ConfigWatcher(std::shared_ptr<WatchChannel> channel, std::thread thread)
      : channel_(std::move(channel)), thread_(std::move(thread)) {}
  ~ConfigWatcher() { stop(); }
  void stop();

 private:
  std::shared_ptr<WatchChannel> channel_;
  std::thread thread_;
};

inline constexpr std::chrono::milliseconds kConfigQuietPeriod{200};

Result<> start_config_watcher(shell::App& app);
void config_watch_loop(shell::App& app, std::filesystem::path config_path, WatchChannel& rx);
bool is_config_event(const WatchItem& item);

}  // namespace dz
