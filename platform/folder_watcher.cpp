/*
 * Watches a folder with two descriptors: inotify reports changes and an eventfd carries the stop
 * request. next() polls both, read_events() moves what the kernel has into pending_, and next()
 * hands that out one event per call. pending_ has no lock, so it belongs to the reading thread,
 * while stop() touches just the eventfd.
 */
#include "platform/folder_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace dz::platform {

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::watch(const std::filesystem::path& folder) {
  const int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return fail("could not create the file watcher", errno_error());
  const int wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wfd < 0) {
    // Taken before close, which may change errno.
    auto e = errno_error();
    ::close(ifd);
    return fail("could not create the file watcher", e);
  }
  // From here the watcher owns both descriptors, so its destructor closes them if adding the watch
  // fails.
  std::unique_ptr<FolderWatcher> w(new FolderWatcher(ifd, wfd, folder));
  // A plain read raises ACCESS and OPEN; watching those would make a reader's own read of a file
  // trigger its next round for ever.
  constexpr uint32_t mask = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                            IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(ifd, folder.c_str(), mask) < 0)
    return fail("could not watch " + folder.string(), errno_error());
  return w;
}

FolderWatcher::~FolderWatcher() {
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

// Nothing reads the eventfd back, so it stays readable after the first write and later polls see
// it too.
void FolderWatcher::stop() {
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void FolderWatcher::read_events() {
  alignas(inotify_event) char buf[8192];
  while (true) {
    const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN means the queue is drained, the normal way out; another error reaches the caller as
      // an event.
      if (errno != EAGAIN) pending_.push_back(FolderEvent{{}, std::string("read: ") + std::strerror(errno)});
      return;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      FolderEvent event;
      if (ev->mask & IN_Q_OVERFLOW) {
        event.error = "event queue overflowed";
        event.overflow = true;
      } else if (ev->len > 0) {
        event.name = ev->name;  // padded with NULs to its length
      }
      pending_.push_back(std::move(event));
      // Records vary in size: a 16-byte header with a name padded to 16 bytes takes 32.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

FolderWatcher::Status FolderWatcher::next(FolderEvent& out, std::optional<std::chrono::milliseconds> timeout) {
  // Fixed once, so that interrupted polls do not lengthen the wait.
  const auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  while (true) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    if (!pending_.empty()) {
      // Stopping wins over what is still queued.
      if (::poll(fds, 1, 0) > 0 && (fds[0].revents & POLLIN)) return Status::Stopped;
      out = std::move(pending_.front());
      pending_.pop_front();
      return Status::Event;
    }
    int wait_ms = -1;
    if (deadline) {
      // Rounded up: with 0.4 ms left, rounding down would give 0 and time out early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Status::Timeout;
      wait_ms = static_cast<int>(left.count());
    }
    const int r = ::poll(fds, 2, wait_ms);
    if (r < 0 && errno != EINTR) {
      out = FolderEvent{{}, std::string("poll: ") + std::strerror(errno)};
      return Status::Event;
    }
    // After an interrupted poll both revents are still 0, so the loop waits again.
    if (fds[0].revents & POLLIN) return Status::Stopped;
    if (fds[1].revents & POLLIN) read_events();
  }
}

}  // namespace dz::platform
