#include "src/download/driver.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "shell/plugins/curl_setup.hpp"
#include "src/core/error.hpp"
#include "src/download/app_services.hpp"
#include "src/download/verify.hpp"
#include "src/settings/tls_trust.hpp"

namespace dz::download {
namespace {

using shell::Json;

void ensure_curl() { shell::plugins::init_curl_once(); }

std::optional<std::string> url_scheme(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  char* scheme = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    out = scheme;
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  return out;
}

// One download per target at a time: a second one would write into the same ".part".
class TargetClaim {
 public:
  explicit TargetClaim(fs::path target) : target_(std::move(target)) {
    std::lock_guard lock(mutex());
    claimed_ = active().insert(target_).second;
  }
  ~TargetClaim() {
    if (!claimed_) return;
    std::lock_guard lock(mutex());
    active().erase(target_);
  }
  TargetClaim(const TargetClaim&) = delete;
  TargetClaim& operator=(const TargetClaim&) = delete;
  bool claimed() const { return claimed_; }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<fs::path>& active() {
    static std::set<fs::path> s;
    return s;
  }
  fs::path target_;
  bool claimed_ = false;
};

// Shared by the running download and its "abort_download" listener.
struct CancelState {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  CURLM* multi = nullptr;  // the wake-up handle while the transfer runs

  void cancel() {
    cancelled = true;
    std::lock_guard lock(mutex);
    if (multi) curl_multi_wakeup(multi);
  }
  void attach(CURLM* m) {
    std::lock_guard lock(mutex);
    multi = m;
  }
  void detach() {
    std::lock_guard lock(mutex);
    multi = nullptr;
  }
};

void emit_if_main(shell::App& app, const std::string& event, const Json& payload) {
  // The events are meant for the main window's page; without it they are skipped quietly.
  if (!app.host().has_window(kMainWindow)) return;
  app.emit(event, payload);
}

// The body of the final response, streamed into the part file while hashed.
struct BodySink {
  shell::App* app = nullptr;
  fs::path part;
  bool show_progress = false;
  bool hash = false;
  CancelState* cancel = nullptr;
  CURL* easy = nullptr;

  // Bytes already in the part file from an interrupted attempt: asked for with a Range request,
  // and kept only when the answer is 206.
  uint64_t resume_from = 0;
  bool resumed = false;

  bool hop_started = false;  // the current response has delivered a first chunk
  bool discard = false;      // the current response is a redirect
  bool body_started = false;
  int fd = -1;
  std::optional<uint64_t> total;
  uint64_t count = 0;
  uint64_t last_emitted = 0;
  Sha256 hasher;
  std::optional<Error> error;

  ~BodySink() { close(); }

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  Result<> open() {
    if (resume_from > 0 && !resumed) {
      // A 200 to our Range request: the host sends the whole file, so it starts over.
      count = 0;
      last_emitted = 0;
      hasher = Sha256();
    }
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (resumed ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) return fail(fmt::format("Failed to create file {}", part.string()), errno_error());
    return {};
  }

  Result<> write_all(const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("Error while writing to file {}", part.string()), errno_error());
      data += n;
      size -= static_cast<size_t>(n);
    }
    return {};
  }

  void start_response() {
    hop_started = true;
    long code = 0;
    char* redirect = nullptr;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect);
    discard = code >= 300 && code < 400 && redirect != nullptr;
    if (discard) return;
    body_started = true;
    resumed = resume_from > 0 && code == 206;
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // A stated length of 0 tells nothing: treat it as unknown.
    if (length > 0) total = static_cast<uint64_t>(length) + (resumed ? resume_from : 0);
  }

  size_t on_chunk(const char* data, size_t size) {
    if (cancel->cancelled) return 0;
    if (!hop_started) {
      start_response();
      if (!discard) {
        if (auto r = open(); !r) {
          error = r.error();
          return 0;
        }
      }
    }
    if (discard) return size;
    if (auto r = write_all(data, size); !r) {
      error = r.error();
      return 0;
    }
    if (hash) hasher.update(data, size);
    count += size;
    if (total && count - last_emitted > kProgressStep) {
      const double percent = static_cast<double>(count) / static_cast<double>(*total) * 100.0;
      DZ_TRACE(kLogTarget, "percentage: {}", percent);
      if (show_progress) log_error(set_progress(*app, percent));
      emit_if_main(*app, "download_progress", Json::array({count, *total}));
      last_emitted = count;
    }
    return size;
  }

  static size_t write_callback(char* data, size_t size, size_t nmemb, void* userp) {
    return static_cast<BodySink*>(userp)->on_chunk(data, size * nmemb);
  }
};

enum class Outcome { Completed, Cancelled, Failed };

struct Transfer {
  Outcome outcome = Outcome::Completed;
  std::optional<Error> error;
  // The body stopped part-way: what arrived can be continued by the next attempt.
  bool resumable = false;
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

Transfer failed(Error e) { return Transfer{Outcome::Failed, std::move(e)}; }

// No name resolved, no connection made or nothing answered: the machine is most likely offline.
bool is_connection_failure(CURLcode code) {
  return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT ||
         code == CURLE_OPERATION_TIMEDOUT;
}

// Runs one request to completion, cancellation or failure.
Result<CURLcode> run_request(CURLM* multi, CURL* easy, CancelState& cancel) {
  curl_multi_add_handle(multi, easy);
  int running = 1;
  CURLcode code = CURLE_OK;
  std::optional<Error> error;
  while (!cancel.cancelled) {
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      error = Error(curl_multi_strerror(mc));
      break;
    }
    if (running == 0) break;
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
  }
  curl_multi_remove_handle(multi, easy);
  if (error) return std::unexpected(*error);
  return code;
}

// Feeds the hasher with the bytes a resumed download keeps.
Result<> hash_existing(const fs::path& part, uint64_t size, Sha256& hasher) {
  const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Failed to open {}", part.string()), errno_error());
  std::vector<char> buffer(1 << 20);
  uint64_t left = size;
  while (left > 0) {
    const ssize_t n = ::read(fd, buffer.data(), std::min<uint64_t>(buffer.size(), left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return fail(fmt::format("Failed to read {} while hashing", part.string()),
                  n < 0 ? errno_error() : Error("unexpected end of file"));
    }
    hasher.update(buffer.data(), static_cast<size_t>(n));
    left -= static_cast<uint64_t>(n);
  }
  ::close(fd);
  return {};
}

// The download, fresh or continued from `resume_from` bytes: request, redirects by policy, streamed
// body, length check, flush, verify.
Transfer fetch(shell::App& app, const std::string& url, const fs::path& target, const fs::path& part,
               const DownloadIntegrity& integrity, bool show_progress, CancelState& cancel, uint64_t resume_from) {
  auto client = download_client(app);
  if (!client) return failed(client.error());

  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return failed(Error("Failed to create the HTTP client"));

  BodySink sink;
  sink.app = &app;
  sink.part = part;
  sink.show_progress = show_progress;
  sink.hash = integrity.sha256.has_value();
  sink.cancel = &cancel;
  sink.easy = easy.get();
  if (resume_from > 0) {
    if (sink.hash) {
      if (auto r = hash_existing(part, resume_from, sink.hasher); !r) return failed(r.error());
    }
    sink.resume_from = resume_from;
    sink.count = resume_from;
    sink.last_emitted = resume_from;
    curl_easy_setopt(easy.get(), CURLOPT_RANGE, fmt::format("{}-", resume_from).c_str());
  }

  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 0L);  // redirects go through the policy below
  curl_easy_setopt(easy.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &BodySink::write_callback);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
  shell::plugins::apply_tls_trust(easy.get(), client->extra_ca_bundle ? &*client->extra_ca_bundle : nullptr);

  cancel.attach(multi.get());
  struct Detach {
    CancelState& c;
    ~Detach() { c.detach(); }
  } detach{cancel};

  // What is in the part file stays for the next attempt: a body cut short, or the bytes kept from
  // before when this attempt brought none.
  const auto stopped = [&](Error e) {
    Transfer t = failed(std::move(e));
    t.resumable = sink.body_started ? sink.count > 0 && sink.total && sink.count < *sink.total : resume_from > 0;
    return t;
  };

  std::vector<std::string> chain{url};
  for (;;) {
    const std::string& current = chain.back();
    error_buffer[0] = '\0';
    sink.hop_started = false;
    sink.discard = false;
    curl_easy_setopt(easy.get(), CURLOPT_URL, current.c_str());
    auto rc = run_request(multi.get(), easy.get(), cancel);
    if (cancel.cancelled) return Transfer{Outcome::Cancelled, std::nullopt};
    if (!rc) return stopped(Error(fmt::format("error sending request for url ({})", current), rc.error()));
    if (sink.error) return failed(*sink.error);
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (*rc != CURLE_OK) {
      Error cause(error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(*rc)));
      if (*rc == CURLE_HTTP_RETURNED_ERROR) {
        return stopped(Error(fmt::format("HTTP status {} for url ({})", status, current), std::move(cause)));
      }
      if (sink.body_started) return stopped(Error("Error while downloading file", std::move(cause)));
      // Only the outer message reaches the user: say what to check when no host could be reached.
      if (is_connection_failure(*rc))
        return stopped(Error(
            fmt::format("error sending request for url ({}): no connection, check the internet connection", current),
            std::move(cause)));
      return stopped(Error(fmt::format("error sending request for url ({})", current), std::move(cause)));
    }
    char* redirect = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &redirect);
    if (status >= 300 && status < 400 && redirect != nullptr) {
      std::string next = redirect;
      if (auto policy = https_only_redirects(next, chain); !policy) {
        return failed(Error(fmt::format("error following redirect for url ({})", current), policy.error()));
      }
      chain.push_back(std::move(next));
      continue;
    }
    break;
  }

  if (sink.fd < 0) {
    // An empty body never reached the write callback; the verification reports it.
    sink.start_response();
    if (auto r = sink.open(); !r) return failed(r.error());
  }
  if (sink.total && sink.count != *sink.total) {
    return stopped(Error(fmt::format("Incomplete download: expected {} bytes, received {}", *sink.total, sink.count)));
  }
  if (!sink.total) DZ_WARN(kLogTarget, "no Content-Length for {}, falling back to content verification", url);
  if (::fsync(sink.fd) != 0) {
    return failed(Error(fmt::format("Failed to flush file {} to disk", part.string()), errno_error()));
  }
  sink.close();
  std::optional<std::string> digest;
  if (sink.hash) digest = sink.hasher.finish();
  if (auto r = verify_download(part, target, integrity, digest); !r) return failed(r.error());
  return Transfer{};
}

}  // namespace

Result<> https_only_redirects(const std::string& next_url, const std::vector<std::string>& chain) {
  if (url_scheme(next_url) != std::optional<std::string>("https")) {
    return fail("refusing to follow a redirect to a non-https URL");
  }
  if (chain.size() >= kMaxRedirects + 1) return fail("too many redirects");
  return {};
}

Result<DownloadClient> download_client(shell::App& app) {
  ensure_curl();
  DownloadClient client;
  client.extra_ca_bundle = extra_ca_bundle(app);
  return client;
}

std::string download_display_name(const fs::path& target) {
  const fs::path name = target.filename();
  return name.empty() ? target.string() : name.string();
}

Result<bool> download_file(shell::App& app, const std::string& url, const fs::path& target,
                           const DownloadIntegrity& integrity, bool show_progress, std::optional<fs::perms> mode) {
  const auto publish = [&](const fs::path& part_file) -> Result<> {
    if (mode) {
      std::error_code ec;
      fs::permissions(part_file, *mode, fs::perm_options::replace, ec);
      if (ec) return fail(fmt::format("Failed to set the permissions of {}", part_file.string()), Error(ec.message()));
    }
    return publish_download(part_file, target);
  };
  const fs::path part = part_path_for(target);
  TargetClaim claim(target);
  if (!claim.claimed()) return fail(fmt::format("A download of {} is already running", target.string()));

  // Listen before anything is announced: an abort sent right after "download_started" must count.
  auto cancel = std::make_shared<CancelState>();
  const auto listener = app.listen("abort_download", [&app, cancel, show_progress](const Json&) {
    if (show_progress) log_error(set_progress(app, std::nullopt));
    cancel->cancel();
  });
  // The program's end stops it as an abort does.
  const auto at_exit = app.on_shutdown([cancel] { cancel->cancel(); });
  struct Unlisten {
    shell::App& app;
    shell::App::ListenerId id;
    shell::App::ListenerId exit_hook;
    ~Unlisten() {
      app.unlisten(id);
      app.remove_shutdown_hook(exit_hook);
    }
  } unlisten_at_end{app, listener, at_exit};

  const std::string filename = download_display_name(target);
  emit_if_main(app, "download_started", Json{{"filename", filename}, {"total", 0}});

  std::error_code ec;
  uint64_t resume_from = 0;
  if (fs::symlink_status(part, ec).type() == fs::file_type::regular && !ec) {
    // Only a digest proves a leftover whole: a killed run leaves a truncated file behind.
    Result<> leftover =
        integrity.sha256 ? verify_download(part, target, integrity) : Result<>(fail("no SHA-256 to check it against"));
    if (leftover) {
      DZ_INFO(kLogTarget, "publishing the leftover download of {}", target.string());
      if (auto r = publish(part); !r) return std::unexpected(r.error());
      return false;
    }
    // A shorter one is continued where the last attempt (this host or a mirror) stopped; the
    // digest checks the whole at the end.
    const uint64_t have = fs::file_size(part, ec);
    if (!ec && integrity.sha256 && integrity.size && have > 0 && have < *integrity.size) {
      DZ_INFO(kLogTarget, "continuing the download of {} at {} bytes", target.string(), have);
      resume_from = have;
    } else {
      DZ_WARN(kLogTarget, "discarding the leftover download of {}: {}", target.string(), leftover.error().message());
      if (auto r = discard_download(part); !r) return std::unexpected(r.error());
    }
  } else if (fs::symlink_status(part, ec).type() != fs::file_type::not_found && !ec) {
    if (auto r = discard_download(part); !r) return std::unexpected(r.error());
  }

  Transfer t = fetch(app, url, target, part, integrity, show_progress, *cancel, resume_from);
  if (show_progress) log_error(set_progress(app, std::nullopt));
  bool publish_failed = false;
  if (t.outcome == Outcome::Completed) {
    // "completed" is announced only once the file is in place.
    if (auto r = publish(part); !r) {
      t = failed(r.error());
      publish_failed = true;  // the part and backup stay as the publish left them
    }
  }
  const char* outcome = t.outcome == Outcome::Failed      ? "failed"
                        : t.outcome == Outcome::Cancelled ? "cancelled"
                                                          : "completed";
  emit_if_main(app, "download_finished", Json{{"filename", filename}, {"outcome", outcome}});
  // A body cut short stays for the next attempt when a digest can prove the joined whole; the
  // start-up clean-up removes one that no attempt continued.
  const bool keep_part = t.outcome == Outcome::Failed && t.resumable && integrity.sha256 && integrity.size;
  if (t.outcome != Outcome::Completed && !publish_failed && !keep_part) log_error(discard_download(part));
  if (t.outcome == Outcome::Failed) return std::unexpected(*t.error);
  return t.outcome == Outcome::Cancelled;
}

}  // namespace dz::download
