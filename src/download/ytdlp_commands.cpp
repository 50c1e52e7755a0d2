// The yt-dlp commands: the latest release's version, the checked install, the audio of a link.
#include <curl/curl.h>

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "shell/plugins/curl_setup.hpp"
#include "src/core/dispatch.hpp"
#include "src/core/error.hpp"
#include "src/download/app_services.hpp"
#include "src/download/driver.hpp"
#include "src/download/ytdlp.hpp"
#include "src/files/folders.hpp"

namespace dz::download::ytdlp {
namespace {

// curl calls this for each piece of the body, which is not zero-terminated. Returning any count
// other than size * nmemb would make curl abort the transfer. `userp` must be the std::string
// given as CURLOPT_WRITEDATA.
size_t append_body(char* data, size_t size, size_t nmemb, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * nmemb);
  return size * nmemb;
}

// The defaults serve the release lookup; install narrows them for the checksum list.
// `https_redirects_only` governs redirects alone, so a host configured with plain http can still
// be asked first.
struct GetOptions {
  std::optional<std::string> user_agent;
  bool https_redirects_only = false;
  long max_redirects = 10;
};

// Any HTTP status can stand here, also 404 or 500; the callers decide which ones are errors.
struct Response {
  long status = 0;
  std::string body;
};

// One small GET: the release API answer or the checksum list. A stalled host ends it rather
// than holding the command for ever.
Result<Response> http_get(shell::App& app, const std::string& url, const GetOptions& options) {
  auto client = download_client(app);  // also initialises curl once
  if (!client) return std::unexpected(client.error());
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return fail("Failed to create the HTTP client");
  Response response;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, options.https_redirects_only ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // Together with the next option: less than 1 byte per second for 60 seconds ends the transfer.
  // There is no limit on the total time, so a slow answer that keeps moving is allowed to finish.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  if (options.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent->c_str());
  shell::plugins::apply_tls_trust(c, client->extra_ca_bundle ? &*client->extra_ca_bundle : nullptr);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The buffer holds curl's detailed message but may stay empty; the general text for the code
    // then takes its place.
    Error cause(error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc)));
    return std::unexpected(Error(fmt::format("error sending request for url ({})", url), std::move(cause)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Error status_error(long status, const std::string& url) {
  return Error(fmt::format("HTTP status {} for url ({})", status, url));
}

// The tag is handed back unchecked; install validates the version it is given before using it.
Result<std::string> latest_version(shell::App& app) {
  const std::string url = release_api_base(app) + kLatestReleasePath;
  auto response = http_get(app, url, {.user_agent = kUserAgent});
  if (!response) return std::unexpected(response.error());
  if (response->status >= 400 && response->status <= 599) return std::unexpected(status_error(response->status, url));
  const auto json = nlohmann::json::parse(response->body, nullptr, false);
  if (json.is_discarded()) return fail("error decoding response body");
  // Valid JSON of another kind, such as an array, falls through to the missing tag_name error.
  if (json.is_object()) {
    if (auto it = json.find("tag_name"); it != json.end() && it->is_string()) return it->get<std::string>();
  }
  return fail("missing tag_name in latest release response");
}

// The version is checked before it enters a URL, and the checksum is found before the program is
// requested, so a release without a usable digest downloads no program. For 2025.01.15 the list is
// at "/yt-dlp/yt-dlp/releases/download/2025.01.15/SHA2-256SUMS" under the configured host.
Result<> install(shell::App& app, const std::string& version) {
  if (!is_valid_version(version)) return fail(fmt::format("Invalid yt-dlp version: {}", version));
  const std::string base = release_downloads_base(app) + kReleaseDownloadPath + version;
  const std::string sums_url = base + "/SHA2-256SUMS";
  auto sums = http_get(app, sums_url, {.https_redirects_only = true, .max_redirects = 9});
  if (!sums) return std::unexpected(sums.error());
  if (sums->status >= 400 && sums->status <= 599) {
    return std::unexpected(Error("Failed to download SHA2-256SUMS for yt-dlp", status_error(sums->status, sums_url)));
  }
  auto digest = find_checksum(sums->body, kProgramName);
  if (!digest) return std::unexpected(digest.error());

  if (!app.paths().local_data_dir) return fail("Can't get data directory");
  const fs::path data = *app.paths().local_data_dir;
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return std::unexpected(Error("Failed to create the data directory", Error(ec.message())));

  // The program is published executable: the mode is set on the part file before the rename.
  auto cancelled = download_file(app, base + "/" + kProgramName, data / kProgramName,
                                 DownloadIntegrity{.sha256 = *digest, .size = std::nullopt}, false, fs::perms(0755));
  if (!cancelled) return std::unexpected(cancelled.error());
  // A true value means the download was cancelled. It becomes an error here, because success of
  // this function has to mean that the program was installed.
  if (*cancelled) return fail("Download cancelled");
  return {};
}

// The "ytdlp-cancel" listener of one run, removed when the run ends.
struct CancelListener {
  shell::App& app;
  // The callbacks hold their own copies of the pointer, so one still running while this object is
  // destroyed writes to live memory.
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  shell::App::ListenerId id = 0;
  shell::App::ListenerId exit_hook = 0;

  // Two sources raise the same flag: the cancel event and the shutdown of the app, which would
  // otherwise leave the fetch running.
  explicit CancelListener(shell::App& a) : app(a) {
    id = app.listen(kCancelEvent, [flag = flag](const shell::Json&) { *flag = true; });
    exit_hook = app.on_shutdown([flag = flag] { *flag = true; });
  }
  // Without this, each run would leave two more callbacks registered in the app.
  ~CancelListener() {
    app.unlisten(id);
    app.remove_shutdown_hook(exit_hook);
  }
  // A copy would remove the same two registrations a second time.
  CancelListener(const CancelListener&) = delete;
  CancelListener& operator=(const CancelListener&) = delete;
};

// The link and the output path are checked before anything is started, and only their normalised
// forms reach the command line.
Result<> download_audio(shell::App& app, const std::string& url, const std::string& out_path) {
  DZ_DEBUG(kLogTarget, "download audio {}", url);
  auto link = parse_web_link(url);
  if (!link) return std::unexpected(link.error());
  auto output = checked_output_path(out_path, staging_folder());
  if (!output) return std::unexpected(output.error());
  if (!app.paths().local_data_dir) return fail("Can't get data directory");
  const fs::path program = *app.paths().local_data_dir / kProgramName;
  DZ_DEBUG(kLogTarget, "path is {}", program.string());

  // Registered before the child starts, so that a cancellation during the start is not lost. It
  // must outlive run_audio_fetch, since `run` holds only a plain pointer to the flag.
  CancelListener cancel(app);
  AudioRun run{.program = program,
               .args = audio_arguments(ffmpeg_path_string(), output->string(), *link),
               .output = *output,
               .on_progress =
                   [&app](float percent) {
                     // This runs inside the read loop of run_audio_fetch. An exception escaping
                     // from here would leave that loop without the child being waited for, so a
                     // failed event is logged and the fetch goes on.
                     try {
                       app.emit(kProgressEvent, progress_payload(percent));
                     } catch (const std::exception& e) {
                       log_error(Error("failed to emit", Error(e.what())));
                     }
                   },
               .cancelled = cancel.flag.get()};
  auto outcome = run_audio_fetch(run);
  // Only the error is passed on: a cancelled run answers success, just as a completed one does.
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

}  // namespace
}  // namespace dz::download::ytdlp

namespace dz::cmd {

// The commands turn a Result into a reply: an error goes out as text, and a success without a
// value as JSON null.
DZ_COMMANDS(register_ytdlp_commands) {
  namespace y = download::ytdlp;
  table.async("get_latest_ytdlp_version", [](App& app, const Args&, const shell::Invocation&) -> Reply {
    auto version = y::latest_version(app);
    if (!version) return text_error(version.error());
    return Json(*version);
  });
  table.async("download_ytdlp", [](App& app, const Args& args, const shell::Invocation&) -> Reply {
    DZ_ARG(version, std::string, "version");
    if (auto r = y::install(app, version); !r) return text_error(r.error());
    return Json(nullptr);
  });
  table.async("download_audio", [](App& app, const Args& args, const shell::Invocation&) -> Reply {
    DZ_ARG(url, std::string, "url");
    DZ_ARG(out_path, std::string, "outPath");
    if (auto r = y::download_audio(app, url, out_path); !r) return text_error(r.error());
    return Json(nullptr);
  });
}

}  // namespace dz::cmd
