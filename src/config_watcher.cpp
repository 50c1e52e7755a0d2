/*
 * Notices outside edits of the settings file and takes them into the config store. WatchChannel
 * turns inotify events for the file's folder into queued items; config_watch_loop, on its own
 * thread, collects a burst, reads the file once and emits "config-changed" if the store reports a
 * change. start_config_watcher sets up the channel, then the thread, and hands both to the app;
 * stop wakes the thread through an eventfd and joins it.
 */
#include "src/config_watcher.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/log.hpp"
#include "platform/text/utf8.hpp"
#include "src/config.hpp"

namespace dz {
namespace {

constexpr const char* kTarget = "dividavido_zavozaduzo::config_watcher";

Result<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail("could not read " + p.string(), errno_error());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("could not read " + p.string());
  return ss.str();
}

}  // namespace

Result<std::unique_ptr<WatchChannel>> WatchChannel::create() {
  const int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return fail("could not create the file watcher", errno_error());
  const int wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wfd < 0) {
    auto e = errno_error();
    ::close(ifd);
    return fail("could not create the file watcher", e);
  }
  return std::unique_ptr<WatchChannel>(new WatchChannel(ifd, wfd));
}

WatchChannel::~WatchChannel() {
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

// A watch on the file itself would be lost when an editor saves by renaming a new file over it;
// the watch on the folder stays.
Result<> WatchChannel::watch(const std::filesystem::path& folder) {
  // A plain read raises ACCESS and OPEN; watching those would make our own read of the file
  // trigger the next round for ever.
  constexpr uint32_t mask = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                            IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(inotify_fd_, folder.c_str(), mask) < 0)
    return fail("could not watch " + folder.string(), errno_error());
  folder_ = folder;
  return {};
}

// next does not read the counter back, so once written the wake end stays readable and later waits
// end with Closed too.
void WatchChannel::close() {
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

bool WatchChannel::read_events() {
  alignas(inotify_event) char buf[8192];
  bool any = false;
  while (true) {
    const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN is the normal end: the descriptor is non-blocking and is read until it is empty.
      // Another error is queued as an item, so that is_config_event can log it.
      if (errno != EAGAIN) {
        pending_.push_back(WatchItem{{}, std::string("read: ") + std::strerror(errno)});
        any = true;
      }
      return any;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      WatchItem item;
      if (ev->mask & IN_Q_OVERFLOW) {
        item.error = "event queue overflowed";
        item.overflow = true;
      } else if (ev->len > 0) {
        item.paths.push_back(folder_ / ev->name);
      } else {
        item.paths.push_back(folder_);
      }
      pending_.push_back(std::move(item));
      any = true;
      // Events vary in length: the padded name follows the fixed part, and its size must be added
      // to reach the next event.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

WatchChannel::Status WatchChannel::next(WatchItem& out, std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  while (true) {
    // Queued items go out before the wake end is looked at, so events already read are still
    // delivered after close.
    if (!pending_.empty()) {
      out = std::move(pending_.front());
      pending_.pop_front();
      return Status::Item;
    }
    int wait_ms = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // The cast cuts to whole milliseconds, so 0.4 ms left counts as timed out instead of polling
      // with 0 over and over.
      if (left.count() <= 0) return Status::Timeout;
      wait_ms = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    const int r = ::poll(fds, 2, wait_ms);
    if (r < 0 && errno != EINTR) {
      out = WatchItem{{}, std::string("poll: ") + std::strerror(errno)};
      return Status::Item;
    }
    // After an interrupted poll both revents are still 0, so the loop goes round and works out the
    // time left anew.
    if (fds[0].revents & POLLIN) return Status::Closed;
    if (fds[1].revents & POLLIN) read_events();
  }
}

void ConfigWatcher::stop() {
  // Waking must come before joining, since the thread otherwise waits without limit for an event.
  // A call from the watcher thread itself skips the join, as a thread cannot wait for its own end.
  if (channel_) channel_->close();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool is_config_event(const WatchItem& item) {
  if (item.error) {
    DZ_WARN(kTarget, "config watcher error: {}", *item.error);
    // Lost events may have hidden an edit of the file: look at it.
    return item.overflow;
  }
  for (const auto& p : item.paths) {
    if (p.filename() == kConfigFileName) return true;
  }
  return false;
}

void config_watch_loop(shell::App& app, std::filesystem::path config_path, WatchChannel& rx) {
  while (true) {
    WatchItem item;
    if (rx.next(item, std::nullopt) == WatchChannel::Status::Closed) break;
    bool relevant = is_config_event(item);
    // One read for a whole burst: wait until the folder has been quiet for a while.
    bool closed = false;
    while (true) {
      WatchItem more;
      const auto s = rx.next(more, kConfigQuietPeriod);
      if (s == WatchChannel::Status::Timeout) break;
      if (s == WatchChannel::Status::Closed) {
        closed = true;
        break;
      }
      // is_config_event stands first so that it runs, and logs errors, even when the burst is
      // already known to matter.
      relevant = is_config_event(more) || relevant;
    }
    if (closed) break;
    if (!relevant) continue;

    struct stat st {};
    if (::stat(config_path.c_str(), &st) != 0) continue;  // deleted or moved away: nothing to take in

    auto apply = [&]() -> Result<> {
      auto text = read_text(config_path);
      if (!text) return std::unexpected(text.error());
      if (!text::is_valid_utf8(*text)) return fail("the settings file is not UTF-8 text");
      auto parsed = shell::parse_settings_object(*text);
      if (!parsed) return std::unexpected(parsed.error());
      auto store = open_config_store(app);
      if (!store) return std::unexpected(store.error());
      // Compared with what the store last wrote or read, not with its live content: a key set
      // while we waited is a local change, not a difference from the file.
      if (!(*store)->apply_external(*parsed)) return {};
      DZ_INFO(kTarget, "reloaded {} after an external edit", kConfigFileName);
      app.emit("config-changed", (*store)->entries());
      return {};
    };
    if (auto r = apply(); !r) DZ_WARN(kTarget, "could not apply external config change: {}", r.error().message());
  }
  DZ_DEBUG(kTarget, "config watcher stopped");
}

Result<> start_config_watcher(shell::App& app) {
  auto path = config_file_path(app);
  if (!path) return std::unexpected(path.error());
  auto channel = WatchChannel::create();
  if (!channel) return std::unexpected(channel.error());
  // Done before the thread starts, so a failure reaches the caller and edits made from here on
  // wait in the kernel's queue.
  if (auto r = (*channel)->watch(path->parent_path()); !r) return r;
  std::shared_ptr<WatchChannel> rx = std::move(*channel);
  // The thread shares ownership of the channel but holds app by reference, so app must outlive the
  // thread.
  std::thread thread([&app, p = *path, rx] {
    pthread_setname_np(pthread_self(), "config-watch");
    config_watch_loop(app, p, *rx);
  });
  DZ_DEBUG(kTarget, "watching {} for external edits", path->string());
  app.manage(std::make_shared<ConfigWatcher>(rx, std::move(thread)));
  return {};
}

}  // namespace dz
