// The embedded front end: brotli-compressed files found through a perfect-hash map, and the CSP
// hashes of their scripts. The table itself is generated at build time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dz::context {

struct Displacement {
  uint32_t d1;
  uint32_t d2;
};

struct AssetEntry {
  std::string_view path;
  std::string_view body;  // a brotli stream
  uint32_t decoded_size;
};

struct PageEntry {
  std::string_view path;
  std::span<const std::string_view> hashes;  // of the page's inline scripts
};

struct AssetTable {
  uint64_t key;
  std::span<const Displacement> asset_disps;
  std::span<const AssetEntry> assets;
  std::span<const std::string_view> global_hashes;
  std::span<const Displacement> page_disps;
  std::span<const PageEntry> pages;
};

// SipHash-1-3 in its 128-bit form; the two 64-bit halves.
std::pair<uint64_t, uint64_t> siphash13_128(uint64_t k0, uint64_t k1, std::string_view data);
// The entry index a path would occupy, before the path comparison.
size_t perfect_hash_index(uint64_t key, std::span<const Displacement> disps, size_t entries, std::string_view path);

class EmbeddedAssets {
 public:
  explicit EmbeddedAssets(const AssetTable& table) : table_(&table) {}
  // The table linked into the program.
  static const EmbeddedAssets& embedded();

  // The decoded bytes at exactly this path, or none.
  std::optional<std::string> get_asset(std::string_view path) const;
  // Every (path, stored body) pair in map order; bodies are still compressed.
  std::vector<std::pair<std::string_view, std::string_view>> iter_assets() const;
  // The global script hashes, then the page's own.
  std::vector<std::string> csp_hashes(std::string_view page) const;
  const AssetTable& table() const { return *table_; }

 private:
  const AssetEntry* find(std::string_view path) const;
  const AssetTable* table_;
};

// Decodes one brotli stream; none when it is not one.
std::optional<std::string> brotli_decode(std::string_view body, size_t size_hint);

namespace generated {
extern const AssetTable kTable;
}

}  // namespace dz::context
