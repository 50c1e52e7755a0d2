/*
 * Loads or creates the endpoint's signing key and turns public keys into hexadecimal ids and back.
 * load_or_create_key reads the stored seed, rebuilds the pair from it with from_seed, and writes a
 * newly generated seed when the file is missing or has the wrong size. The public half is derived
 * again on each load, so the seed alone is the identity on disk. Failures come back as text,
 * except that libsodium failing to start throws.
 */
#include "platform/p2p/keys.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace dz::p2p {
namespace {

// sodium_init returns 1 when it has run before, so calling this ahead of each use is harmless and
// a negative result alone is a failure.
void ensure_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
}

std::string errno_text(int error) { return std::strerror(error); }

// Reads the whole file; ENOENT is told apart so that only a missing file makes a new key.
std::expected<std::vector<std::uint8_t>, int> read_file(const std::filesystem::path& path) {
  // A symbolic link as the last path component fails with ELOOP, not ENOENT, so the caller reports
  // it instead of making a new key.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[256];
  // Full reads of 256 bytes end the loop at 4352 bytes, the first total above 4096; the caller
  // then sees a size other than 32.
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      sodium_memzero(out.data(), out.size());
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
    // A key file is 32 bytes; a huge file is malformed, not worth holding.
    if (out.size() > 4096) break;
  }
  sodium_memzero(buffer, sizeof buffer);
  ::close(fd);
  return out;
}

std::expected<void, std::string> write_key(const std::filesystem::path& path,
                                           std::span<const std::uint8_t, kSeedBytes> seed) {
  auto fail = [&](int error) {
    return std::unexpected(fmt::format("failed to write {}: {}", path.string(), errno_text(error)));
  };
  std::filesystem::path temp = path;
  // The temporary file sits in the same folder, so rename stays within one file system and
  // replaces the key in one step.
  temp += fmt::format(".tmp-{}", ::getpid());
  // The mode counts only when open creates the file; fchmod also covers a leftover whose mode
  // differs.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno);
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < seed.size()) {
    ssize_t n = ::write(fd, seed.data() + done, seed.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(error);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(error);
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return fail(error);
  }
  // Syncing the folder makes the rename itself durable.
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

SecretKey SecretKey::from_seed(std::span<const std::uint8_t, kSeedBytes> seed) {
  ensure_sodium();
  SecretKey key;
  std::memcpy(key.seed_.data(), seed.data(), kSeedBytes);
  // libsodium's 64-byte secret key repeats the seed and the public key, so it is wiped here and
  // derived again when signing.
  std::uint8_t full[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(key.public_.data(), full, key.seed_.data());
  sodium_memzero(full, sizeof full);
  return key;
}

SecretKey SecretKey::generate() {
  ensure_sodium();
  std::array<std::uint8_t, kSeedBytes> seed;
  randombytes_buf(seed.data(), seed.size());
  SecretKey key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

// Declaring the copy operations leaves no implicit move, so a moved-from key still holds its seed
// until its destructor wipes it.
SecretKey::SecretKey(const SecretKey& other) : seed_(other.seed_), public_(other.public_) {}

SecretKey& SecretKey::operator=(const SecretKey& other) {
  seed_ = other.seed_;
  public_ = other.public_;
  return *this;
}

SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

std::string SecretKey::id() const { return to_hex(public_); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::expected<PublicKey, std::string> parse_endpoint_id(std::string_view id) {
  if (id.size() != kPublicKeyBytes * 2) return std::unexpected("an endpoint id has 64 hexadecimal characters");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    int hi = nibble(id[2 * i]), lo = nibble(id[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected("an endpoint id has 64 hexadecimal characters");
    // For "3f" hi is 3 and lo is 15, giving 3 * 16 + 15 = 63.
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

std::expected<LoadedKey, std::string> load_or_create_key(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("failed to create {}: {}", folder.string(), ec.message()));
  ::chmod(folder.c_str(), 0700);
  const std::filesystem::path path = folder / "endpoint.key";

  // SecretKey has no public default constructor, so the result starts with a fresh key; the
  // missing-file and wrong-size branches keep it, a good file overwrites it.
  LoadedKey result{SecretKey::generate()};
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error() != ENOENT)
      return std::unexpected(fmt::format("failed to read {}: {}", path.string(), errno_text(bytes.error())));
    result.created = true;
  } else if (bytes->size() == kSeedBytes) {
    result.key = SecretKey::from_seed(std::span<const std::uint8_t, kSeedBytes>(bytes->data(), kSeedBytes));
    sodium_memzero(bytes->data(), bytes->size());
    return result;
  } else {
    sodium_memzero(bytes->data(), bytes->size());
    result.regenerated = true;
  }
  if (auto written = write_key(path, result.key.seed()); !written) return std::unexpected(written.error());
  return result;
}

}  // namespace dz::p2p
