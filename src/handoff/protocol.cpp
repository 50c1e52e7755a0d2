/*
 * Answers one request from a phone over a stream of a peer connection. The request opens with a
 * four-byte length and a JSON header; unless it asks to pair, its token is authorized and the
 * operation runs while a RevocationWatch thread checks that token again. Events go back as one
 * JSON object per line. The phase in RequestStream settles whether the operation finished or was
 * revoked first, and the connection is closed after the outcome has been written and the phone
 * given time to read it.
 */
#include "src/handoff/protocol.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/json/strict_json.hpp"
#include "platform/log.hpp"
#include "platform/text/utf8.hpp"
#include "src/handoff/activity.hpp"
#include "src/handoff/pairing_store.hpp"

namespace dz::handoff {

namespace {

constexpr const char* kProtocolTarget = "dividavido_zavozaduzo::handoff";
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The receive window once the phone is authorized: enough to keep a fast path busy.
constexpr std::size_t kAuthorizedWindow = 4 * 1024 * 1024;
// After our answer was acknowledged, how long the phone has to close the connection itself.
constexpr auto kCloseWait = 10s;

// An absent field is a success with an empty optional; a value that json_string refuses is an
// error naming the key.
Result<std::optional<std::string>> opt_string(json::RecordReader& r, std::string_view key) {
  const auto* v = r.optional(key);
  if (!v) return std::optional<std::string>{};
  auto s = json::json_string(*v);
  if (!s) return std::unexpected(json::field_error(key, s.error()));
  return std::optional<std::string>(std::move(*s));
}

ojson event_json(const HandoffEvent& event) {
  // The ordered JSON type keeps the keys as written, so "type" leads each line. A new event type
  // needs its own branch ahead of the last one, which takes whatever is left and reads its code
  // and message.
  return std::visit(
      [](const auto& e) -> ojson {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, phone_event::Paired>) {
          return ojson{{"type", "paired"}, {"deviceId", e.device_id}};
        } else if constexpr (std::is_same_v<E, phone_event::Accepted>) {
          return ojson{{"type", "accepted"}};
        } else if constexpr (std::is_same_v<E, phone_event::Status>) {
          return ojson{{"type", "status"}, {"phase", e.phase}};
        } else if constexpr (std::is_same_v<E, phone_event::Capabilities>) {
          // A missing model name is written as null, so the key is present either way; speaker and
          // savedPath work alike.
          return ojson{{"type", "capabilities"},
                       {"modelLoaded", e.model_loaded},
                       {"modelName", e.model_name ? ojson(*e.model_name) : ojson()},
                       {"languages", e.languages},
                       {"languageDetection", e.language_detection},
                       {"translation", e.translation},
                       {"maxAudioBytes", e.max_audio_bytes}};
        } else if constexpr (std::is_same_v<E, phone_event::Progress>) {
          return ojson{{"type", "progress"}, {"progress", e.progress}};
        } else if constexpr (std::is_same_v<E, phone_event::Segment>) {
          return ojson{{"type", "segment"},
                       {"start", e.start},
                       {"stop", e.stop},
                       {"text", e.text},
                       {"speaker", e.speaker ? ojson(*e.speaker) : ojson()}};
        } else if constexpr (std::is_same_v<E, phone_event::Done>) {
          return ojson{{"type", "done"},
                       {"text", e.text},
                       {"processingTimeSec", e.processing_time_sec},
                       {"savedPath", e.saved_path ? ojson(*e.saved_path) : ojson()}};
        } else {
          return ojson{{"type", "error"}, {"code", e.code}, {"message", e.message}};
        }
      },
      event);
}

// Re-checks the phone's credential whenever authorizations change, until the operation ends;
// a closed signal (the endpoint stopped) or a failed check counts as revoked.
class RevocationWatch {
 public:
  // The thread keeps references to `handler` and `stream`, so both must outlive the watch; the
  // token is its own copy.
  RevocationWatch(const HandoffHandler& handler, std::string token, RequestStream& stream)
      : thread_([&handler, token = std::move(token), &stream](std::stop_token stop) {
          uint64_t seen = handler.version;
          while (!stop.stop_requested()) {
            // The 100 ms limit brings the loop back to the stop token when nothing changes, which
            // bounds how long the destructor waits.
            const auto now = handler.authorization_changes->wait_change(seen, 100ms);
            if (stop.stop_requested()) return;
            bool revoked = now.closed;
            // The record is loaded again only when the version has moved, not on each pass.
            if (!revoked && now.version != seen) {
              seen = now.version;
              auto id = authorize_phone_token(*handler.app, token);
              revoked = !id || !*id;
            }
            if (revoked) {
              (void)stream.revoke();
              return;
            }
          }
        }) {}

 private:
  // Destroying a jthread requests a stop and joins, so once the watch is gone its thread no longer
  // touches the stream.
  std::jthread thread_;
};

}  // namespace

// Spelled out by hand because it is needed exactly when serializing has failed. It ends in a
// newline like any other event line.
const std::string kFallbackEventLine =
    R"({"type":"error","code":"internal_error","message":"failed to serialize event"})"
    "\n";

HandoffError internal_error_from(const Error& error) { return {"internal_error", error.message()}; }

Result<HandoffHeader> parse_handoff_header(std::string_view bytes) {
  auto v = json::parse_strict(bytes);
  if (!v) return std::unexpected(v.error());
  auto reader = json::RecordReader::open(*v, "struct HandoffHeader", std::nullopt);
  if (!reader) return std::unexpected(reader.error());
  HandoffHeader h;
  auto op = opt_string(*reader, "op");
  if (!op) return std::unexpected(op.error());
  h.op = std::move(*op);
  // The token is required for every op, pairing included.
  auto token = reader->required("token");
  if (!token) return std::unexpected(token.error());
  auto token_text = json::json_string(**token);
  if (!token_text) return std::unexpected(json::field_error("token", token_text.error()));
  h.token = std::move(*token_text);
  // Each row ties a key to the member it fills, so another optional string needs just one more
  // row.
  for (auto [key, slot] : {std::pair{"filename", &h.filename}, std::pair{"mime", &h.mime}, std::pair{"lang", &h.lang},
                           std::pair{"deviceName", &h.device_name}, std::pair{"deviceToken", &h.device_token}}) {
    auto s = opt_string(*reader, key);
    if (!s) return std::unexpected(s.error());
    *slot = std::move(*s);
  }
  if (const auto* t = reader->optional("translate")) {
    auto b = json::json_bool(*t);
    if (!b) return std::unexpected(json::field_error("translate", b.error()));
    h.translate = *b;
  }
  return h;
}

std::string serialize_handoff_event(const HandoffEvent& event) {
  try {
    return event_json(event).dump() + "\n";
  } catch (const std::exception& e) {
    // dump throws on text that is not valid UTF-8. The phone then gets the fallback line in place
    // of the event.
    DZ_ERROR(kProtocolTarget, "failed to serialize handoff event: {}", e.what());
    return kFallbackEventLine;
  }
}

// Blocks until outstanding_ is zero, so the mutex and the condition variable are not destroyed
// while still in use.
RequestStream::~RequestStream() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return outstanding_ == 0; });
}

std::expected<std::size_t, std::string> RequestStream::read(std::span<std::uint8_t> buffer) {
  auto n = stream_.read(buffer);
  // A read of zero bytes marks the end of the request; handle_handoff_connection uses this to
  // decide whether to stop the sender.
  if (n && *n == 0) read_to_end_ = true;
  return n;
}

HandoffResult<> RequestStream::send(const HandoffEvent& event) {
  if (revoked()) return handoff_fail("unauthorized", kRevokedMessage);
  const std::string line = serialize_handoff_event(event);
  if (auto w = stream_.write_all(line); !w)
    return handoff_fail("internal_error", "failed to write to phone: " + w.error());
  return {};
}

bool RequestStream::revoke() {
  int expected = kRunning;
  // Succeeds only from the running phase, so a finished operation is not cancelled and a second
  // revocation does nothing.
  if (!phase_.compare_exchange_strong(expected, kRevoked)) return false;
  stream_.cancel(kRevokedMessage);
  { std::lock_guard lock(mutex_); }
  // The empty lock above closes a gap: a waiter that has tested its condition but is not yet
  // asleep would otherwise miss this call.
  cv_.notify_all();
  return true;
}

bool RequestStream::finish_operation() {
  int expected = kRunning;
  // A failed exchange stores the current phase in `expected`, so a repeated call still returns
  // true and a revoked stream returns false.
  return phase_.compare_exchange_strong(expected, kFinished) || expected == kFinished;
}

HandoffResult<> send_handoff_event(RequestStream& stream, const HandoffEvent& event) { return stream.send(event); }

HandoffResult<> handle_handoff_request(const HandoffHandler& handler, p2p::Connection& connection,
                                       RequestStream& stream) {
  std::array<std::uint8_t, 4> len_bytes{};
  if (auto r = stream.raw().read_exact(len_bytes); !r)
    return handoff_fail("invalid_request", "failed to read header length: " + r.error());
  // Most significant byte first: 0, 0, 1, 2 gives 256 + 2 = 258. Widening before the shift keeps a
  // high first byte out of the sign bit of an int.
  const uint32_t len = (uint32_t{len_bytes[0]} << 24) | (uint32_t{len_bytes[1]} << 16) | (uint32_t{len_bytes[2]} << 8) |
                       uint32_t{len_bytes[3]};
  // Tested before the buffer is allocated, so a length near 4 GiB does not become an allocation.
  if (len == 0 || len > kMaxHeaderLen)
    return handoff_fail("invalid_request", fmt::format("header length {} out of range", len));
  std::vector<std::uint8_t> buffer(len);
  if (auto r = stream.raw().read_exact(buffer); !r)
    return handoff_fail("invalid_request", "failed to read header: " + r.error());
  connection.end_setup();
  auto header = parse_handoff_header(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
  // The reader's message can quote the phone's bytes, which must not stop the event being written.
  if (!header)
    return handoff_fail("invalid_request", "malformed header: " + text::repair_utf8(header.error().message()));

  // Handled ahead of the authorization below, as a phone that is still pairing has no device
  // credential to check.
  if (header->op && *header->op == "pair") return pair_phone(handler, stream, *header);

  auto device = authorize_phone_token(*handler.app, header->token);
  if (!device) return std::unexpected(internal_error_from(device.error()));
  if (!*device) return handoff_fail("unauthorized", kUnpairedMessage);

  HandoffResult<> result;
  {
    // The inner scope ends the watch before the stream is looked at again, so no revocation can
    // come in after that.
    RevocationWatch watch(handler, header->token, stream);
    if (!header->op || *header->op == "zavozaduzo") {
      stream.raw().widen_window(kAuthorizedWindow);
      result = transcribe_for_phone(handler, stream, *header);
    } else if (*header->op == "capabilities") {
      result = report_capabilities(handler, stream);
    } else {
      result = handoff_fail("invalid_request", fmt::format("Unknown op '{}'", *header->op));
    }
    // If the revocation came first, its error replaces whatever the operation returned, success
    // included. If this call wins, a later revoke fails and leaves the answer alone.
    if (!stream.finish_operation()) result = handoff_fail("unauthorized", kRevokedMessage);
  }
  // revoke cancelled the stream, and the caller still has an error event to write on it.
  if (stream.revoked()) stream.resume();
  return result;
}

void handle_handoff_connection(const HandoffHandler& handler, p2p::Connection connection) {
  auto accepted = connection.accept_stream();
  if (!accepted) {
    DZ_DEBUG(kProtocolTarget, "handoff connection ended before a stream: {}", accepted.error());
    return;
  }
  // Declared after `connection`, so it is destroyed first.
  RequestStream stream(std::move(*accepted));
  auto result = handle_handoff_request(handler, connection, stream);
  if (!result) {
    const auto& e = result.error();
    DZ_ERROR(kProtocolTarget, "handoff transfer failed: [{}] {}", e.code, e.message);
    // The error event goes out through raw(), because send() refuses a revoked stream.
    emit_handoff_state(*handler.app, "error", e.message);
    (void)stream.raw().write_all(serialize_handoff_event(phone_event::Error{e.code, e.message}));
  }
  (void)stream.raw().finish();
  // Part of the request is still unread, so the phone is told to stop sending it.
  if (!stream.read_to_end()) stream.raw().stop_sending(0);
  // The phone closes once it has read our answer; a phone that never does is closed for it.
  if (stream.raw().wait_acknowledged(kCloseWait)) (void)connection.wait_closed_for(kCloseWait);
  // Reached after two waits of up to 10 s each; without an acknowledgement the second is skipped.
  connection.close(0);
}

}  // namespace dz::handoff
