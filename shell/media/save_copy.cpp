// Copy of a media file for the player's "Save" (see save_copy.hpp).
#include "shell/media/save_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <cerrno>

namespace dz::shell::media {
namespace fs = std::filesystem;

namespace {
// Owns one descriptor and closes it on each way out of the copy; a failed open leaves a negative
// value, and then there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

Result<> save_media_copy(const fs::path& from, const fs::path& to) {
  if (!from.is_absolute() || !to.is_absolute()) return fail("saving a copy needs absolute paths");
  Fd src{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat sst {};
  if (src.fd < 0 || ::fstat(src.fd, &sst) != 0)
    return fail(fmt::format("cannot read {}", from.string()), errno_error());
  if (!S_ISREG(sst.st_mode)) return fail(fmt::format("{} is not a file", from.string()));
  struct stat tst {};
  // A target that does not exist fails this stat and goes on to be created. The test has to stay
  // ahead of the open below, since O_TRUNC empties the file at once.
  if (::stat(to.c_str(), &tst) == 0 && tst.st_dev == sst.st_dev && tst.st_ino == sst.st_ino)
    return fail(fmt::format("{} is the file being saved", to.string()));
  Fd dst{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (dst.fd < 0) return fail(fmt::format("cannot write {}", to.string()), errno_error());
  std::array<char, 256 * 1024> buf{};
  for (;;) {
    auto got = ::read(src.fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(fmt::format("cannot read {}", from.string()), errno_error());
    if (got == 0) break;
    // A write may take fewer bytes than asked: of 262144 read, a first write of 100000 leaves
    // 162144 to send from offset 100000.
    for (ssize_t done = 0; done < got;) {
      auto put = ::write(dst.fd, buf.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return fail(fmt::format("cannot write {}", to.string()), errno_error());
      done += put;
    }
  }
  // Delayed write errors can surface only at the flush, so success is reported after it.
  if (::fsync(dst.fd) != 0) return fail(fmt::format("cannot write {}", to.string()), errno_error());
  return {};
}

}  // namespace dz::shell::media
