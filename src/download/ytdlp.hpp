// yt-dlp: the release lookup, the checked install of the program and the audio fetch of a link.
// The pure steps are here for the tests; the commands are in ytdlp_commands.cpp.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "shell/app.hpp"

namespace dz::download::ytdlp {

namespace fs = std::filesystem;

inline constexpr const char* kLogTarget = "dividavido_zavozaduzo::cmd::ytdlp";
inline constexpr const char* kUserAgent = "dividavido-transcribe";

// The program file in the local data folder, as the release names its asset.
#if defined(__aarch64__)
inline constexpr const char* kProgramName = "yt-dlp_linux_aarch64";
#else
inline constexpr const char* kProgramName = "yt-dlp_linux";
#endif

// The two hosts are settings (scheme, host and port); the paths under them are fixed.
inline constexpr const char* kReleaseApiKey = "network.ytDlpReleaseApi";
inline constexpr const char* kReleaseDownloadsKey = "network.ytDlpReleaseDownloads";
inline constexpr const char* kDefaultReleaseApi = "https://api.github.com";
inline constexpr const char* kDefaultReleaseDownloads = "https://github.com";
inline constexpr const char* kLatestReleasePath = "/repos/yt-dlp/yt-dlp/releases/latest";
inline constexpr const char* kReleaseDownloadPath = "/yt-dlp/yt-dlp/releases/download/";

inline constexpr const char* kProgressEvent = "ytdlp-progress";
inline constexpr const char* kCancelEvent = "ytdlp-cancel";

// 2025.01.15 or 2025.01.15.232: 4, 2 and 2 digits, optionally 1 to 10 more.
bool is_valid_version(std::string_view version);

// The lower-case digest of `name` in a SHA2-256SUMS text.
Result<std::string> find_checksum(std::string_view sums, std::string_view name);

// A link as the URL standard parses it: only http and https with a host; answers the
// serialised form (scheme and host lower-case, default port dropped, "/" for an empty path).
Result<std::string> parse_web_link(std::string_view url);

// The output file: absolute, no "..", directly inside the staging folder; answers the canonical
// parent joined with the file name.
Result<fs::path> checked_output_path(const std::string& out_path, const fs::path& staging);

// The 14 arguments after the program.
std::vector<std::string> audio_arguments(const std::string& ffmpeg, const std::string& output, const std::string& url);
extern const char* const kProgressTemplate;

// The percentage of a progress line, once cleaned; none for any other line. An infinite or
// not-a-number value is kept (it goes out as null).
std::optional<float> progress_of_line(std::string_view raw_line);

// The JSON payload of a progress value: the float's shortest decimal form, null when not finite.
nlohmann::json progress_payload(float percent);

// The folder's settings for the two hosts, defaults when unset.
std::string release_api_base(shell::App& app);
std::string release_downloads_base(shell::App& app);

// One audio fetch. `cancelled` is polled while the child runs, also when it prints nothing.
struct AudioRun {
  fs::path program;
  std::vector<std::string> args;
  fs::path output;  // removed with its partial files when the run is cancelled or fails
  std::function<void(float)> on_progress;
  const std::atomic<bool>* cancelled = nullptr;
};
// Answers true when the run was cancelled, false when it completed; yt-dlp's failure is
// "Failed to download audio: {its error output}".
Result<bool> run_audio_fetch(const AudioRun& run);

// Removes the output file and what yt-dlp leaves beside it (".part", ".ytdl", the original
// download under its own extension, ".temp" files): every file of the folder named after the
// output's stem followed by a dot.
void remove_partial_outputs(const fs::path& output);

}  // namespace dz::download::ytdlp
