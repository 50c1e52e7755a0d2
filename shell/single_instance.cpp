/*
 * Settles which process is primary by a non-blocking flock on instance.lock; whoever holds it
 * binds and listens on instance.sock beside it. A process that finds the lock taken connects to
 * that socket, sends one length-prefixed JSON message and waits for a single acknowledging byte.
 * The primary owns both descriptors in a SingleInstance, whose one thread accepts and answers
 * peers in turn once serve is called. The socket is removed before the lock is dropped, so an
 * ending instance cannot delete its successor's socket. Across exec the same two descriptors
 * travel by number in an environment variable and are checked before adoption.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/log.hpp"
#include "platform/paths.hpp"

namespace dz::shell {

namespace {

constexpr const char* kSingleInstanceTarget = "dividavido_zavozaduzo::single_instance";
// Sent by handle after the launch callback has returned, so the sender's wait includes the
// callback's running time.
constexpr char kAck = 'k';

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a peer that has closed its end into an EPIPE error; a plain send would
    // raise SIGPIPE, which by default ends the process. A send may also take only part of the
    // buffer, hence the loop.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Reads exactly n bytes before the deadline.
bool read_exact(int fd, char* p, size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    // Worked out again on each pass, so a peer that sends one byte at a time cannot stretch the
    // total wait. The cast drops fractions: with 0.6 ms left the count is 0 and the read gives up.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    const int pr = ::poll(&pfd, 1, int(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return false;
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed early. A partial message counts as a failure, and the bytes
    // already stored in p must not be used.
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool peer_is_same_user(int fd) {
  // The kernel fills in these credentials for a Unix socket, so the peer cannot choose the uid.
  // Both ends ask: hand_over before it sends its arguments, handle before it reads any.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // The comparison is >= because the terminating NUL needs a place too: with the 108-byte sun_path
  // of Linux, 107 characters fit and 108 are refused. A cut-off path would name a different
  // socket.
  if (s.size() >= sizeof addr.sun_path) return fail("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// The folder must be ours alone: a real folder (not a link), owned by this user, mode 0700.
Result<> prepare_folder(const fs::path& folder) {
  // EEXIST is accepted because the folder normally remains from an earlier run; the checks below
  // then decide whether it is fit for use.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create " + folder.string(), errno_error());
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link fails the folder test even when it points
  // to a folder of this user.
  if (::lstat(folder.c_str(), &st) != 0) return fail("cannot inspect " + folder.string(), errno_error());
  if (!S_ISDIR(st.st_mode)) return fail(folder.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return fail(folder.string() + " belongs to another user");
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return fail("cannot restrict " + folder.string(), errno_error());
  return {};
}

// Connects for a short slice only, so that a holder that has just died lets the caller take the lock.
Result<> hand_over(const fs::path& socket_path, const Launch& launch, std::chrono::steady_clock::time_point deadline) {
  // With the default timeout of 5 s and a retry every 20 ms, this allows about a dozen attempts
  // before acquire_single_instance tries the lock again. Only connecting is cut short; the wait
  // for the acknowledgement runs to the full deadline.
  const auto connect_until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  const std::string message = encode_launch(launch);
  // Stays the reported cause when the deadline has passed before the first attempt.
  Error last("the running instance does not answer");
  // The first instance may hold the lock a moment before it listens.
  while (std::chrono::steady_clock::now() < connect_until) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("cannot create a socket", errno_error());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      if (!peer_is_same_user(fd)) {
        ::close(fd);
        return fail("the instance socket belongs to another user");
      }
      char ack = 0;
      const bool ok = write_all(fd, message.data(), message.size()) && read_exact(fd, &ack, 1, deadline) && ack == kAck;
      ::close(fd);
      if (ok) return {};
      return fail("the running instance did not take the launch");
    }
    // Taken before close, which may overwrite errno.
    last = errno_error();
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("cannot reach the running instance", last);
}

// "name:" at the start, as RFC 3986 writes a scheme; a file of that name is still a path.
bool has_scheme(std::string_view arg) {
  const size_t colon = arg.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(arg[0]))) return false;
  return std::all_of(arg.begin(), arg.begin() + std::ptrdiff_t(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::string absolute_path(const fs::path& cwd, const fs::path& relative) {
  // Example without links: cwd "/home/u" and "../m/a.wav" join to "/home/u/../m/a.wav"; the name
  // "a.wav" is set apart, the folder resolves to "/home/m", and the result is "/home/m/a.wav".
  const fs::path joined = cwd / relative;
  std::error_code ec;
  const fs::path name = joined.filename();
  // The folder is made canonical, not the file: a link to a recording keeps its own name.
  if (name.empty() || name == "." || name == "..") {
    fs::path whole = fs::weakly_canonical(joined, ec);
    return ec ? joined.lexically_normal().string() : whole.string();
  }
  fs::path folder = fs::weakly_canonical(joined.parent_path(), ec);
  if (ec) folder = joined.parent_path().lexically_normal();
  return (folder / name).string();
}

}  // namespace

std::vector<std::string> absolute_path_arguments(const std::vector<std::string>& argv, const fs::path& cwd) {
  std::vector<std::string> out;
  out.reserve(argv.size());
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    std::error_code ec;
    // Without an absolute cwd there is nothing to resolve against, so every argument passes
    // through unchanged. The output has the same length and order as argv in either case.
    const bool plain = i > 0 && !a.empty() && a.front() != '/' && a.front() != '-' && cwd.is_absolute();
    if (!plain || (has_scheme(a) && !fs::exists(cwd / a, ec))) {
      out.push_back(a);
      continue;
    }
    out.push_back(absolute_path(cwd, a));
  }
  return out;
}

std::string encode_launch(const Launch& launch) {
  // The replace handler matters because file names on Linux can hold bytes that are not UTF-8: the
  // default handler would throw, while this one writes U+FFFD in their place, so such a name
  // arrives altered.
  const std::string body = nlohmann::json{{"argv", launch.argv}, {"cwd", launch.cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  const uint32_t n = uint32_t(body.size());
  std::string out(4, '\0');
  // A body of 300 bytes gives the header 0, 0, 1, 44, since 1 * 256 + 44 = 300. The header does
  // not count its own four bytes.
  out[0] = char(n >> 24);
  out[1] = char(n >> 16);
  out[2] = char(n >> 8);
  out[3] = char(n);
  return out + body;
}

Result<Launch> decode_launch(std::string_view body) {
  // The false argument makes bad JSON come back as a discarded value instead of an exception,
  // which would otherwise escape on the serving thread. Unknown keys are ignored and an empty argv
  // is accepted.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("launch message is not a JSON object");
  auto argv = j.find("argv");
  auto cwd = j.find("cwd");
  if (argv == j.end() || !argv->is_array() || cwd == j.end() || !cwd->is_string())
    return fail("launch message lacks argv or cwd");
  Launch l;
  for (const auto& a : *argv) {
    if (!a.is_string()) return fail("launch argument is not text");
    l.argv.push_back(a.get<std::string>());
  }
  l.cwd = cwd->get<std::string>();
  return l;
}

Result<fs::path> instance_folder(std::string_view identifier) {
  if (auto rt = platform::runtime_dir()) return *rt / std::string(identifier);
  // The uid keeps users apart in the shared /tmp: identifier "app" and uid 1000 give
  // "/tmp/app-1000".
  return fs::path("/tmp") / (std::string(identifier) + "-" + std::to_string(::getuid()));
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, fs::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
  // The write end lets stop_serving wake accept_loop, whose poll has no timeout.
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::serve(OnLaunch on_launch) {
  // A second call while serving does nothing, and so does a call after stop_serving, which has
  // closed the socket. Launches that connect before the first call wait in the listen backlog.
  if (thread_.joinable() || listen_fd_ < 0) return;
  // Stored before the thread starts, so the thread can read it without a lock.
  on_launch_ = std::move(on_launch);
  thread_ = std::thread([this] {
    // Linux allows 15 characters and a NUL here, which this name fills exactly.
    pthread_setname_np(pthread_self(), "single-instance");
    accept_loop();
  });
}

// Joins the serving thread, so it must not be called from on_launch, which runs there. Calling it
// again is harmless, as each descriptor is set to -1 once closed.
void SingleInstance::stop_serving() {
  if (wake_[1] >= 0) {
    const char c = 0;
    [[maybe_unused]] auto w = ::write(wake_[1], &c, 1);
  }
  // The join comes before any close: a descriptor closed under the running loop could be reused by
  // another thread, and the loop would then poll or accept on the wrong file.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void SingleInstance::release() {
  stop_serving();
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // drops the flock
    lock_fd_ = -1;
  }
}

void SingleInstance::accept_loop() {
  for (;;) {
    pollfd pfds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int pr = ::poll(pfds, wake_[0] >= 0 ? 2 : 1, -1);
    if (pr < 0 && errno == EINTR) continue;
    // The wake pipe is looked at before the socket, so a connection that arrives together with the
    // stop request is not accepted.
    if (pr < 0 || (pfds[1].revents & POLLIN) != 0) return;
    if ((pfds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void SingleInstance::handle(int fd) {
  if (!peer_is_same_user(fd)) {
    DZ_WARN(kSingleInstanceTarget, "refused a launch from another user");
    return;
  }
  // One limit for header and body together. Peers are handled one at a time, so a silent one holds
  // up the others for 2 s at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char head[4];
  if (!read_exact(fd, head, 4, deadline)) return;
  // The uint8_t casts are needed where char is signed: byte 0x80 would otherwise widen to
  // 0xFFFFFF80 and spoil the higher bytes.
  const uint32_t n = (uint32_t(uint8_t(head[0])) << 24) | (uint32_t(uint8_t(head[1])) << 16) |
                     (uint32_t(uint8_t(head[2])) << 8) | uint32_t(uint8_t(head[3]));
  // Checked before the buffer is allocated, since the peer picks the number; exactly 1048576 bytes
  // still pass. Each early return sends no acknowledgement, so the sender sees the connection
  // close and counts the launch as not taken.
  if (n == 0 || n > kMaxLaunchMessage) {
    DZ_WARN(kSingleInstanceTarget, "refused a launch message of {} bytes", n);
    return;
  }
  std::string body(n, '\0');
  if (!read_exact(fd, body.data(), n, deadline)) return;
  auto launch = decode_launch(body);
  if (!launch) {
    DZ_WARN(kSingleInstanceTarget, "refused a launch: {}", launch.error().message());
    return;
  }
  if (on_launch_) on_launch_(std::move(*launch));
  write_all(fd, &kAck, 1);
}

Result<> SingleInstance::keep_across_exec() {
  // Only an instance that never served gets past these two checks: afterwards either the thread is
  // still joinable or stop_serving has closed the socket.
  if (thread_.joinable()) return fail("the instance already serves launches");
  if (lock_fd_ < 0 || listen_fd_ < 0) return fail("the instance holds no lock");
  // Clearing the descriptor flags removes FD_CLOEXEC. The object must outlive the exec call,
  // because its destructor would close both descriptors and unlink the socket.
  for (int fd : {lock_fd_, listen_fd_})
    if (::fcntl(fd, F_SETFD, 0) != 0) return fail("cannot keep the instance open across exec", errno_error());
  const std::string fds = std::to_string(lock_fd_) + "," + std::to_string(listen_fd_);
  if (::setenv(kInheritedInstanceVariable, fds.c_str(), 1) != 0) return fail("cannot name the instance", errno_error());
  return {};
}

namespace {

std::optional<std::pair<int, int>> parse_fd_pair(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view t) -> int {
    // Six digits at most keep stoi from overflowing. "12,15" gives 12 and 15; "7,8,9" fails
    // because the second part, "8,9", is not all digits.
    if (t.empty() || t.size() > 6 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return -1;
    return std::stoi(std::string(t));
  };
  const int a = number(text.substr(0, comma)), b = number(text.substr(comma + 1));
  if (a < 0 || b < 0 || a == b) return std::nullopt;
  return std::pair{a, b};
}

// The lock file of `folder`, open on `fd` and locked by this process (flock on the same open file
// answers at once; another holder refuses).
bool holds_lock(int fd, const fs::path& lock_path) {
  struct stat held {
  }, named{};
  if (::fstat(fd, &held) != 0 || ::lstat(lock_path.c_str(), &named) != 0) return false;
  // Equal device and inode numbers show that fd is the file now found under this name, not merely
  // some open file. The flock comes last, so an unrelated descriptor is never locked.
  return S_ISREG(held.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
         ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

bool listens_on(int fd, const fs::path& socket_path) {
  int listening = 0;
  socklen_t len = sizeof listening;
  // SO_ACCEPTCONN is nonzero only for a socket on which listen has been called.
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) return false;
  sockaddr_un addr{};
  len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) return false;
  // strnlen is used because a path that fills sun_path may have no NUL. The text must match
  // exactly, so the folder has to be spelled as it was when the socket was bound.
  return std::string_view(addr.sun_path, ::strnlen(addr.sun_path, sizeof addr.sun_path)) == socket_path.string();
}

}  // namespace

std::unique_ptr<SingleInstance> adopt_inherited_instance(const fs::path& folder) {
  const char* value = std::getenv(kInheritedInstanceVariable);
  if (value == nullptr) return nullptr;
  // Parsed before unsetenv, as the pointer from getenv may not be valid afterwards.
  const auto fds = parse_fd_pair(value);
  ::unsetenv(kInheritedInstanceVariable);
  if (!fds) return nullptr;
  const auto [lock_fd, listen_fd] = *fds;
  if (!prepare_folder(folder) || !holds_lock(lock_fd, folder / "instance.lock")) {
    DZ_WARN(kSingleInstanceTarget, "ignored an inherited instance that does not hold this folder's lock");
    return nullptr;
  }
  const fs::path socket_path = folder / "instance.sock";
  if (!listens_on(listen_fd, socket_path)) {
    // The lock is ours, so the usual start can take it again once this copy is gone.
    ::close(lock_fd);
    DZ_WARN(kSingleInstanceTarget, "ignored an inherited instance whose socket is not {}", socket_path.string());
    return nullptr;
  }
  // Sets back the flag that keep_across_exec cleared. A flock lasts until every copy of its
  // descriptor is closed, so a program started later would otherwise keep the lock alive after
  // release.
  for (int fd : {lock_fd, listen_fd}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, listen_fd, socket_path));
}

// A friend of SingleInstance, through which acquire_single_instance reaches the private
// constructor; std::make_unique could not.
struct InstanceAcquirer {
  static std::unique_ptr<SingleInstance> make(int lock_fd, int listen_fd, fs::path path) {
    return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, listen_fd, std::move(path)));
  }
};

Result<AcquireOutcome> acquire_single_instance(const fs::path& folder, const Launch& launch,
                                               std::chrono::milliseconds timeout) {
  if (auto ok = prepare_folder(folder); !ok) return std::unexpected(ok.error());
  const fs::path lock_path = folder / "instance.lock";
  const fs::path socket_path = folder / "instance.sock";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The lock file is never deleted, not even by release: were it removed, two processes could
    // each lock a different inode under the same name. O_NOFOLLOW refuses a link in its place.
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return fail("cannot open " + lock_path.string(), errno_error());
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // A socket left by a killed instance is stale: the lock proves nobody serves it.
      ::unlink(socket_path.c_str());
      auto addr = socket_address(socket_path);
      if (!addr) {
        ::close(lock_fd);
        return std::unexpected(addr.error());
      }
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // bind fails if the path exists, hence the unlink above, which is allowed only while the
      // lock is held.
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 16) != 0) {
        // The error is built before the closes below can change errno.
        Error e = fail("cannot listen on " + socket_path.string(), errno_error()).error();
        if (fd >= 0) ::close(fd);
        ::close(lock_fd);
        return std::unexpected(e);
      }
      // Both descriptors now belong to the SingleInstance, which closes them.
      return AcquireOutcome{InstanceAcquirer::make(lock_fd, fd, socket_path), false};
    }
    const int err = errno;
    ::close(lock_fd);
    // EWOULDBLOCK means another process holds the lock; any other error would not go away by
    // retrying.
    if (err != EWOULDBLOCK) return fail("cannot lock " + lock_path.string(), errno_error(err));
    auto handed = hand_over(socket_path, launch, deadline);
    if (handed) return AcquireOutcome{nullptr, true};
    // The holder may have just ended; try for the lock again until the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(handed.error());
  }
}

}  // namespace dz::shell
