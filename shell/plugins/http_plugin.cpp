// "plugin:http|...": the page's HTTP requests, made here with libcurl. One named thread owns a
// curl multi handle and every request's state; the commands only post work to it, so no lock
// guards a request and the answers leave in the order the bytes arrived.
#include <curl/curl.h>
#include <fmt/format.h>
#include <pthread.h>

#include <deque>
#include <expected>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/log.hpp"
#include "platform/text/utf8.hpp"
#include "shell/plugins/curl_setup.hpp"
#include "shell/plugins/plugins.hpp"

namespace dz::shell::plugins {

// ---- UTF-8 of a byte stream ----

namespace {

// The length of the character that `lead` starts, or 0 for a byte that cannot start one.
size_t sequence_length(unsigned char lead) {
  // Plain ASCII, a character by itself.
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. The last range
  // ends at F4 because higher leads would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// How many bytes at the end of `bytes` are the start of a character that the next piece may
// complete. Only the last three bytes can be one.
size_t incomplete_tail(std::string_view bytes) {
  const size_t n = bytes.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t need = sequence_length(c);
    // The last character is complete, or its lead byte is invalid (a need of 0). Waiting would
    // help neither: E2 82 AC has need 3 at back 3, so nothing is held.
    if (need <= back) return 0;
    // The held bytes must be a valid prefix, or repairing them now gives the same text.
    const std::string_view head = bytes.substr(n - back);
    // Fills the character up with continuation bytes to see whether it can still become valid. For
    // E2 82 the probe is E2 82 80, which is valid, so two bytes are held.
    std::string probe(head);
    for (size_t i = back; i < need; ++i) probe.push_back('\x80');
    // 0x80 completes E0/ED/F0/F4 prefixes wrongly; try the smallest continuation each allows.
    if (!text::is_valid_utf8(probe)) {
      for (char fill : {'\xA0', '\x90', '\x8F', '\xBF'}) {
        probe = std::string(head);
        // Only the second byte has a narrower range, so only that one takes the special fill. A
        // lone E0 fails as E0 80 80 but passes as E0 A0 80 and is held.
        for (size_t i = back; i < need; ++i) probe.push_back(i == 1 ? fill : '\x80');
        if (text::is_valid_utf8(probe)) return back;
      }
      // No continuation makes this valid, as with E0 80, whose second byte is already wrong. It is
      // released for repair now instead of being held.
      return 0;
    }
    return back;
  }
  // The input is empty, or its last bytes are continuation bytes with no lead among the three, as
  // at the end of a complete four-byte character.
  return 0;
}

}  // namespace

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  // Bytes held from the last call go in front of the new ones. After "caf" and C3 the first call
  // returns "caf"; A9 in the next call completes the pair and returns "é".
  pending_.append(bytes);
  const size_t keep = incomplete_tail(pending_);
  std::string out = text::repair_utf8(std::string_view(pending_).substr(0, pending_.size() - keep));
  pending_.erase(0, pending_.size() - keep);
  return out;
}

std::string Utf8StreamDecoder::finish() {
  // The stream is over, so a held start of a character can no longer be completed and is repaired
  // as it stands.
  std::string out = text::repair_utf8(pending_);
  pending_.clear();
  return out;
}

// ---- The request thread ----

namespace {

constexpr const char* kHttpPluginTarget = "dividavido_zavozaduzo::plugins::http";
// Tested before a piece is added, so the text can exceed this by the size of one piece.
constexpr size_t kMaxBuffered = 4u << 20;  // body text held for a slow reader before the transfer pauses
constexpr long kMaxRedirects = 10;
constexpr const char* kShuttingDown = "the application is shutting down";

using Clock = std::chrono::steady_clock;

// The characters HTTP allows in a token. Space, colon, control characters and bytes above ASCII
// are not among them.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  // Method and header names need at least one character.
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

// A header value may not end the line early: that would let the page write further headers.
bool is_header_value(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos; }

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends are cut at the back only, since libcurl hands over header lines with their CR LF.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// One request from fetch until its end has been told. libcurl keeps its address for the callbacks,
// so the object must stay in place while `easy` exists; the map holds it by pointer for that
// reason.
struct Request {
  uint64_t id = 0;
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<fs::path> extra_ca;

  CURL* easy = nullptr;
  // libcurl uses this list without copying it, so it is freed only after the easy handle.
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // True while the easy handle is in the multi handle; detach relies on it to know whether to
  // remove it there.
  bool running = false;
  // The transfer is held because the page reads too slowly. The silence limit does not apply
  // meanwhile.
  bool paused = false;
  Clock::time_point last_activity;
  curl_off_t uploaded = 0;

  // The waiting calls. Each is reset as soon as it is answered, so a set pointer means that the
  // page still waits.
  InvocationPtr send_call;
  InvocationPtr read_call;

  // The response: the head of the latest header block, then the body.
  long status = 0;
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> response_headers;
  // Keeps the head from being answered twice, since several places may try.
  bool head_answered = false;
  Utf8StreamDecoder decoder;
  std::string text;  // decoded body text not yet read
  bool body_done = false;
  std::optional<std::string> error;
  bool end_seen = false;  // the page was told of the end or the failure
};

// Runs all transfers on one thread. Other threads only queue tasks with post, and the mutex guards
// just the queue, the stop flag and the thread's start. Requests belong to the request thread
// until stop has joined it.
class HttpEngine {
 public:
  explicit HttpEngine(HttpOptions options) : options_(std::move(options)) {
    init_curl_once();
    multi_ = curl_multi_init();
  }
  ~HttpEngine() { stop(); }
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  const HttpOptions& options() const { return options_; }

  // Runs `fn` on the request thread (started on first use).
  // False once the program is ending.
  bool post(std::function<void()> fn) {
    {
      // The stop flag and the thread's start share this lock, so no thread can be started once
      // stop has set the flag.
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      tasks_.push_back(std::move(fn));
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    // Breaks the wait in curl_multi_poll, so the task does not have to sit out the rest of the 200
    // milliseconds.
    curl_multi_wakeup(multi_);
    return true;
  }

  // Atomic because fetch takes the id before its work reaches the request thread. Ids start at 1
  // and are not used again.
  uint64_t next_id() { return next_id_.fetch_add(1); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      // Never cleared again: from here on post refuses work. A second stop, from the destructor
      // after the shutdown hook, finds nothing left to do.
      stopping_ = true;
    }
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
    // After the join no other thread touches the requests, so the loop below may answer them from
    // here.
    if (thread_.joinable()) thread_.join();
    for (auto& [id, r] : requests_) finish(*r, kShuttingDown);
    requests_.clear();
    // The multi handle goes last, after its easy handles have been removed.
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  // ---- Called on the request thread only ----

  void add(std::shared_ptr<Request> r) { requests_[r->id] = std::move(r); }

  // The pointer is good only until the request is retired or cancelled, so a task looks it up anew
  // instead of keeping it.
  Request* find(uint64_t id) {
    auto it = requests_.find(id);
    return it == requests_.end() ? nullptr : it->second.get();
  }

  void send(Request& r, InvocationPtr call) {
    if (r.running || r.send_call) {
      call->reject(Json("the request was sent already"));
      return;
    }
    // Stored before the start, so that fail can reject it if the start goes wrong.
    r.send_call = std::move(call);
    if (auto started = start(r); !started) fail(r, started.error());
    // May destroy the request, so `r` must not be used after this.
    retire(r);
  }

  void read(Request& r, InvocationPtr call) {
    if (r.read_call) {
      call->reject(Json("a read of this body is already waiting"));
      return;
    }
    // Answered at once if text, an error or the end is already there. Otherwise it waits for
    // on_body or collect_finished to deliver.
    r.read_call = std::move(call);
    deliver(r);
    retire(r);
  }

  // Ends the request at any stage; waiting calls learn that it was cancelled.
  void cancel(uint64_t id) {
    auto it = requests_.find(id);
    // An unknown id is no error: the request may have ended just before the page cancelled it.
    if (it == requests_.end()) return;
    finish(*it->second, "Request cancelled");
    requests_.erase(it);
  }

  // Ends the reading of a body: a waiting read sees its end.
  void cancel_body(uint64_t id) {
    auto it = requests_.find(id);
    if (it == requests_.end()) return;
    Request& r = *it->second;
    detach(r);
    if (r.send_call) r.send_call->reject(Json("Request cancelled"));
    // Resolved, not rejected as in cancel: the page gave up the body itself and sees an ordinary
    // end.
    if (r.read_call) r.read_call->resolve(Json{{"chunk", ""}, {"done", true}});
    r.send_call.reset();
    r.read_call.reset();
    requests_.erase(it);
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "dz-http");
    for (;;) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        // The queue is swapped out and run without the lock, so a task may post further work and
        // other threads are not held up by it.
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t();
      int running = 0;
      // The header, body and progress callbacks run inside this call, on this thread, which is why
      // they can change a request without a lock.
      curl_multi_perform(multi_, &running);
      collect_finished();
      check_silence();
      // Returns early on network traffic or a wakeup. The limit of 200 milliseconds makes
      // check_silence run regularly even when nothing arrives.
      curl_multi_poll(multi_, nullptr, 0, 200, nullptr);
    }
    // Ends the transfers on the thread that ran them. The waiting calls are kept for stop, which
    // rejects them after the join.
    for (auto& [id, r] : requests_) detach(*r);
  }

  // Sets up the easy handle and gives it to the multi handle. On failure it leaves what it has
  // built in the request, and fail frees it through detach.
  std::expected<void, std::string> start(Request& r) {
    r.easy = curl_easy_init();
    if (r.easy == nullptr) return std::unexpected(std::string("failed to create the HTTP client"));
    CURL* e = r.easy;
    // How collect_finished gets from a finished easy handle back to its request.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &r);
    // libcurl must not use signals for its timeouts in a program with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r.error_buffer);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects get the same limit, so a server cannot lead the request to another protocol.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpEngine::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpEngine::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
    // Progress is off by default in libcurl; without this on_progress would not be called, and a
    // long upload would look silent.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpEngine::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &r);
    apply_tls_trust(e, r.extra_ca ? &*r.extra_ca : nullptr);

    if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      // Setting the body below makes libcurl send a POST, so other methods need their name put
      // over it. A DELETE without a body only gets its name.
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      // A POST without a body still sends one of length 0.
      if (r.body || r.method == "POST") {
        const std::string& body = r.body ? *r.body : std::string();
        // The size must be set before the copy: libcurl then copies that many bytes, where it
        // would otherwise stop at the first zero byte.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
      }
    }

    // The page's headers in its order. libcurl drops a header written "Name:"; "Name;" sends it
    // with an empty value.
    for (const auto& [name, value] : r.headers) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      r.header_list = curl_slist_append(r.header_list, line.c_str());
    }
    r.header_list = curl_slist_append(r.header_list, "Expect:");  // no 100-continue round trip for large bodies
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, r.header_list);

    // Set before the transfer is added, so the silence limit counts from now and not from the
    // clock's zero.
    r.last_activity = Clock::now();
    if (curl_multi_add_handle(multi_, e) != CURLM_OK)
      return std::unexpected(std::string("failed to start the request"));
    // Only now, so that a failed add is not followed by a removal from the multi handle.
    r.running = true;
    return {};
  }

  static size_t on_header(char* data, size_t size, size_t nmemb, void* userp) {
    auto& r = *static_cast<Request*>(userp);
    // libcurl passes one complete header line per call, without a terminating zero. Returning any
    // other size than this would abort the transfer.
    const std::string_view line(data, size * nmemb);
    r.last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
      // A new header block: an interim answer or a redirect came before it.
      r.response_headers.clear();
      // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the text from 13 on, "Not
      // Found", is the reason. Without a second space it stays empty.
      const size_t sp = line.find(' ');
      const size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
      r.status_text = sp2 == std::string_view::npos ? std::string() : trim(line.substr(sp2 + 1));
      curl_easy_getinfo(r.easy, CURLINFO_RESPONSE_CODE, &r.status);
      return line.size();
    }
    if (line == "\r\n" || line == "\n") {
      curl_easy_getinfo(r.easy, CURLINFO_RESPONSE_CODE, &r.status);
      // The blank line ends the block, so the page gets the head before the body arrives. A
      // redirect to a 200 has two blocks, and only the second is answered.
      if (is_final(r)) answer_head(r);
      return line.size();
    }
    if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      // Split at the first colon, so a value with further colons, such as an address with a port,
      // stays whole.
      r.response_headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return line.size();
  }

  // Interim answers and the redirects that libcurl follows have another header block after them.
  static bool is_final(const Request& r) {
    // 100 and 103, for example, announce that the real answer is still to come.
    if (r.status >= 100 && r.status < 200) return false;
    const bool redirect = r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308;
    if (!redirect) return true;
    // A redirect without a target cannot be followed, so it is the final answer and goes to the
    // page as it is.
    for (const auto& [name, value] : r.response_headers)
      if (curl_strequal(name.c_str(), "location") && !value.empty()) return false;
    return true;
  }

  static void answer_head(Request& r) {
    if (r.head_answered) return;
    r.head_answered = true;
    if (!r.send_call) return;
    char* effective = nullptr;
    // After redirects this is the last address, not the one the page asked for.
    curl_easy_getinfo(r.easy, CURLINFO_EFFECTIVE_URL, &effective);
    Json headers = Json::array();
    for (const auto& [name, value] : r.response_headers)
      headers.push_back(Json::array({text::repair_utf8(name), text::repair_utf8(value)}));
    std::string reason = text::repair_utf8(r.status_text);
    // The server may leave the reason out, so the usual text for the status fills the gap.
    if (reason.empty()) reason = standard_reason(r.status);
    r.send_call->resolve(Json{{"rid", r.id},
                              {"status", r.status},
                              {"statusText", reason},
                              {"url", effective != nullptr ? std::string(effective) : r.url},
                              {"headers", std::move(headers)}});
    r.send_call.reset();
  }

  static size_t on_body(char* data, size_t size, size_t nmemb, void* userp) {
    auto& r = *static_cast<Request*>(userp);
    const size_t n = size * nmemb;
    r.last_activity = Clock::now();
    // The reader lags far behind: hold the transfer (libcurl hands these bytes again later).
    if (r.text.size() >= kMaxBuffered && !r.read_call) {
      r.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!r.head_answered) answer_head(r);
    // May add nothing when the piece holds only part of a character; a waiting read then goes on
    // waiting.
    r.text += r.decoder.feed(std::string_view(data, n));
    deliver(r);
    return n;
  }

  static int on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto& r = *static_cast<Request*>(userp);
    // A large request body going out counts as the connection being alive.
    if (ulnow != r.uploaded) {
      r.uploaded = ulnow;
      r.last_activity = Clock::now();
    }
    return 0;
  }

  // Answers a waiting read with what has arrived, or the end, or the failure.
  static void deliver(Request& r) {
    if (!r.read_call) return;
    // Text comes before an error or the end, so the page gets everything that arrived before it
    // learns of a failure.
    if (!r.text.empty()) {
      r.read_call->resolve(Json{{"chunk", std::move(r.text)}, {"done", false}});
      // A moved-from string has no certain content, so it is emptied explicitly.
      r.text.clear();
      r.read_call.reset();
      return;
    }
    if (r.error) {
      r.read_call->reject(Json(*r.error));
      r.read_call.reset();
      // The page now knows, so retire may drop the request. It is not dropped here because on_body
      // also calls this, from inside libcurl.
      r.end_seen = true;
      return;
    }
    if (r.body_done) {
      r.read_call->resolve(Json{{"chunk", ""}, {"done", true}});
      r.read_call.reset();
      r.end_seen = true;
    }
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* p = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
      auto* r = reinterpret_cast<Request*>(p);
      if (r == nullptr) continue;
      // Copied now because the message is no longer valid once detach has removed the handle.
      const CURLcode code = msg->data.result;
      if (code == CURLE_OK) {
        curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &r->status);
        // Does nothing if on_header has answered already.
        answer_head(*r);
        // Releases a character that was cut off at the end, before the body is marked as done.
        r->text += r->decoder.finish();
        r->body_done = true;
        // The connection side is freed now, while the text stays until the page has read it.
        detach(*r);
        deliver(*r);
      } else {
        fail(*r, failure_text(*r, code));
      }
      retire(*r);
    }
    // Resume the transfers whose reader caught up.
    for (auto& [id, r] : requests_) {
      if (r->paused && r->text.size() < kMaxBuffered) {
        // Cleared before the transfer goes on, because curl_easy_pause may call on_body at once
        // and that may pause it again.
        r->paused = false;
        // The time spent paused must not count as silence, as check_silence runs right after this.
        r->last_activity = Clock::now();
        curl_easy_pause(r->easy, CURLPAUSE_CONT);
      }
    }
  }

  void check_silence() {
    const auto now = Clock::now();
    std::vector<Request*> silent;
    for (auto& [id, r] : requests_) {
      // Collected first, because retire erases from the map and would break this loop. Paused
      // transfers are left out: they are quiet because of the reader, not the server.
      if (r->running && !r->paused && now - r->last_activity > options_.silence_limit) silent.push_back(r.get());
    }
    for (Request* r : silent) {
      const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(options_.silence_limit).count();
      fail(*r, fmt::format("error sending request for url ({}): the server sent nothing for {:g} seconds", r->url,
                           seconds));
      retire(*r);
    }
  }

  // A finished request stays until the page has learnt of its end.
  void retire(Request& r) {
    // A failure after the head stays stored this way until the next read reports it. Erasing
    // destroys `r`, so callers use it no more.
    if (r.end_seen && !r.send_call && !r.read_call) requests_.erase(r.id);
  }

  static std::string failure_text(const Request& r, CURLcode code) {
    // The error buffer has the details of this transfer; libcurl's general text for the code is
    // used when it is empty.
    const std::string detail = r.error_buffer[0] != '\0' ? std::string(r.error_buffer) : curl_easy_strerror(code);
    std::string what;
    switch (code) {
      case CURLE_COULDNT_CONNECT:
        what = "the connection was refused or the server cannot be reached";
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        what = "the host name could not be resolved, check the address and the internet connection";
        break;
      case CURLE_PEER_FAILED_VERIFICATION:
        what = "the server's certificate is not trusted";
        break;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
        what = "the secure connection could not be made";
        break;
      case CURLE_TOO_MANY_REDIRECTS:
        what = "too many redirects";
        break;
      case CURLE_UNSUPPORTED_PROTOCOL:
        what = "only http and https addresses can be reached";
        break;
      default:
        // Once the head has gone out the page already holds a response, so the message speaks of
        // that and not of the request.
        what = r.head_answered ? "the response was cut off" : "the request failed";
    }
    return fmt::format("error sending request for url ({}): {} ({})", r.url, what, detail);
  }

  void fail(Request& r, std::string message) {
    detach(r);
    r.error = text::repair_utf8(message);
    DZ_DEBUG(kHttpPluginTarget, "request {} failed: {}", r.id, *r.error);
    // A rejected send tells the page of the end, and no read is needed. Otherwise the stored error
    // waits for a read.
    if (r.send_call) {
      r.send_call->reject(Json(*r.error));
      r.send_call.reset();
      r.end_seen = true;
    }
    deliver(r);
  }

  void finish(Request& r, const std::string& why) {
    detach(r);
    // Unlike fail, this stores no error for a later read: its callers erase the request right
    // afterwards.
    if (r.send_call) r.send_call->reject(Json(why));
    if (r.read_call) r.read_call->reject(Json(why));
    r.send_call.reset();
    r.read_call.reset();
  }

  void detach(Request& r) {
    if (r.easy != nullptr) {
      // The handle leaves the multi handle before it is cleaned up, as libcurl requires. A second
      // detach finds null pointers and does nothing.
      if (r.running && multi_ != nullptr) curl_multi_remove_handle(multi_, r.easy);
      curl_easy_cleanup(r.easy);
      r.easy = nullptr;
    }
    if (r.header_list != nullptr) curl_slist_free_all(r.header_list);
    r.header_list = nullptr;
    r.running = false;
    r.paused = false;
  }

  HttpOptions options_;
  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
  std::atomic<uint64_t> next_id_{1};
  std::map<uint64_t, std::shared_ptr<Request>> requests_;  // the request thread's alone
};

std::optional<uint64_t> rid_arg(const InvocationPtr& call) {
  const Json& a = call->args();
  auto it = a.is_object() ? a.find("rid") : a.end();
  // Negative numbers, fractions and text are refused as well. The call is rejected here, so
  // callers only have to return.
  if (it == a.end() || !it->is_number_unsigned()) {
    call->reject(Json("missing required key rid"));
    return std::nullopt;
  }
  return it->get<uint64_t>();
}

// The scope of the call: the grants' URL values with the plugin's global ones; no tables, no check.
bool in_scope(const InvocationPtr& call, const std::string& url) {
  const CallScope* scope = call->scope();
  if (scope == nullptr) return true;
  // A copy, so that adding the global values does not change the scope of the call.
  ScopeValues merged = scope->command;
  merged.allow.insert(merged.allow.end(), scope->global.allow.begin(), scope->global.allow.end());
  merged.deny.insert(merged.deny.end(), scope->global.deny.begin(), scope->global.deny.end());
  return url_scope_allows(merged, url);
}

// Parses the page's request; rejects the call with the reason when it is malformed.
std::shared_ptr<Request> parse_request(const InvocationPtr& call) {
  const Json& a = call->args();
  // Rejects the call and returns null, which callers take as "already answered".
  auto reject = [&](const std::string& why) {
    call->reject(Json(why));
    return nullptr;
  };
  if (!a.is_object()) return reject("invalid arguments: expected an object");
  auto r = std::make_shared<Request>();
  if (!a.contains("url") || !a["url"].is_string()) return reject("missing required key url");
  r->url = a["url"].get<std::string>();
  r->method = a.contains("method") && a["method"].is_string() ? a["method"].get<std::string>() : "GET";
  // The cast matters: toupper is undefined for the negative values a plain char can have. "patch"
  // becomes "PATCH" before the method is checked.
  for (char& c : r->method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!is_token(r->method)) return reject("invalid method " + r->method);

  CURLU* u = curl_url();
  // Parsed by the library that will make the request. With no flags set, an address without a
  // scheme is an error and not a guess.
  const CURLUcode parsed = curl_url_set(u, CURLUPART_URL, r->url.c_str(), 0);
  char* scheme = nullptr;
  if (parsed == CURLUE_OK) curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  // Copied before curl_free releases the original; it stays empty if parsing failed.
  const std::string scheme_text = scheme != nullptr ? scheme : "";
  curl_free(scheme);
  curl_url_cleanup(u);
  if (parsed != CURLUE_OK) return reject(fmt::format("invalid url {}: {}", r->url, curl_url_strerror(parsed)));
  if (scheme_text != "http" && scheme_text != "https") return reject("url scheme not supported: " + r->url);
  if (!in_scope(call, r->url)) return reject("url not allowed on the configured scope: " + r->url);

  if (a.contains("headers") && !a["headers"].is_null()) {
    if (!a["headers"].is_array()) return reject("invalid headers: expected a list of [name, value] pairs");
    for (const auto& h : a["headers"]) {
      if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
        return reject("invalid headers: expected a list of [name, value] pairs");
      std::string name = h[0].get<std::string>();
      // Trimmed before the check, so a line end at the back is dropped, while one in the middle or
      // at the front is refused.
      std::string value = trim(h[1].get<std::string>());
      if (!is_token(name)) return reject("invalid header name " + name);
      if (!is_header_value(value)) return reject("invalid value for header " + name);
      r->headers.emplace_back(std::move(name), std::move(value));
    }
  }
  if (a.contains("body") && !a["body"].is_null()) {
    if (!a["body"].is_string()) return reject("invalid body: expected text");
    r->body = a["body"].get<std::string>();
  }
  return r;
}

}  // namespace

void register_http_plugin(App& app, HttpOptions options) {
  // Posted work holds the engine by plain pointer: the engine joins its thread before it goes, and
  // a last reference dropped on that thread would make it join itself.
  auto engine = std::make_shared<HttpEngine>(std::move(options));
  // A weak pointer, so the hook does not keep the engine alive by itself.
  app.on_shutdown([weak = std::weak_ptr(engine)] {
    if (auto e = weak.lock()) e->stop();
  });

  // Only checks and stores the request; the network is not used until fetch_send.
  app.add_plugin_command("http", "fetch", [engine](App&, const InvocationPtr& call) {
    auto r = parse_request(call);
    if (!r) return;
    if (engine->options().extra_ca_bundle) r->extra_ca = engine->options().extra_ca_bundle();
    r->id = engine->next_id();
    // Copied because `r` is moved into the task below, while the id is still needed for the
    // answer.
    const uint64_t id = r->id;
    // Queued before the page learns the id, so a fetch_send with that id comes later in the queue
    // and finds the request.
    if (!engine->post([e = engine.get(), r = std::move(r)]() mutable { e->add(std::move(r)); })) {
      call->reject(Json(kShuttingDown));
      return;
    }
    call->resolve(Json(id));
  });
  app.add_plugin_command("http", "fetch_send", [engine](App&, const InvocationPtr& call) {
    auto rid = rid_arg(call);
    if (!rid) return;
    if (!engine->post([e = engine.get(), call, rid = *rid] {
          // Looked up inside the task, because only the request thread may touch the map.
          Request* r = e->find(rid);
          if (r == nullptr) {
            call->reject(Json("no request with id " + std::to_string(rid)));
            return;
          }
          e->send(*r, call);
        }))
      call->reject(Json(kShuttingDown));
  });
  app.add_plugin_command("http", "fetch_read_body", [engine](App&, const InvocationPtr& call) {
    auto rid = rid_arg(call);
    if (!rid) return;
    if (!engine->post([e = engine.get(), call, rid = *rid] {
          Request* r = e->find(rid);
          // Also the answer to a read after the end was reported, since the request is gone by
          // then.
          if (r == nullptr) {
            call->reject(Json("no response with id " + std::to_string(rid)));
            return;
          }
          e->read(*r, call);
        }))
      call->reject(Json(kShuttingDown));
  });
  app.add_plugin_command("http", "fetch_cancel", [engine](App&, const InvocationPtr& call) {
    auto rid = rid_arg(call);
    if (!rid) return;
    if (!engine->post([e = engine.get(), call, rid = *rid] {
          e->cancel(rid);
          // Resolved even when the id was unknown, so cancelling twice does no harm.
          call->resolve(Json());
        }))
      call->reject(Json(kShuttingDown));
  });
  app.add_plugin_command("http", "fetch_cancel_body", [engine](App&, const InvocationPtr& call) {
    auto rid = rid_arg(call);
    if (!rid) return;
    if (!engine->post([e = engine.get(), call, rid = *rid] {
          // A read that was waiting is answered first, then this call.
          e->cancel_body(rid);
          call->resolve(Json());
        }))
      call->reject(Json(kShuttingDown));
  });
}

}  // namespace dz::shell::plugins
