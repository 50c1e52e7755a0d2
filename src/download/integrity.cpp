/*
 * Turns a JSON value into the expected hash and size of a download, either of which may be left
 * out. from_json picks the object or the array form and hands each part to a reader that tells
 * null, a usable value and a wrong type apart. The first error ends the parse, so a half-filled
 * result is not returned.
 */
#include "src/download/integrity.hpp"

#include <limits>

namespace dz::download {
namespace {

constexpr const char* kExpected = "expected struct DownloadIntegrity";

Result<std::optional<std::string>> read_sha256(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return fail(std::string("invalid type for `sha256`: ") + v.type_name() + ", expected a string");
  return std::optional<std::string>(v.get<std::string>());
}

Result<std::optional<uint64_t>> read_size(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<uint64_t>{};
  if (v.is_number_unsigned()) return std::optional<uint64_t>(v.get<uint64_t>());
  // A non-negative integer stored as signed is accepted too; -1 goes on to the range error, and
  // 5.0 to the type error because it is a float.
  if (v.is_number_integer() && v.get<int64_t>() >= 0)
    return std::optional<uint64_t>(static_cast<uint64_t>(v.get<int64_t>()));
  if (v.is_number_integer()) {
    return fail("invalid value for `size`: integer `" + v.dump() + "`, expected an unsigned 64-bit integer");
  }
  return fail(std::string("invalid type for `size`: ") + v.type_name() + ", expected an unsigned 64-bit integer");
}

}  // namespace

Result<DownloadIntegrity> DownloadIntegrity::from_json(const nlohmann::json& value) {
  DownloadIntegrity out;
  if (value.is_object()) {
    // A missing key and a null value both leave the field empty.
    if (auto it = value.find("sha256"); it != value.end()) {
      auto s = read_sha256(*it);
      if (!s) return std::unexpected(s.error());
      out.sha256 = std::move(*s);
    }
    if (auto it = value.find("size"); it != value.end()) {
      auto n = read_size(*it);
      if (!n) return std::unexpected(n.error());
      out.size = *n;
    }
    return out;
  }
  if (value.is_array()) {
    // The array form cannot leave an element out, so an unknown hash is written as null: [null,
    // 1024] sets the size alone, while [1024] fails on its length.
    if (value.size() != 2) {
      return fail("invalid length " + std::to_string(value.size()) + ", " + kExpected + " with 2 elements");
    }
    auto s = read_sha256(value[0]);
    if (!s) return std::unexpected(s.error());
    auto n = read_size(value[1]);
    if (!n) return std::unexpected(n.error());
    out.sha256 = std::move(*s);
    out.size = *n;
    return out;
  }
  return fail(std::string("invalid type: ") + value.type_name() + ", " + kExpected);
}

}  // namespace dz::download
