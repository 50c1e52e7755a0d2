/*
 * Checks a downloaded file and moves it into place. verify_download tests the part file by size,
 * then by model structure when the target is a model, then by SHA-256; publish_download then
 * renames it to the target, keeping the previous file as a backup until the new one is there.
 * check_model_file also serves files already in place: it tells the format by the first four bytes
 * and walks a GGML speech model tensor by tensor without loading it. Apart from the hash context,
 * state lives on disk, so verification has to come before publishing.
 */
#include "src/download/verify.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace dz::download {
namespace {

Error system_error(const std::error_code& ec) { return Error(ec.message()); }

// Compares hex digests and file extensions without regard to the locale: 'A' (65) becomes 'a'
// (97), and bytes outside A to Z are compared as they are.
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
  // A negative value means nothing was opened, and the destructor then leaves it alone.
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

// Looks at the link itself, so a dangling symlink counts as existing.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// One attempt to put the part file in place. With no previous file a single rename is enough;
// otherwise the previous file steps aside to the backup name first, so that it can be put back if
// the second rename fails.
Result<> publish_once(const fs::path& part, const fs::path& target) {
  const fs::path backup = backup_path_for(target);
  if (!exists_no_follow(target)) {
    if (auto r = rename_file(part, target); !r) {
      return fail(fmt::format("Failed to move download to {}", target.string()), r.error());
    }
    return {};
  }
  // A backup left from an earlier run must go first, since the backup name is about to be reused.
  if (auto r = discard_download(backup); !r) return r;
  if (auto r = rename_file(target, backup); !r) {
    return fail(fmt::format("Failed to prepare existing file {} for replacement", target.string()), r.error());
  }
  if (auto r = rename_file(part, target); !r) {
    // The target name is vacant at this point, so the previous file is moved back before the error
    // is returned. If that fails too, the message carries both reasons.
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

// If no context could be allocated, update does nothing and finish returns an empty string, which
// cannot equal a 64-digit expected hash.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

void Sha256::update(const void* data, size_t size) {
  if (ctx_) EVP_DigestUpdate(ctx_.get(), data, size);
}

// Ends the hash, so it is called once, after the last update. Each byte gives two lowercase
// digits, high half first: 0xA7 becomes "a7", and the 32 bytes of SHA-256 become 64 characters.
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

// The suffix is added to the full name and does not replace the extension: base.bin gives
// base.bin.part. The file stays in the target's folder, which lets publishing be a rename, and
// cleanup_partial_downloads finds it by this ending.
fs::path part_path_for(const fs::path& target) {
  fs::path p = target;
  p += ".part";
  return p;
}

// base.bin gives base.bin.backup, which cleanup_partial_downloads does not touch because its
// extension is not .part.
fs::path backup_path_for(const fs::path& target) {
  fs::path p = target;
  p += ".backup";
  return p;
}

// Only the last extension counts: base.GGUF passes, while base.bin.part does not.
bool has_model_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return equals_ignoring_ascii_case(ext, "bin") || equals_ignoring_ascii_case(ext, "gguf");
}

namespace {

// Reads a file front to back through a buffer, skipping by moving the offset alone.
class FileWalk {
 public:
  // The descriptor is borrowed and must stay open for the life of the walk and of its copies.
  // Reading starts at offset 0 whatever the descriptor's own position is, because pread neither
  // uses nor moves it.
  FileWalk(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t offset() const { return offset_; }
  // Cannot wrap below zero, because skip and read refuse to go past size_.
  uint64_t remaining() const { return size_ - offset_; }
  bool skip(uint64_t n) {
    // Comparing with what is left, and not adding n to the offset first, keeps a huge n from
    // wrapping around.
    if (n > remaining()) return false;
    offset_ += n;
    return true;
  }
  bool read(void* out, size_t n) {
    if (n > remaining()) return false;
    auto* dst = static_cast<unsigned char*>(out);
    while (n > 0) {
      // Refills when the offset lies outside the buffered range: at the first read, when the
      // buffer is used up, or after a skip beyond it. Skipped tensor data is therefore mostly not
      // read from disk.
      if (offset_ < buf_start_ || offset_ >= buf_start_ + buf_.size()) {
        buf_.resize(kBuffer);
        ssize_t got;
        do {
          got = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(offset_));
        } while (got < 0 && errno == EINTR);
        // Zero here means the file became shorter after its size was taken.
        if (got <= 0) return false;
        buf_.resize(static_cast<size_t>(got));
        buf_start_ = offset_;
      }
      const size_t at = static_cast<size_t>(offset_ - buf_start_);
      // A read may span two fills. With a full buffer starting at 0, four bytes at offset 65534
      // take two from it and two from the next fill at 65536.
      const size_t take = std::min(n, buf_.size() - at);
      std::memcpy(dst, buf_.data() + at, take);
      dst += take;
      n -= take;
      offset_ += take;
    }
    return true;
  }
  // Puts the bytes together as little-endian on any host: 02 01 00 00 gives 258. On failure v
  // keeps its old value, which is why callers set it to 0 first.
  bool i32(int32_t& v) {
    unsigned char b[4];
    if (!read(b, 4)) return false;
    v = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                             (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24));
    return true;
  }

 private:
  static constexpr size_t kBuffer = 1 << 16;
  int fd_;
  uint64_t size_;
  uint64_t offset_ = 0;
  std::vector<unsigned char> buf_;
  uint64_t buf_start_ = 0;
};

// Block and byte sizes of the ggml tensor types a speech model may hold.
std::optional<std::pair<uint32_t, uint32_t>> tensor_type(int32_t type) {
  // Each pair is the number of elements in a block, then the bytes that block takes. For q4_0, 32
  // elements take 18 bytes, so 64 elements take 36. A type that is not listed makes the caller
  // report the tensor as corrupt.
  switch (type) {
    case 0:
      return std::pair<uint32_t, uint32_t>{1, 4};  // f32
    case 1:
      return std::pair<uint32_t, uint32_t>{1, 2};  // f16
    case 2:
      return std::pair<uint32_t, uint32_t>{32, 18};  // q4_0
    case 3:
      return std::pair<uint32_t, uint32_t>{32, 20};  // q4_1
    case 6:
      return std::pair<uint32_t, uint32_t>{32, 22};  // q5_0
    case 7:
      return std::pair<uint32_t, uint32_t>{32, 24};  // q5_1
    case 8:
      return std::pair<uint32_t, uint32_t>{32, 34};  // q8_0
    case 10:
      return std::pair<uint32_t, uint32_t>{256, 84};  // q2_k
    case 11:
      return std::pair<uint32_t, uint32_t>{256, 110};  // q3_k
    case 12:
      return std::pair<uint32_t, uint32_t>{256, 144};  // q4_k
    case 13:
      return std::pair<uint32_t, uint32_t>{256, 176};  // q5_k
    case 14:
      return std::pair<uint32_t, uint32_t>{256, 210};  // q6_k
    case 30:
      return std::pair<uint32_t, uint32_t>{1, 2};  // bf16
    default:
      return std::nullopt;
  }
}

// A ggml speech model holds what its header promises: the mel filters, the vocabulary and every
// tensor of its layers, each with all the bytes its shape and type need. A download cut short
// passes the size and magic checks and fails only when the server loads it.
Result<> check_ggml_speech_model(int fd, uint64_t size, const fs::path& path) {
  FileWalk w(fd, size);
  const auto truncated = [&](const std::string& where) {
    return fail(fmt::format("The model file {} is incomplete: it ends {} ({} bytes), so it was cut short",
                            path.string(), where, size));
  };
  const auto corrupt = [&](const std::string& why) {
    return fail(fmt::format("The model file {} is corrupt: {}", path.string(), why));
  };
  // check_model_file has already tested the magic; it is read again only to move past its four
  // bytes.
  int32_t magic = 0;
  (void)w.i32(magic);
  {
    // A voice-activity model has a name where a speech model has its layer sizes.
    FileWalk probe = w;
    // The probe is a copy, so w still stands right after the magic if this is not a voice-activity
    // model. If it is one, the check ends here with success, and its tensors are not walked.
    int32_t len = 0;
    std::string name(6, '\0');
    if (probe.i32(len) && len >= 6 && len <= 64 && probe.read(name.data(), name.size()) && name == "silero") return {};
  }
  int32_t hp[11] = {};
  for (auto& v : hp)
    if (!w.i32(v)) return truncated("inside its header");
  const int32_t audio_layers = hp[4], text_layers = hp[8];
  // The limits keep a garbage header from setting the expected tensor count: with 64 layers on
  // each side it is at most 2507.
  if (audio_layers <= 0 || audio_layers > 64 || text_layers <= 0 || text_layers > 64)
    return corrupt("its header names impossible layer counts");
  int32_t n_mel = 0, n_fft = 0;
  if (!w.i32(n_mel) || !w.i32(n_fft)) return truncated("inside its header");
  if (n_mel <= 0 || n_mel > 512 || n_fft <= 0 || n_fft > 4096)
    return corrupt("its mel filters have an impossible size");
  // One 32-bit float per filter entry: 80 by 201 takes 64320 bytes. The factors are widened before
  // they are multiplied.
  if (!w.skip(uint64_t(n_mel) * uint64_t(n_fft) * 4)) return truncated("inside its mel filters");
  int32_t words = 0;
  if (!w.i32(words)) return truncated("before its vocabulary");
  if (words < 0 || words > 1000000) return corrupt("its vocabulary has an impossible size");
  // Each word is a length followed by that many bytes; a length of 0 is allowed.
  for (int32_t i = 0; i < words; ++i) {
    int32_t len = 0;
    if (!w.i32(len)) return truncated("inside its vocabulary");
    if (len < 0 || len > 4096) return corrupt("a vocabulary word has an impossible length");
    if (!w.skip(static_cast<uint64_t>(len))) return truncated("inside its vocabulary");
  }
  // The encoder's stem and each block, the decoder's embeddings and each block with its cross
  // attention: the tensors whisper loads and counts.
  const uint64_t expected = 7 + 15 * uint64_t(audio_layers) + 4 + 24 * uint64_t(text_layers);
  uint64_t found = 0;
  // A tensor header starts with three 32-bit numbers, so the reads below have their 12 bytes.
  // Fewer than 12 bytes left ends the walk, and the count after the loop decides whether the file
  // is complete.
  while (w.remaining() >= 12) {
    int32_t dims = 0, name_len = 0, type = 0;
    (void)w.i32(dims);
    (void)w.i32(name_len);
    (void)w.i32(type);
    const auto tt = tensor_type(type);
    if (dims < 1 || dims > 4 || name_len <= 0 || name_len > 256 || !tt)
      return corrupt(fmt::format("tensor {} has an impossible header", found + 1));
    uint64_t elements = 1;
    for (int32_t d = 0; d < dims; ++d) {
      int32_t n = 0;
      if (!w.i32(n)) return truncated(fmt::format("inside the header of tensor {}", found + 1));
      if (n <= 0 || n > (1 << 24)) return corrupt(fmt::format("tensor {} has an impossible shape", found + 1));
      elements *= static_cast<uint64_t>(n);
      if (elements > (uint64_t{1} << 40)) return corrupt(fmt::format("tensor {} is impossibly large", found + 1));
    }
    std::string name(static_cast<size_t>(name_len), '\0');
    if (!w.read(name.data(), name.size())) return truncated(fmt::format("inside the header of tensor {}", found + 1));
    // Quantized data is stored in whole blocks, so 48 elements of a 32-element type cannot be
    // right.
    if (elements % tt->first != 0) return corrupt(fmt::format("tensor {} does not fill its blocks", name));
    // Exact after the test above: 1024 elements of q5_0 are 32 blocks of 22 bytes, 704 in all.
    const uint64_t bytes = elements / tt->first * tt->second;
    // A refused skip leaves the offset alone, so remaining() still tells how much of this tensor
    // is there.
    if (!w.skip(bytes)) {
      return truncated(fmt::format("inside tensor {} ({} of its {} bytes are there)", name, w.remaining(), bytes));
    }
    ++found;
  }
  // A file cut exactly between two tensors fails no read above; only the count reveals it. More
  // tensors than expected are accepted.
  if (found < expected)
    return truncated(fmt::format("after {} of the {} tensors its header promises", found, expected));
  return {};
}

}  // namespace

// Runs the cheap tests first: size, then magic, then the walk through the tensors. Only GGML files
// get that walk; a GGUF file is accepted on its size and magic.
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
  // read may return fewer bytes than asked for, so it is repeated until all four are there; an
  // interrupted call is tried again.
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
  if (magic == kGgmlMagic) return check_ggml_speech_model(f.fd, size, path);
  return {};
}

// The order puts cheap tests before the hash, which may have to read the whole file. An empty file
// is refused even when the caller expects nothing in particular.
Result<> verify_download(const fs::path& part, const fs::path& target, const DownloadIntegrity& integrity,
                         const std::optional<std::string>& streamed_sha256) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(part, ec);
  if (ec) return fail(fmt::format("Failed to read the size of {}", part.string()), system_error(ec));
  if (size == 0) return fail(fmt::format("The download of {} is empty", target.string()));
  if (integrity.size && *integrity.size != size) {
    return fail(fmt::format("Incomplete download: expected {} bytes, the file holds {}", *integrity.size, size));
  }
  // The extension is taken from the target, since the part file ends in .part; the content is read
  // from the part file.
  if (has_model_extension(target)) {
    if (auto r = check_model_file(part); !r) return r;
  }
  if (!integrity.sha256) return {};

  std::string digest;
  // A hash computed while the data arrived saves a second pass over the file; without one, the
  // file is read back in pieces of kHashReadSize bytes.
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

// Tries up to kPublishAttempts times, with 200 ms between tries and no wait after the last. Each
// try looks at the disk afresh, and the error returned is that of the last one.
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

// A file that is already gone counts as success, so publish_once can call this without knowing
// whether a backup exists. For a symlink, the link is removed and not the file it points to.
Result<> discard_download(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(fmt::format("Failed to remove file {}", path.string()), system_error(ec));
  }
  return {};
}

}  // namespace dz::download
