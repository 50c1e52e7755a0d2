/*
 * Swaps a file's contents by writing a sibling temporary file and renaming it over the target.
 * replace_file_atomically runs the steps in a fixed order: follow a link, create, write, sync,
 * close, rename, sync the folder. A failing step's errno becomes a ReplaceError that remembers the
 * step, and replace_file turns that into a readable Error. Tests can queue failures in a list
 * shared under a mutex; each step looks there under the path the caller gave, not the one a link
 * leads to.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dz::platform {
namespace {

namespace fs = std::filesystem;

struct InjectedFailure {
  fs::path target;
  ReplaceStep step;
  int error;
};
std::mutex g_injected_mutex;
std::vector<InjectedFailure> g_injected;

// The errno a test asked for at this step, taken once.
std::optional<int> injected(const fs::path& target, ReplaceStep step) {
  std::lock_guard lock(g_injected_mutex);
  for (auto it = g_injected.begin(); it != g_injected.end(); ++it) {
    if (it->step == step && it->target == target) {
      const int e = it->error;
      // One entry serves one replacement, so queuing the same step twice makes the next two
      // attempts fail.
      g_injected.erase(it);
      return e;
    }
  }
  return std::nullopt;
}

// Gives eight characters, each picked by one byte.
std::string random_tag() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness comes from O_EXCL; the randomness only makes a clash unlikely.
    const auto t = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
    // Each byte starts four bits further up, so neighbours overlap: 0x12345678 gives 0x78, 0x67,
    // 0x56 and so on.
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(t >> (i * 4));
  }
  std::string out;
  // The array's size counts the closing null, hence 37 - 1 = 36 choices. A byte of 100 gives index
  // 28, the character '2'.
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

// A new file beside `target` that no one else has opened: "<name>.<random>.tmp".
std::expected<std::pair<int, fs::path>, int> create_temporary(const fs::path& target, mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path tmp = target;
    tmp += "." + random_tag() + ".tmp";
    // Sits in the target's folder because rename can't cross file systems. O_EXCL makes open fail
    // on a name already taken, which is the one error worth another tag.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return std::pair{fd, tmp};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// Returns 0 or the errno. A write may take part of the text: if 4 of 10 bytes went out, the next
// round sends the other 6. Empty text writes nothing and leaves an empty file.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Where the new file goes: through a symbolic link to the file it names.
fs::path resolved(const fs::path& target) {
  std::error_code ec;
  // Without this the rename would put a plain file in the link's place. A chain of links is
  // followed to its end; a link whose target doesn't exist can't be resolved and is itself
  // replaced.
  if (!fs::is_symlink(target, ec)) return target;
  auto real = fs::canonical(target, ec);
  return ec ? target : real;
}

}  // namespace

Error ReplaceError::describe(const fs::path& target) const {
  const char* what = "write";
  switch (step) {
    case ReplaceStep::Create:
      what = "create a temporary file for";
      break;
    case ReplaceStep::Write:
      what = "write";
      break;
    case ReplaceStep::Sync:
      what = "sync";
      break;
    case ReplaceStep::Rename:
      what = "replace";
      break;
    case ReplaceStep::SyncFolder:
      what = "sync the folder of";
      break;
  }
  return Error(fmt::format("could not {} {}", what, target.string()), cause);
}

std::expected<void, ReplaceError> replace_file_atomically(const fs::path& given, std::string_view contents,
                                                          mode_t mode) {
  auto failure = [](ReplaceStep step, int err) { return std::unexpected(ReplaceError{step, errno_error(err)}); };
  if (auto e = injected(given, ReplaceStep::Create)) return failure(ReplaceStep::Create, *e);
  const fs::path target = resolved(given);
  auto created = create_temporary(target, mode);
  if (!created) return failure(ReplaceStep::Create, created.error());
  const auto [fd, tmp] = *created;
  // Before the rename nothing of ours may stay behind, whatever failed.
  auto abandon = [&, fd = fd, tmp = tmp](ReplaceStep step, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return failure(step, err);
  };
  int err = write_all(fd, contents);
  // Asked after the real write, so a test's failure meets a complete temporary file that has to be
  // removed.
  if (err == 0) err = injected(given, ReplaceStep::Write).value_or(0);
  if (err != 0) return abandon(ReplaceStep::Write, err);
  // Must come before the rename: otherwise a crash could leave the new name pointing to a file
  // whose data never reached the disk.
  err = ::fsync(fd) == 0 ? 0 : errno;
  if (err == 0) err = injected(given, ReplaceStep::Sync).value_or(0);
  if (err != 0) return abandon(ReplaceStep::Sync, err);
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) {
    // Saved before unlink can overwrite errno. The descriptor must not be closed a second time, so
    // abandon isn't used here.
    err = errno;
    ::unlink(tmp.c_str());
    return failure(ReplaceStep::Write, err);
  }
  err = injected(given, ReplaceStep::Rename).value_or(0);
  // An injected error skips the real rename, so the old file stays as it would after a true
  // failure.
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return failure(ReplaceStep::Rename, err);
  }
  // The rename is durable only once the folder entry is on disk.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  err = injected(given, ReplaceStep::SyncFolder).value_or(0);
  if (err == 0) {
    // fsync works on a descriptor, so the folder is opened for reading. For a bare name such as
    // "a.txt" that folder is ".".
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      err = errno;
    } else {
      if (::fsync(dfd) != 0) err = errno;
      ::close(dfd);
    }
  }
  // There is nothing to unlink any more: the temporary name went away with the rename.
  if (err != 0) return failure(ReplaceStep::SyncFolder, err);
  return {};
}

Result<> replace_file(const fs::path& target, std::string_view contents, mode_t mode) {
  auto r = replace_file_atomically(target, contents, mode);
  if (!r) return std::unexpected(r.error().describe(target));
  return {};
}

void fail_next_replace_for_tests(const fs::path& target, ReplaceStep step, int error) {
  std::lock_guard lock(g_injected_mutex);
  g_injected.push_back({target, step, error});
}

}  // namespace dz::platform
