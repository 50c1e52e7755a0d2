/*
 * Finds embedded files and page script hashes in a generated table and decompresses file bodies on
 * request. A path is hashed with the table's key, a displacement turns the hash into a slot, and
 * the path stored there is compared, because an unknown path also lands on some slot. Files and
 * pages share the key and the index function but have separate displacements. The table is only
 * read, and the returned views point into it.
 */
#include "context/asset_table.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstring>

namespace dz::context {

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// Takes at most 8 bytes, the first becoming the lowest: bytes 01 02 give 0x0201, and n = 0 gives
// 0. Reading bytewise avoids any dependence on alignment or the machine's byte order.
uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t m = 0;
  for (size_t i = 0; i < n; ++i) m |= uint64_t(p[i]) << (8 * i);
  return m;
}

}  // namespace

std::pair<uint64_t, uint64_t> siphash13_128(uint64_t k0, uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull ^ 0xee, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  const size_t end = n - n % 8;
  for (size_t i = 0; i < end; i += 8) {
    const uint64_t m = load_le(p + i, 8);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The last block holds the 0 to 7 leftover bytes with the length's low byte on top. For
  // "index.html" (10 bytes) the leftover "ml" gives 0x0a00000000006c6d.
  const uint64_t b = (uint64_t(n & 0xff) << 56) | load_le(p + end, n - end);
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xee;
  for (int i = 0; i < 3; ++i) s.round();
  const uint64_t h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  // The second half continues from the state that produced the first, so it cannot be computed on
  // its own.
  s.v1 ^= 0xdd;
  for (int i = 0; i < 3; ++i) s.round();
  const uint64_t h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return {h1, h2};
}

// The arithmetic must match the generator's, or stored paths are no longer found. With f1 = 5, f2
// = 7, d1 = 2, d2 = 3 and 8 entries, the sum is 20 and the slot 4.
size_t perfect_hash_index(uint64_t key, std::span<const Displacement> disps, size_t entries, std::string_view path) {
  if (entries == 0 || disps.empty()) return 0;
  const auto [h1, h2] = siphash13_128(0, key, path);
  const uint32_t g = uint32_t(h1 >> 32);
  const uint32_t f1 = uint32_t(h1);
  const uint32_t f2 = uint32_t(h2);
  const Displacement d = disps[g % disps.size()];
  const uint32_t index = d.d2 + f1 * d.d1 + f2;  // wraps modulo 2^32 by design
  return index % entries;
}

const EmbeddedAssets& EmbeddedAssets::embedded() {
  static const EmbeddedAssets assets(generated::kTable);
  return assets;
}

const AssetEntry* EmbeddedAssets::find(std::string_view path) const {
  const auto& t = *table_;
  if (t.assets.empty()) return nullptr;
  const auto& e = t.assets[perfect_hash_index(t.key, t.asset_disps, t.assets.size(), path)];
  return e.path == path ? &e : nullptr;
}

std::optional<std::string> brotli_decode(std::string_view body, size_t size_hint) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  // This is only a reservation; the string grows when the output is longer.
  out.reserve(size_hint);
  std::array<uint8_t, 4096> buf;
  size_t avail_in = body.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(body.data());
  BrotliDecoderResult r;
  do {
    size_t avail_out = buf.size();
    uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<std::string> EmbeddedAssets::get_asset(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (e == nullptr) return std::nullopt;
  return brotli_decode(e->body, e->body.size());
}

std::vector<std::pair<std::string_view, std::string_view>> EmbeddedAssets::iter_assets() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const auto& e : table_->assets) out.emplace_back(e.path, e.body);
  return out;
}

std::vector<std::string> EmbeddedAssets::csp_hashes(std::string_view page) const {
  const auto& t = *table_;
  std::vector<std::string> out(t.global_hashes.begin(), t.global_hashes.end());
  if (!t.pages.empty()) {
    const auto& e = t.pages[perfect_hash_index(t.key, t.page_disps, t.pages.size(), page)];
    // A page that is not in the table still gets the global hashes.
    if (e.path == page) out.insert(out.end(), e.hashes.begin(), e.hashes.end());
  }
  return out;
}

}  // namespace dz::context
