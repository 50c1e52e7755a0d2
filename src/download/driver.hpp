// The download driver shared by model downloads and the yt-dlp program download: HTTPS with an
// https-only redirect policy, streamed into "<target>.part" while hashed, verified, published.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "shell/app.hpp"
#include "src/download/integrity.hpp"

namespace dz::download {

namespace fs = std::filesystem;

inline constexpr uint64_t kProgressStep = 2'097'152;
inline constexpr size_t kMaxRedirects = 9;
inline constexpr const char* kMainWindow = "main";

// The redirect policy: follow only to https, and at most 9 redirects after the first request.
// `chain` holds the URLs visited so far, the first request included.
Result<> https_only_redirects(const std::string& next_url, const std::vector<std::string>& chain);

// The HTTP client of downloads: default settings but the redirect policy; no user agent, no
// overall timeout. The extra CA bundle setting adds trusted authorities.
struct DownloadClient {
  std::optional<fs::path> extra_ca_bundle;
};
Result<DownloadClient> download_client(shell::App& app);

// The "filename" of the download events.
std::string download_display_name(const fs::path& target);

// Downloads `url` to `target`. Answers true when cancelled, false when completed and published.
// `mode`, when given, is set on the verified file before it is published (a program is
// published executable, never made so afterwards).
Result<bool> download_file(shell::App& app, const std::string& url, const fs::path& target,
                           const DownloadIntegrity& integrity, bool show_progress,
                           std::optional<fs::perms> mode = std::nullopt);

}  // namespace dz::download
