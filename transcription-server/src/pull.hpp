// "pull": downloads a model over https into a folder, checking its size and SHA-256 before the
// file takes its final name.
#pragma once

#include "error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zrd {

struct PullRequest {
  std::string url;
  std::string dir;
  std::string name;              // empty: the last path segment of the URL
  std::optional<uint64_t> size;  // expected size in bytes
  std::string sha256;            // expected digest, hex
};

// Answers the final path.
Result<std::string> pull_model(const PullRequest& request);
// The file name a URL gives, or an error when it gives none that is safe.
Result<std::string> file_name_from_url(const std::string& url);

}  // namespace zrd
