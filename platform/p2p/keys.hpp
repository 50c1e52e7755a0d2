// The endpoint's identity: an Ed25519 key pair kept as its 32-byte seed in "endpoint.key".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace dz::p2p {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 32;

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;

// An Ed25519 key pair made from a seed. The secret half is wiped when the object goes.
class SecretKey {
 public:
  static SecretKey generate();
  static SecretKey from_seed(std::span<const std::uint8_t, kSeedBytes> seed);

  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  std::span<const std::uint8_t, kSeedBytes> seed() const { return seed_; }
  const PublicKey& public_key() const { return public_; }
  // The endpoint id: the public key as 64 lower-case hexadecimal characters.
  std::string id() const;

 private:
  SecretKey() = default;
  std::array<std::uint8_t, kSeedBytes> seed_{};
  PublicKey public_{};
};

std::string to_hex(std::span<const std::uint8_t> bytes);
// The public key named by a 64-character hexadecimal endpoint id (either case); none if malformed.
std::expected<PublicKey, std::string> parse_endpoint_id(std::string_view id);

struct LoadedKey {
  SecretKey key;
  bool created = false;      // no file was there: a new key was made and written
  bool regenerated = false;  // the file had another size than 32 bytes and was replaced
};

// Loads the key in `folder`/"endpoint.key". Only a missing file makes a new key; a file of
// another size is replaced by a new key (regenerated); any other failure to inspect or read is
// "failed to read <path>: <cause>". The folder is created 0700, the file written 0600 through a
// temporary file, fsync and rename.
std::expected<LoadedKey, std::string> load_or_create_key(const std::filesystem::path& folder);

}  // namespace dz::p2p
