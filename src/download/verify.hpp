// The file steps that make a download safe: the model-file check, verification against the
// expected size and SHA-256, publishing by rename with a recoverable backup, and removal.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "src/download/integrity.hpp"

namespace dz::download {

namespace fs = std::filesystem;

inline constexpr const char* kLogTarget = "dividavido_zavozaduzo::cmd::download";
inline constexpr uint64_t kMinModelFileSize = 262'144;
inline constexpr uint32_t kGgmlMagic = 0x67676D6C;
inline constexpr uint32_t kGgufMagic = 0x46554747;
inline constexpr size_t kHashReadSize = 1'048'576;
inline constexpr int kPublishAttempts = 5;

// A SHA-256 fed piece by piece, so a download is hashed while its bytes arrive.
class Sha256 {
 public:
  Sha256();
  void update(const void* data, size_t size);
  // The digest as 64 lower-case hexadecimal digits; the hasher is spent afterwards.
  std::string finish();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The part path of a target: its name with ".part" appended.
fs::path part_path_for(const fs::path& target);
fs::path backup_path_for(const fs::path& target);
// "bin" or "gguf" in any letter case.
bool has_model_extension(const fs::path& path);

Result<> check_model_file(const fs::path& path);

// Checks a finished temporary file. `streamed_sha256` is the digest computed while the bytes
// were written; without it the file is read once to hash it.
Result<> verify_download(const fs::path& part, const fs::path& target, const DownloadIntegrity& integrity,
                         const std::optional<std::string>& streamed_sha256 = std::nullopt);

Result<> publish_download(const fs::path& part, const fs::path& target);

// Removes a file; a missing file is success.
Result<> discard_download(const fs::path& path);

}  // namespace dz::download
