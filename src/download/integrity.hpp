// What a download is expected to be: its SHA-256 and its size, each optional.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace dz::download {

struct DownloadIntegrity {
  std::optional<std::string> sha256;  // hexadecimal, any letter case
  std::optional<uint64_t> size;       // bytes

  // An object {"sha256", "size"} (other keys ignored) or the array [sha256, size].
  static Result<DownloadIntegrity> from_json(const nlohmann::json& value);
  bool empty() const { return !sha256 && !size; }
};

}  // namespace dz::download
