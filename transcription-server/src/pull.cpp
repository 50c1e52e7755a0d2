/*
 * Downloads one model file over HTTPS into a folder and gives it its final name only after the
 * checks have passed. The file name comes from the request or from the URL path; the data goes to
 * a ".part" file beside the target and is hashed as it arrives. The two libcurl callbacks share a
 * Download record with pull_model, which reads it after the transfer to tell an oversized file
 * from a network failure. Later failures remove the partial file.
 */
#include "pull.hpp"

#include "build_identity.hpp"
#include "log.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace zrd {
namespace {

constexpr std::string_view pull_target = "zovuredavo_rarezovavi_dazavi::pull";

// libcurl and its ~25 dependencies are opened only by "pull": linked, they cost every start of
// "serve" tens of milliseconds in the dynamic loader.
struct Curl {
  // Types copied from the libcurl headers by hand: dlsym returns untyped pointers, so a wrong
  // signature here would not be noticed at compile time.
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*url_cleanup)(CURLU*);
  void (*free)(void*);
};

// Loads the library on first use and returns a pointer to a static table, valid until the process
// ends; the library is never unloaded.
Result<const Curl*> curl_api() {
  static Curl api{};
  static std::string error;
  // A static initializer runs once, even with several threads calling. A failure is remembered
  // too: later calls return the same error without trying again.
  static const bool ok = [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      error = dlerror();
      return false;
    }
    bool all = true;
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      // One missing symbol is enough to make the whole load fail, so callers need not test single
      // pointers.
      all = all && fn;
    };
    get(api.global_init, "curl_global_init");
    get(api.easy_init, "curl_easy_init");
    get(api.easy_setopt, "curl_easy_setopt");
    get(api.easy_perform, "curl_easy_perform");
    get(api.easy_cleanup, "curl_easy_cleanup");
    get(api.easy_strerror, "curl_easy_strerror");
    get(api.url, "curl_url");
    get(api.url_set, "curl_url_set");
    get(api.url_get, "curl_url_get");
    get(api.url_cleanup, "curl_url_cleanup");
    get(api.free, "curl_free");
    if (!all) error = "libcurl.so.4 lacks a function";
    return all;
  }();
  if (!ok) return fail("internal_error", "cannot load libcurl: " + error);
  return &api;
}

// State of one transfer, reached by the callbacks through their user pointer. It borrows the file
// and the hash context from pull_model.
struct Download {
  std::FILE* file = nullptr;
  EVP_MD_CTX* sha = nullptr;
  uint64_t bytes = 0;
  std::optional<uint64_t> limit;
  bool too_big = false;
  int last_percent = -1;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto& d = *static_cast<Download*>(user);
  size_t n = size * count;
  d.bytes += n;
  // Counted before writing, so the block that crosses the limit is not stored. With a limit of
  // 100, blocks of 60 and 40 pass and one more byte stops the transfer.
  if (d.limit && d.bytes > *d.limit) {
    d.too_big = true;
    return 0;  // stops the transfer
  }
  EVP_DigestUpdate(d.sha, data, n);
  // libcurl takes any count other than n as a write error, so a short write, as on a full disk,
  // ends the transfer.
  return std::fwrite(data, 1, n, d.file) == n ? n : 0;
}

int on_pull_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto& d = *static_cast<Download*>(user);
  // The total is 0 while the size is unknown; nothing is printed then.
  if (total > 0) {
    int percent = static_cast<int>(now * 100 / total);
    // Called far more often than the number changes. 52 of 1000 bytes prints 5%, 58 is still 5%
    // and is skipped, and 74 gives 7%, which is no multiple of 5.
    if (percent != d.last_percent && percent % 5 == 0) {
      d.last_percent = percent;
      std::fprintf(stderr, "\rdownloading: %3d%%", percent);
      std::fflush(stderr);
    }
  }
  return 0;
}

std::string lower_hex(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Result<std::string> file_name_from_url(const std::string& url) {
  auto api = curl_api();
  if (!api) return std::unexpected(api.error());
  const Curl& c = **api;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(c.url(), c.url_cleanup);
  if (c.url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return fail("invalid_request", fmt::format("not a URL: {}", url));
  char* path = nullptr;
  // Only the path is taken, so a query does not end up in the name. Decoding comes before the
  // search for the slash: "/m/a%2Fb.bin" yields "b.bin", not a name with a slash in it.
  if (c.url_get(u.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) != CURLUE_OK || !path)
    return fail("invalid_request", "the URL has no path");
  std::string p(path);
  c.free(path);
  auto slash = p.find_last_of('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  // A URL ending in a slash leaves an empty name. Names starting with a dot are refused too, which
  // covers hidden files.
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos || name.front() == '.')
    return fail("invalid_request", "the URL does not end in a usable file name; pass --name");
  return name;
}

Result<std::string> pull_model(const PullRequest& r) {
  auto api = curl_api();
  if (!api) return std::unexpected(api.error());
  const Curl& c = **api;
  std::string name = r.name;
  if (name.empty()) {
    auto n = file_name_from_url(r.url);
    if (!n) return std::unexpected(n.error());
    name = *n;
  } else if (name.find('/') != std::string::npos || name == "." || name == "..") {
    return fail("invalid_request", "--name must be a plain file name");
  }
  // The computed digest is printed in lower case, so the expected one is brought to the same form
  // before they are compared as text.
  std::string expected_sha = lower_hex(r.sha256);
  if (!expected_sha.empty() &&
      (expected_sha.size() != 64 || expected_sha.find_first_not_of("0123456789abcdef") != std::string::npos))
    return fail("invalid_request", "--sha256 must be 64 hexadecimal digits");
  std::error_code ec;
  std::filesystem::create_directories(r.dir, ec);
  const auto final_path = std::filesystem::path(r.dir) / name;
  // In the same folder as the target, so the final rename stays within one file system and need
  // not copy.
  const auto part_path = std::filesystem::path(r.dir) / (name + ".part");

  Download d;
  d.limit = r.size;
  d.file = std::fopen(part_path.c_str(), "wb");
  if (!d.file) return fail("internal_error", fmt::format("cannot write {}", part_path.string()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  d.sha = sha.get();
  EVP_DigestInit_ex(d.sha, EVP_sha256(), nullptr);

  c.global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<CURL, void (*)(CURL*)> curl(c.easy_init(), c.easy_cleanup);
  char errbuf[CURL_ERROR_SIZE] = {0};
  c.easy_setopt(curl.get(), CURLOPT_URL, r.url.c_str());
  // Models come over https only, redirects included.
  c.easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  c.easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  c.easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  // Turns HTTP status codes of 400 and above into errors; otherwise the server's error page would
  // be saved as the model.
  c.easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  c.easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  c.easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_data);
  c.easy_setopt(curl.get(), CURLOPT_WRITEDATA, &d);
  c.easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, on_pull_progress);
  c.easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &d);
  // Progress is off by default in libcurl, and the callback above would not be called without
  // this.
  c.easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  c.easy_setopt(curl.get(), CURLOPT_USERAGENT, dz::identity::kServerProgram);
  // Same convention as the curl tool, so a private CA (tests, company proxies) can be named.
  if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca && *ca) c.easy_setopt(curl.get(), CURLOPT_CAINFO, ca);
  CURLcode rc = c.easy_perform(curl.get());
  // Closed before the checks below, which remove or rename the file.
  std::fclose(d.file);
  if (d.last_percent >= 0) std::fputc('\n', stderr);
  auto discard = [&] { std::filesystem::remove(part_path, ec); };
  // Must come before the test of rc: stopping in on_data also makes libcurl report a write error,
  // which would hide the real cause.
  if (d.too_big) {
    discard();
    return fail("invalid_download", fmt::format("the download is larger than the expected {} bytes", *r.size));
  }
  if (rc != CURLE_OK) {
    discard();
    return fail("download_failed",
                fmt::format("download of {} failed: {}", r.url, errbuf[0] ? errbuf : c.easy_strerror(rc)));
  }
  if (d.bytes == 0) {
    discard();
    return fail("invalid_download", fmt::format("the download of {} is empty", r.url));
  }
  // Catches a file that is too short; one that is too long has already been stopped during the
  // transfer.
  if (r.size && d.bytes != *r.size) {
    discard();
    return fail("invalid_download", fmt::format("size mismatch: expected {} bytes, got {}", *r.size, d.bytes));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // Computed even when no digest was given, because the log line reports it. The 32 bytes become
  // 64 digits.
  EVP_DigestFinal_ex(d.sha, digest, &digest_len);
  std::string hex;
  for (unsigned i = 0; i < digest_len; ++i) hex += fmt::format("{:02x}", digest[i]);
  if (!expected_sha.empty() && hex != expected_sha) {
    discard();
    return fail("invalid_download", fmt::format("SHA-256 mismatch: expected {}, got {}", expected_sha, hex));
  }
  // Replaces an existing file of that name in one step, so a reader sees either the old model or
  // the complete new one.
  std::filesystem::rename(part_path, final_path, ec);
  if (ec) {
    discard();
    return fail("internal_error", fmt::format("cannot rename to {}: {}", final_path.string(), ec.message()));
  }
  DZ_INFO(pull_target, "downloaded {} ({} bytes, sha256 {})", final_path.string(), d.bytes, hex);
  return final_path.string();
}

}  // namespace zrd
