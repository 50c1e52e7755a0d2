// The model download command: an https URL into a file directly inside the models folder.
#include <curl/curl.h>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "src/core/dispatch.hpp"
#include "src/download/app_services.hpp"
#include "src/download/driver.hpp"
#include "src/download/model_destination.hpp"
#include "src/download/verify.hpp"

namespace dz::download {
namespace {

// Fetches one model over https into the models folder and answers how it ended. The command parses
// the URL with libcurl, checks its scheme, then resolves the folder and checks the destination; a
// failure in any of these ends it before download_file runs. What is fetched is the text libcurl
// wrote back, not the caller's, so the URL that was checked is the URL that is used.
struct ParsedUrl {
  std::string serialised;
  std::string scheme;
};

// No scheme is guessed, so text without one is refused. The host is put in lower case, while the
// path keeps its letters.
Result<ParsedUrl> parse_url(const std::string& text) {
  CURLU* u = curl_url();
  if (!u) return fail("out of memory");
  // Frees the handle on every return from here on.
  struct Cleanup {
    CURLU* u;
    ~Cleanup() { curl_url_cleanup(u); }
  } cleanup{u};
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  // curl keeps the host's letter case; URLs compare by lower-case host.
  char* host = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    // Copied before curl_free, as the buffer belongs to libcurl.
    std::string lower = host;
    curl_free(host);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    curl_url_set(u, CURLUPART_HOST, lower.c_str(), 0);
  }
  ParsedUrl out;
  char* scheme = nullptr;
  char* full = nullptr;
  // If this fails the scheme stays empty, and the command's https test then refuses the URL.
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    out.scheme = scheme;
    curl_free(scheme);
  }
  if (curl_url_get(u, CURLUPART_URL, &full, 0) != CURLUE_OK) return fail("the URL cannot be written back");
  out.serialised = full;
  curl_free(full);
  return out;
}

}  // namespace
}  // namespace dz::download

namespace dz::cmd {

DZ_COMMANDS(register_download_commands) {
  table.async("download_model", [](App& app, const Args& args, const shell::Invocation&) -> Reply {
    DZ_ARG(url, std::string, "url");
    DZ_ARG(path, std::string, "path");
    // Without it there is no digest to prove a leftover part file whole, so download_file discards
    // one and starts from zero.
    DZ_OPT_ARG(integrity, download::DownloadIntegrity, "integrity");
    DZ_DEBUG(download::kLogTarget, "Download model invoked! with path {}", path);

    auto parsed = download::parse_url(url);
    if (!parsed) return text_error(Error("Invalid model URL", parsed.error()));
    // Covers the first address only; https_only_redirects checks each redirect during the
    // transfer.
    if (parsed->scheme != "https") {
      return text_error(fmt::format("Model downloads must use https, got {}", parsed->scheme));
    }
    auto folder = download::models_folder(app);
    if (!folder) return text_error(folder.error());
    auto target = download::validate_model_destination(path, *folder);
    if (!target) return text_error(target.error());

    // The file goes to the checked target, while the reply repeats the path as the caller sent it.
    auto cancelled = download::download_file(app, parsed->serialised, *target,
                                             integrity.value_or(download::DownloadIntegrity{}), true);
    if (!cancelled) return text_error(cancelled.error());
    // An abort is a normal reply with its own status, not an error.
    if (*cancelled) return Json{{"status", "cancelled"}};
    return Json{{"status", "completed"}, {"path", path}};
  });
}

}  // namespace dz::cmd
