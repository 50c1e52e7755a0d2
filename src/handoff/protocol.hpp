// The phone's request on its one stream (a 4-byte big-endian length, a JSON header, then the
// audio for a transcription) and the desktop's answer: one JSON event per line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/p2p/endpoint.hpp"
#include "shell/app.hpp"
#include "src/handoff/runtime.hpp"

namespace dz::handoff {

inline constexpr uint32_t kMaxHeaderLen = 8192;
inline constexpr uint64_t kMaxAudioBytes = 536870912;
inline constexpr const char* kRevokedMessage = "Phone access was revoked.";
inline constexpr const char* kUnpairedMessage =
    "Phone access was revoked or pairing is required. Scan a new code in Dividavido Zavozaduzo.";

// The failure of one request: the only error that reaches the phone.
struct HandoffError {
  std::string code;
  std::string message;
};
template <class T = void>
using HandoffResult = std::expected<T, HandoffError>;

inline std::unexpected<HandoffError> handoff_fail(std::string code, std::string message) {
  return std::unexpected(HandoffError{std::move(code), std::move(message)});
}
// "internal_error" with the error's outermost message.
HandoffError internal_error_from(const Error& error);

struct HandoffHeader {
  std::optional<std::string> op;
  std::string token;
  std::optional<std::string> filename;
  std::optional<std::string> mime;
  std::optional<std::string> lang;
  std::optional<bool> translate;
  std::optional<std::string> device_name;
  std::optional<std::string> device_token;
};
Result<HandoffHeader> parse_handoff_header(std::string_view bytes);

namespace phone_event {
struct Paired {
  std::string device_id;
};
struct Accepted {};
struct Status {
  std::string phase;
};
struct Capabilities {
  bool model_loaded = false;
  std::optional<std::string> model_name;
  std::vector<std::string> languages;
  bool language_detection = false;
  bool translation = false;
  uint64_t max_audio_bytes = kMaxAudioBytes;
};
struct Progress {
  int64_t progress = 0;
};
struct Segment {
  int64_t start = 0;
  int64_t stop = 0;
  std::string text;
  std::optional<int32_t> speaker;
};
struct Done {
  std::string text;
  uint64_t processing_time_sec = 0;
  std::optional<std::string> saved_path;
};
struct Error {
  std::string code;
  std::string message;
};
}  // namespace phone_event

using HandoffEvent =
    std::variant<phone_event::Paired, phone_event::Accepted, phone_event::Status, phone_event::Capabilities,
                 phone_event::Progress, phone_event::Segment, phone_event::Done, phone_event::Error>;

// The event's line: compact JSON with `type` first, then "\n". Never fails: an event that cannot
// be encoded becomes the fixed internal-error line.
std::string serialize_handoff_event(const HandoffEvent& event);
extern const std::string kFallbackEventLine;

// One request's stream, raced against the revocation of its phone: once revoked, blocked calls
// fail at once and nothing more is written, except the error that the handler sends.
class RequestStream {
 public:
  explicit RequestStream(p2p::Stream stream) : stream_(std::move(stream)) {}
  ~RequestStream();
  RequestStream(const RequestStream&) = delete;
  RequestStream& operator=(const RequestStream&) = delete;

  p2p::Stream& raw() { return stream_; }
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer);
  bool read_to_end() const { return read_to_end_; }
  HandoffResult<> send(const HandoffEvent& event);

  bool revoked() const { return phase_.load() == kRevoked; }
  // The watch's side: true when it won the race (the operation had not finished).
  bool revoke();
  // The operation's side: true when it finished before a revocation.
  bool finish_operation();
  // After a revocation, so that the handler can still answer.
  void resume() { stream_.clear_cancel(); }

  // Runs `fn` on the app's worker pool and waits for it or for the revocation; none when revoked
  // (or when the program is ending and the pool takes no more work). The pool, not a thread of
  // our own: a server started by `fn` dies with the thread that started it. A call that outlives
  // its wait finishes in the background; the request's end waits for it.
  template <class T>
  std::optional<T> run_blocking(shell::App& app, std::function<T()> fn) {
    auto slot = std::make_shared<Pending<T>>();
    {
      std::lock_guard lock(mutex_);
      ++outstanding_;
    }
    // Marks the call finished when the pool is done with it: after running it, or on dropping it.
    auto finished = std::shared_ptr<void>(nullptr, [this, slot](void*) {
      {
        std::lock_guard lock(mutex_);
        slot->finished = true;
        --outstanding_;
      }
      cv_.notify_all();
    });
    app.spawn([slot, finished, fn = std::move(fn), this] {
      T value = fn();
      std::lock_guard lock(mutex_);
      slot->value = std::move(value);
    });
    finished.reset();
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return slot->finished || revoked(); });
    if (!slot->value) return std::nullopt;
    return std::move(slot->value);
  }

 private:
  template <class T>
  struct Pending {
    std::optional<T> value;
    bool finished = false;
  };
  static constexpr int kRunning = 0, kFinished = 1, kRevoked = 2;
  p2p::Stream stream_;
  std::atomic<int> phase_{kRunning};
  bool read_to_end_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  int outstanding_ = 0;
};

// A blocking call that gave no answer: the phone was revoked, or the program is ending.
inline std::unexpected<HandoffError> not_run(const RequestStream& stream) {
  if (stream.revoked()) return handoff_fail("unauthorized", kRevokedMessage);
  return handoff_fail("internal_error", "the program is ending");
}

HandoffResult<> send_handoff_event(RequestStream& stream, const HandoffEvent& event);

// The router's handler for one connection of our ALPN.
void handle_handoff_connection(const HandoffHandler& handler, p2p::Connection connection);
HandoffResult<> handle_handoff_request(const HandoffHandler& handler, p2p::Connection& connection,
                                       RequestStream& stream);

// The operations (their own files).
HandoffResult<> pair_phone(const HandoffHandler& handler, RequestStream& stream, const HandoffHeader& header);
HandoffResult<> report_capabilities(const HandoffHandler& handler, RequestStream& stream);
HandoffResult<> transcribe_for_phone(const HandoffHandler& handler, RequestStream& stream, const HandoffHeader& header);

}  // namespace dz::handoff
