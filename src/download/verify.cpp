#include "src/download/verify.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace dz::download {
namespace {

Error system_error(const std::error_code& ec) { return Error(ec.message()); }

bool equals_ignoring_ascii_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Closes the descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<> rename_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(system_error(ec));
  return {};
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

Result<> publish_once(const fs::path& part, const fs::path& target) {
  const fs::path backup = backup_path_for(target);
  if (!exists_no_follow(target)) {
    if (auto r = rename_file(part, target); !r) {
      return fail(fmt::format("Failed to move download to {}", target.string()), r.error());
    }
    return {};
  }
  if (auto r = discard_download(backup); !r) return r;
  if (auto r = rename_file(target, backup); !r) {
    return fail(fmt::format("Failed to prepare existing file {} for replacement", target.string()), r.error());
  }
  if (auto r = rename_file(part, target); !r) {
    if (auto restore = rename_file(backup, target); !restore) {
      return fail(fmt::format("Failed to publish {} and failed to restore the previous file: {}", target.string(),
                              restore.error().message()),
                  r.error());
    }
    return fail(fmt::format("Failed to replace file {}", target.string()), r.error());
  }
  return discard_download(backup);
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

void Sha256::update(const void* data, size_t size) {
  if (ctx_) EVP_DigestUpdate(ctx_.get(), data, size);
}

std::string Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), digest, &len) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

fs::path part_path_for(const fs::path& target) {
  fs::path p = target;
  p += ".part";
  return p;
}

fs::path backup_path_for(const fs::path& target) {
  fs::path p = target;
  p += ".backup";
  return p;
}

bool has_model_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return equals_ignoring_ascii_case(ext, "bin") || equals_ignoring_ascii_case(ext, "gguf");
}

Result<> check_model_file(const fs::path& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return fail(fmt::format("Failed to read the size of {}", path.string()), system_error(ec));
  if (size < kMinModelFileSize) {
    return fail(fmt::format("The model file {} is only {} bytes, so it is incomplete or corrupt", path.string(), size));
  }
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(fmt::format("Failed to open {}", path.string()), errno_error());
  unsigned char header[4];
  size_t got = 0;
  while (got < sizeof header) {
    const ssize_t n = ::read(f.fd, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("Failed to read the header of {}", path.string()), errno_error());
    if (n == 0)
      return fail(fmt::format("Failed to read the header of {}", path.string()), Error("unexpected end of file"));
    got += static_cast<size_t>(n);
  }
  const uint32_t magic = static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
                         (static_cast<uint32_t>(header[2]) << 16) | (static_cast<uint32_t>(header[3]) << 24);
  if (magic != kGgmlMagic && magic != kGgufMagic) {
    return fail(
        fmt::format("The model file {} does not start with the GGML or GGUF magic ([{:02x}, {:02x}, {:02x}, {:02x}]), "
                    "so it is corrupt or not a model",
                    path.string(), header[0], header[1], header[2], header[3]));
  }
  return {};
}

Result<> verify_download(const fs::path& part, const fs::path& target, const DownloadIntegrity& integrity,
                         const std::optional<std::string>& streamed_sha256) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(part, ec);
  if (ec) return fail(fmt::format("Failed to read the size of {}", part.string()), system_error(ec));
  if (size == 0) return fail(fmt::format("The download of {} is empty", target.string()));
  if (integrity.size && *integrity.size != size) {
    return fail(fmt::format("Incomplete download: expected {} bytes, the file holds {}", *integrity.size, size));
  }
  if (has_model_extension(target)) {
    if (auto r = check_model_file(part); !r) return r;
  }
  if (!integrity.sha256) return {};

  std::string digest;
  if (streamed_sha256) {
    digest = *streamed_sha256;
  } else {
    Fd f{::open(part.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return fail(fmt::format("Failed to open {}", part.string()), errno_error());
    Sha256 hasher;
    std::vector<unsigned char> buffer(kHashReadSize);
    for (;;) {
      const ssize_t n = ::read(f.fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("Failed to read {} while hashing", part.string()), errno_error());
      if (n == 0) break;
      hasher.update(buffer.data(), static_cast<size_t>(n));
    }
    digest = hasher.finish();
  }
  if (!equals_ignoring_ascii_case(*integrity.sha256, digest)) {
    return fail(fmt::format("Corrupt download: expected sha256 {}, got {}", *integrity.sha256, digest));
  }
  return {};
}

Result<> publish_download(const fs::path& part, const fs::path& target) {
  Result<> outcome;
  for (int attempt = 1; attempt <= kPublishAttempts; ++attempt) {
    outcome = publish_once(part, target);
    if (outcome) return outcome;
    if (attempt < kPublishAttempts) {
      DZ_WARN(kLogTarget, "publish attempt {} for {} failed: {}", attempt, target.string(), outcome.error().message());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  return outcome;
}

Result<> discard_download(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(fmt::format("Failed to remove file {}", path.string()), system_error(ec));
  }
  return {};
}

}  // namespace dz::download
