// Delivery: the queue leaves in batches of 25, one POST after another on the client's handle,
// all under one deadline.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>

#include "platform/log.hpp"
#include "shell/plugins/curl_setup.hpp"
#include "src/analytics/analytics.hpp"
#include "src/analytics/client.hpp"
#include "src/settings/tls_trust.hpp"

namespace dz {
namespace {

constexpr const char* kDeliveryTarget = "dividavido_zavozaduzo::analytics";

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// What happened to a batch, which decides its fate in flush_analytics. Done and Rejected (a 4xx
// answer) are finished with; Failed (any other answer outside 2xx) and NotSent (no usable answer)
// go back to the queue; TimedOut ends the whole flush.
enum class Sent { Done, Rejected, Failed, NotSent, TimedOut };

// Durations as the log lines write them: 2s, 1.5s, 250ms.
std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  // 1500 gives "1.500", trimmed to "1.5"; 2000 gives "2.000", trimmed to "2." and then "2". The
  // point stops the zero trimming, so 10000 becomes "10" and not "1".
  std::string s = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "s";
}

// Collects the reason phrase for the log. libcurl hands over one header line per call without a
// terminating null, hence the view bounded by its length.
struct StatusLine {
  std::string reason;
  static size_t on_header(char* data, size_t size, size_t nmemb, void* userp) {
    const std::string_view line(data, size * nmemb);
    // Every header block starts with its status line; the last one is the answer's.
    if (line.starts_with("HTTP/")) {
      auto& self = *static_cast<StatusLine*>(userp);
      // The reason is what follows the second space: "HTTP/1.1 404 Not Found" gives "Not Found".
      // HTTP/2 sends no phrase, so the reason stays empty and post_batch falls back to a standard
      // one.
      const size_t sp = line.find(' ');
      const size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
      std::string_view r = sp2 == std::string_view::npos ? std::string_view() : line.substr(sp2 + 1);
      while (!r.empty() && (r.back() == '\r' || r.back() == '\n' || r.back() == ' ')) r.remove_suffix(1);
      self.reason = std::string(r);
    }
    // Any other count would make libcurl abort the transfer.
    return size * nmemb;
  }
};

// Without a write callback libcurl would print the answer's body to standard output.
size_t discard_body(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// One batch's request, given what is left of the deadline.
Sent post_batch(analytics::AnalyticsClient& c, const std::string& body,
                const std::optional<std::filesystem::path>& extra_ca, Clock::duration left) {
  CURL* e = c.http;
  if (e == nullptr) {
    DZ_DEBUG(kDeliveryTarget, "analytics batch not sent: {}", "no HTTP client");
    return Sent::NotSent;
  }
  // Clears the options of the previous batch, some of which point at that call's local variables.
  // Open connections survive a reset, so later batches can reuse them.
  curl_easy_reset(e);
  char error_buffer[CURL_ERROR_SIZE] = {};
  StatusLine status;
  const std::string key_header = "App-Key: " + c.key;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, key_header.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // Rounded up and kept at 1 or more, because libcurl takes a timeout of 0 as no limit: 0.3 ms
  // left becomes 1 ms.
  const long left_ms = std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
  // Keeps libcurl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, c.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
  // A redirect is not followed; its 3xx code ends up as Failed below.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // libcurl keeps only the pointer, so `body` must stay alive and unchanged until the transfer
  // ends.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &StatusLine::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &status);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard_body);
  // The deadline bounds the whole delivery: each request gets what is left of it.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, left_ms);
  shell::plugins::apply_tls_trust(e, extra_ca ? &*extra_ca : nullptr);
  const CURLcode rc = curl_easy_perform(e);
  // The handle used this list during the transfer, so it cannot be freed any earlier.
  curl_slist_free_all(headers);
  if (rc == CURLE_OPERATION_TIMEDOUT) return Sent::TimedOut;
  if (rc != CURLE_OK) {
    DZ_DEBUG(kDeliveryTarget, "analytics batch not sent: {}",
             error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc));
    return Sent::NotSent;
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 200 && code <= 299) return Sent::Done;
  std::string reason = status.reason.empty() ? shell::plugins::standard_reason(code) : status.reason;
  const std::string shown = reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
  if (code >= 400 && code <= 499) {
    DZ_DEBUG(kDeliveryTarget, "analytics batch rejected: {}", shown);
    return Sent::Rejected;
  }
  DZ_DEBUG(kDeliveryTarget, "analytics batch failed: {}", shown);
  return Sent::Failed;
}

}  // namespace

void flush_analytics(std::chrono::milliseconds limit) {
  analytics::AnalyticsClient* c = analytics::client();
  if (c == nullptr) return;
  // Set before any other work, so opening the settings and waiting for the handle count against
  // the limit. The steady clock is not moved by changes to the system time.
  const auto deadline = Clock::now() + limit;
  const auto timed_out = [&] { DZ_DEBUG(kDeliveryTarget, "analytics flush timed out after {}", duration_text(limit)); };
  try {
    shell::App* app = analytics::client_app();
    // Consent is asked again at delivery: events queued before the user opted out are discarded,
    // not sent.
    if (app == nullptr || !is_analytics_enabled(*app)) {
      std::lock_guard lock(c->queue_lock);
      c->queue.clear();
      return;
    }
    std::vector<Json> taken;
    {
      // The whole queue is moved out under a short lock, so capture can go on queueing while the
      // network is busy.
      std::lock_guard lock(c->queue_lock);
      taken.assign(std::make_move_iterator(c->queue.begin()), std::make_move_iterator(c->queue.end()));
      c->queue.clear();
    }
    if (taken.empty()) return;
    const std::optional<std::filesystem::path> extra_ca = extra_ca_bundle(*app);

    // A second flush takes what was queued when it began and waits its turn for the handle.
    std::unique_lock http(c->http_lock, std::defer_lock);
    if (!http.try_lock_until(deadline)) {
      timed_out();
      return;
    }
    std::vector<Json> failed;
    // Sixty events make batches of 25, 25 and 10. A batch that fails is not tried again in this
    // flush; the loop goes on with the next.
    for (size_t first = 0; first < taken.size(); first += analytics::kBatchSize) {
      const size_t end = std::min(taken.size(), first + analytics::kBatchSize);
      Json batch = Json::array();
      // Copied, not moved, since a batch that fails is put back from `taken`.
      for (size_t i = first; i < end; ++i) batch.push_back(taken[i]);
      const auto left = deadline - Clock::now();
      // With no time left no request is started, and the flush ends as it does when a transfer
      // times out.
      const Sent sent = left <= Clock::duration::zero() ? Sent::TimedOut : post_batch(*c, batch.dump(), extra_ca, left);
      if (sent == Sent::TimedOut) {
        timed_out();
        return;
      }
      // Batches are added in sending order, so the events put back remain oldest first.
      if (sent == Sent::Failed || sent == Sent::NotSent)
        failed.insert(failed.end(), std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(first)),
                      std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    if (!failed.empty()) {
      // Ahead of what was queued meanwhile; the next append trims to the limit.
      std::lock_guard lock(c->queue_lock);
      c->queue.insert(c->queue.begin(), std::make_move_iterator(failed.begin()), std::make_move_iterator(failed.end()));
    }
  } catch (const std::exception& e) {
    DZ_DEBUG(kDeliveryTarget, "analytics batch not sent: {}", e.what());
  }
}

// The flush handles its own standard exceptions, so `done` is set after a failed delivery too and
// the waiting side is released. Each call needs a fresh promise, because setting one twice throws.
void analytics_exit_flush(std::shared_ptr<std::promise<void>> done) {
  flush_analytics(std::chrono::seconds(2));
  done->set_value();
}

}  // namespace dz
