#include "src/settings/config_watcher.hpp"

#include "platform/log.hpp"
#include "platform/process.hpp"
#include "src/settings/config.hpp"

namespace dz {
namespace {

constexpr const char* kConfigWatcherTarget = "dividavido_zavozaduzo::config_watcher";

}  // namespace

void ConfigWatcher::stop() {
  if (channel_) channel_->stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool is_config_event(const platform::FolderEvent& item) {
  if (item.error) {
    DZ_WARN(kConfigWatcherTarget, "config watcher error: {}", *item.error);
    // Lost events may have hidden an edit of the file: look at it.
    return item.overflow;
  }
  return item.name == kConfigFileName;
}

// The store reads `config_path` itself, under its own lock.
void config_watch_loop(shell::App& app, [[maybe_unused]] std::filesystem::path config_path,
                       platform::FolderWatcher& rx) {
  while (true) {
    platform::FolderEvent item;
    if (rx.next(item, std::nullopt) == platform::FolderWatcher::Status::Stopped) break;
    bool relevant = is_config_event(item);
    // One read for a whole burst: wait until the folder has been quiet for a while.
    bool closed = false;
    while (true) {
      platform::FolderEvent more;
      const auto s = rx.next(more, kConfigQuietPeriod);
      if (s == platform::FolderWatcher::Status::Timeout) break;
      if (s == platform::FolderWatcher::Status::Stopped) {
        closed = true;
        break;
      }
      relevant = is_config_event(more) || relevant;
    }
    if (closed) break;
    if (!relevant) continue;

    auto apply = [&]() -> Result<> {
      auto store = open_config_store(app);
      if (!store) return std::unexpected(store.error());
      // Compared with what the store last wrote or read, not with its live content: a key set
      // while we waited is a local change, not a difference from the file.
      auto changed = (*store)->take_in_file();
      if (!changed) return std::unexpected(changed.error());
      if (!*changed) return {};
      DZ_INFO(kConfigWatcherTarget, "reloaded {} after an external edit", kConfigFileName);
      app.emit("config-changed", (*store)->entries());
      return {};
    };
    if (auto r = apply(); !r)
      DZ_WARN(kConfigWatcherTarget, "could not apply external config change: {}", r.error().message());
  }
  DZ_DEBUG(kConfigWatcherTarget, "config watcher stopped");
}

Result<> start_config_watcher(shell::App& app) {
  auto path = config_file_path(app);
  if (!path) return std::unexpected(path.error());
  auto channel = platform::FolderWatcher::watch(path->parent_path());
  if (!channel) return std::unexpected(channel.error());
  std::shared_ptr<platform::FolderWatcher> rx = std::move(*channel);
  std::thread thread([&app, p = *path, rx] {
    platform::name_this_thread("config-watch");
    config_watch_loop(app, p, *rx);
  });
  DZ_DEBUG(kConfigWatcherTarget, "watching {} for external edits", path->string());
  app.manage(std::make_shared<ConfigWatcher>(rx, std::move(thread)));
  return {};
}

}  // namespace dz
