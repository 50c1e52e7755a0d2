// Notices edits that other programs make to "app_config.json", takes them into the store and
// tells the windows with "config-changed".
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/error.hpp"
#include "platform/folder_watcher.hpp"
#include "shell/app.hpp"

namespace dz {

class ConfigWatcher {
 public:
  ConfigWatcher(std::shared_ptr<platform::FolderWatcher> channel, std::thread thread)
      : channel_(std::move(channel)), thread_(std::move(thread)) {}
  ~ConfigWatcher() { stop(); }
  void stop();

 private:
  std::shared_ptr<platform::FolderWatcher> channel_;
  std::thread thread_;
};

inline constexpr std::chrono::milliseconds kConfigQuietPeriod{200};

Result<> start_config_watcher(shell::App& app);
void config_watch_loop(shell::App& app, std::filesystem::path config_path, platform::FolderWatcher& rx);
bool is_config_event(const platform::FolderEvent& item);

}  // namespace dz
