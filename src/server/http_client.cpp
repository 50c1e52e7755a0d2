/*
 * Sends requests to the server with libcurl: small JSON posts and gets run to completion in one
 * blocking call, while a multipart upload returns once its headers are in and lets the caller pull
 * the body. All of them share the same settings and the client's optional abort flag, which curl's
 * progress callback polls. For the streaming answer, nothing moves unless `pump` is called; curl's
 * callbacks then fill `buffer_`, `status_` and the progress time on the calling thread. Failures
 * before an answer become a `SendError`, whereas an HTTP error status is returned as an ordinary
 * response.
 */
#include "src/server/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

namespace dz::server {
namespace {

constexpr long kConnectTimeoutSec = 10;
constexpr long kKeepAliveSec = 15;
constexpr long kIdleCloseSec = 15;

// Called by curl at least once a second while a transfer runs; non-zero ends it.
int check_abort(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* aborted = static_cast<const std::atomic<bool>*>(flag);
  return aborted != nullptr && aborted->load() ? 1 : 0;
}

// curl keeps the pointers to `errbuf` and the flag, so both have to outlive the transfer.
void apply_client_settings(CURL* easy, char* errbuf, const std::atomic<bool>* aborted) {
  if (aborted != nullptr) {
    // Progress callbacks are off by default, and without this `check_abort` would not be called.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &check_abort);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(aborted));
  }
  // Keeps curl from using signals for timeouts, which would be a hazard in a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy turns off configured and environment proxies alike.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSec);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSec);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleCloseSec);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Callers may pass an uninitialised buffer and curl need not fill it, yet `send_error` tests its
  // first byte.
  errbuf[0] = '\0';
}

// curl uses one timeout code for connecting and for the whole request, so a `get` that connects
// but runs out of time is also reported as `Connect`.
SendError send_error(CURLcode code, const char* errbuf, const std::string& url) {
  SendFailure kind = SendFailure::Other;
  if (code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT) kind = SendFailure::Connect;
  if (code == CURLE_SEND_ERROR) kind = SendFailure::Send;
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  return {kind, Error(fmt::format("error sending request for url ({}): {}", url, detail))};
}

// Returning any count other than the one received would make curl fail the transfer.
size_t append_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// curl does not copy the list, so it has to live until the transfer is over.
struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  void add(const char* h) { list = curl_slist_append(list, h); }
};

// The multipart answer, driven through the multi interface so the caller pulls chunks as they come.
class CurlStreamingResponse final : public StreamingResponse {
 public:
  // Prepares the transfer without sending anything; the first `pump` starts it. curl is given
  // `this` for its callbacks, so the object must stay at one address. The descriptor is borrowed:
  // it is read from its current position and not closed here.
  CurlStreamingResponse(std::string url, const MultipartUpload& form, std::shared_ptr<std::atomic<bool>> aborted)
      : url_(std::move(url)), fd_(form.fd), aborted_(std::move(aborted)) {
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    apply_client_settings(easy_, errbuf_, aborted_.get());
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlStreamingResponse::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlStreamingResponse::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    // Without this curl waits for "100 Continue" before large bodies.
    headers_.add("Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_.list);
    mime_ = curl_mime_init(easy_);
    curl_mimepart* file = curl_mime_addpart(mime_);
    curl_mime_name(file, "file");
    curl_mime_filename(file, form.file_name.c_str());
    curl_mime_type(file, "application/octet-stream");
    // The size is declared up front and the bytes are read on demand, so the file is not loaded
    // into memory. No seek callback is given, so curl cannot rewind the part to send it again.
    curl_mime_data_cb(file, static_cast<curl_off_t>(form.size), &CurlStreamingResponse::on_read, nullptr, nullptr,
                      this);
    for (const auto& f : form.fields) {
      curl_mimepart* p = curl_mime_addpart(mime_);
      curl_mime_name(p, f.name.c_str());
      // curl copies these values, so the form's fields need not outlive the constructor.
      curl_mime_data(p, f.value.data(), f.value.size());
    }
    curl_easy_setopt(easy_, CURLOPT_MIMEPOST, mime_);
    curl_multi_add_handle(multi_, easy_);
  }

  ~CurlStreamingResponse() override {
    // The order matters: the easy handle leaves the multi handle before it is cleaned up, and the
    // form is freed only after the handle that uses it. `headers_` goes last, as a member.
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_mime_free(mime_);
    curl_multi_cleanup(multi_);
  }

  // Runs the transfer until the final status line and headers are in, or it ends without them.
  std::optional<SendError> wait_for_headers(const StreamWatch* watch) {
    // The stall time counts from here and not from construction.
    last_progress_ = Clock::now();
    while (!headers_done_ && !finished_) {
      if (!watch) {
        pump(kIdleWait);
        continue;
      }
      if (watch->interrupted && watch->interrupted()) {
        return SendError{SendFailure::Interrupted, Error("the request was abandoned")};
      }
      // The wait is at most one tick, so both the interruption and the stall are checked again
      // soon. Uploaded bytes, header lines and body bytes all move `last_progress_` forward.
      pump(watch->tick);
      if (watch->stall_timeout.count() > 0 && Clock::now() - last_progress_ >= watch->stall_timeout) {
        return SendError{SendFailure::Stalled, Error(stall_message(watch->stall_timeout))};
      }
    }
    // Checked before the result, because headers and the end of the transfer can arrive in the
    // same `pump`. A failure after the headers is then reported by `take_chunk`.
    if (headers_done_) return std::nullopt;
    if (result_ == CURLE_OK) return SendError{SendFailure::Other, Error("connection closed before a response")};
    return send_error(result_, errbuf_, url_);
  }

  long status() const override { return status_; }

  dz::Result<std::optional<std::string>> read_chunk() override {
    while (buffer_.empty() && !finished_) pump(kIdleWait);
    return take_chunk();
  }

  dz::Result<std::optional<std::string>> read_chunk_within(std::chrono::milliseconds wait) override {
    // A fixed deadline keeps wake-ups that bring no body bytes from stretching the wait. If 50 ms
    // were asked for and a poll returns after 20, the next one gets at most 30.
    const auto deadline = Clock::now() + wait;
    while (buffer_.empty() && !finished_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The remainder is cut to whole milliseconds, so less than 1 ms left counts as expired and
      // gives the empty chunk.
      if (left.count() <= 0) return std::optional<std::string>(std::string());
      pump(left);
    }
    return take_chunk();
  }

  // Expects buffered bytes or a finished transfer, which both readers ensure. Bytes come before
  // the result, so data received ahead of a failure is still delivered and the error follows on
  // the next call.
  dz::Result<std::optional<std::string>> take_chunk() {
    if (!buffer_.empty()) {
      std::string out = std::move(buffer_);
      buffer_.clear();
      return std::optional<std::string>(std::move(out));
    }
    if (result_ != CURLE_OK) {
      return fail(
          fmt::format("error decoding response body: {}", errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(result_)));
    }
    return std::optional<std::string>();
  }

  // A failure midway discards what was gathered, so the caller gets the whole body or no value.
  std::optional<std::string> read_all() override {
    std::string all;
    for (;;) {
      auto c = read_chunk();
      if (!c) return std::nullopt;
      if (!*c) return all;
      all += **c;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kIdleWait{1000};

  // Does the work that is ready, records whether the transfer ended, and sleeps only if there is
  // neither body data nor an end. What wakes the poll is handled by the next call, so callers loop
  // on their own condition.
  void pump(std::chrono::milliseconds wait) {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
        finished_ = true;
        result_ = m->data.result;
      }
    }
    // Nothing new yet: sleep until the socket has something (or the wait is over).
    if (!finished_ && buffer_.empty()) curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<CurlStreamingResponse*>(user);
    self->buffer_.append(data, size * n);
    self->last_progress_ = Clock::now();
    return size * n;
  }
  // curl passes one header line per call, and a blank line closes a header block. An interim
  // answer such as 100 closes a block too, so only a code of 200 or more counts as the final one.
  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<CurlStreamingResponse*>(user);
    self->last_progress_ = Clock::now();
    std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        self->status_ = code;
        self->headers_done_ = true;
      }
    }
    return size * n;
  }
  static size_t on_read(char* buf, size_t size, size_t n, void* user) {
    auto* self = static_cast<CurlStreamingResponse*>(user);
    const ssize_t got = ::read(self->fd_, buf, size * n);
    // A negative count cannot be returned as size_t, so a read error aborts the transfer. A count
    // of 0 passes through and tells curl that the file has ended.
    if (got < 0) return CURL_READFUNC_ABORT;
    // Bytes taken by the connection count as progress: an upload into a hung server stops here.
    self->last_progress_ = Clock::now();
    return static_cast<size_t>(got);
  }

  std::string url_;
  int fd_;
  std::shared_ptr<std::atomic<bool>> aborted_;  // read by curl's callback while the transfer runs
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_mime* mime_ = nullptr;
  CurlList headers_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  // Body bytes received but not yet handed to the caller.
  std::string buffer_;
  bool headers_done_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  // Stays 0 until the final header block is complete.
  long status_ = 0;
  Clock::time_point last_progress_{};
};

}  // namespace

// Global initialisation runs once per process and its result is kept, so if it failed, each later
// call fails as well. A null flag is allowed and means that requests cannot be aborted through it.
Result<std::shared_ptr<HttpClient>> HttpClient::create(std::shared_ptr<std::atomic<bool>> aborted) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_ALL); });
  if (init != CURLE_OK) return fail(curl_easy_strerror(init));
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return fail("curl_easy_init failed");
  curl_easy_cleanup(probe);
  std::shared_ptr<HttpClient> client(new HttpClient());
  client->aborted_ = std::move(aborted);
  return client;
}

std::expected<HttpResponse, SendError> HttpClient::post_json(const std::string& url, const Json& body) const {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return std::unexpected(SendError{SendFailure::Other, Error("curl_easy_init failed")});
  char errbuf[CURL_ERROR_SIZE];
  apply_client_settings(easy, errbuf, aborted_.get());
  // curl keeps only a pointer to the post data, so the string has to live until the transfer has
  // been performed.
  const std::string payload = body.dump();
  CurlList headers;
  headers.add("Content-Type: application/json");
  headers.add("Expect:");
  HttpResponse out;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out.body);
  const CURLcode rc = curl_easy_perform(easy);
  if (rc != CURLE_OK) {
    // If a status had already arrived, the transport error is dropped in favour of it. An answer
    // of 500 whose body is cut off returns status 500 with an empty body, while a refused
    // connection leaves the code at 0 and returns the error.
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    auto err = send_error(rc, errbuf, url);
    curl_easy_cleanup(easy);
    if (code == 0) return std::unexpected(std::move(err));
    out.status = code;
    out.body.clear();  // the body could not be read whole
    return out;
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(easy);
  return out;
}

// Unlike `post_json`, a failed transfer is an error even when a status was received. The timeout
// covers the whole request including the connection, and curl takes 0 as no limit.
std::expected<HttpResponse, SendError> HttpClient::get(const std::string& url,
                                                       std::chrono::milliseconds timeout) const {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return std::unexpected(SendError{SendFailure::Other, Error("curl_easy_init failed")});
  char errbuf[CURL_ERROR_SIZE];
  apply_client_settings(easy, errbuf, aborted_.get());
  HttpResponse out;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out.body);
  const CURLcode rc = curl_easy_perform(easy);
  if (rc != CURLE_OK) {
    auto err = send_error(rc, errbuf, url);
    curl_easy_cleanup(easy);
    return std::unexpected(std::move(err));
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(easy);
  return out;
}

// Returns as soon as the final headers are in, whatever the status. The watch covers only that
// wait and is not kept for reading the body. The form's descriptor has to stay open while curl may
// still be uploading from it.
std::expected<std::unique_ptr<StreamingResponse>, SendError> HttpClient::post_multipart(
    const std::string& url, const MultipartUpload& form, const StreamWatch* watch) const {
  auto resp = std::make_unique<CurlStreamingResponse>(url, form, aborted_);
  // On failure the response object is destroyed here, which drops the unfinished transfer.
  if (auto err = resp->wait_for_headers(watch)) return std::unexpected(std::move(*err));
  return std::unique_ptr<StreamingResponse>(std::move(resp));
}

}  // namespace dz::server
