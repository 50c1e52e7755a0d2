// The rendezvous: where an endpoint publishes its addresses and where a peer that knows only the
// endpoint id leaves an ICE offer and picks up the answer. The service is untrusted: everything
// that matters is signed with the endpoint key and checked here against the pinned id.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/p2p/keys.hpp"

namespace dz::p2p::rendezvous {

// What one signature covers: the domain, a line feed and the payload.
inline constexpr std::string_view kRecordDomain = "dz-rendezvous-record";
inline constexpr std::string_view kAnswerDomain = "dz-rendezvous-answer";
inline constexpr std::string_view kPollDomain = "dz-rendezvous-poll";
inline constexpr std::string_view kTurnDomain = "dz-rendezvous-turn";

inline constexpr std::size_t kMaxRecordBytes = 4096;
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024;
inline constexpr std::chrono::seconds kMaxWait{25};
// A signed poll older or newer than this is refused (its nonce is remembered this long).
// A record whose lifetime the rendezvous does not tell is published again this often.
inline constexpr std::chrono::seconds kDefaultRecordLife{600};
inline constexpr std::chrono::seconds kPollSkew{60};

// {"payload": "<JSON text>", "signature": "<128 hex>"}: the Ed25519 signature of domain "\n" payload.
std::string sign_envelope(const SecretKey& key, std::string_view domain, std::string_view payload);
// The payload of an envelope whose signature by `key` holds, or why not.
std::expected<std::string, std::string> open_envelope(std::string_view envelope, std::string_view domain,
                                                      const PublicKey& key);
std::string sign_text(const SecretKey& key, std::string_view domain, std::string_view text);
bool verify_text(std::string_view signature_hex, std::string_view domain, std::string_view text, const PublicKey& key);

// An endpoint's published addresses. `seq` must rise with every publication.
struct AddressRecord {
  std::string id;
  std::uint64_t seq = 0;
  std::vector<std::string> addresses;
};
std::string record_payload(const AddressRecord& record);
std::expected<AddressRecord, std::string> parse_record(std::string_view payload);

// A peer's ICE offer left in an endpoint's mailbox; `session` (32 hex) names the answer box.
struct Offer {
  std::string session;
  std::string sdp;
};

// A TURN server and short-lived credentials for it (coturn's REST-API shared-secret scheme).
struct TurnCredentials {
  std::string username;
  std::string password;
  std::uint64_t ttl = 0;
  std::vector<std::string> uris;  // "turn:host:port"
};

// The coturn REST-API password for `username` ("expiry:label"): base64(HMAC-SHA1(secret, username)).
std::string turn_password(std::string_view secret, std::string_view username);

// A new random session name (32 lower-case hex).
std::string new_session();

// The client side. Every call blocks (at most the wait it is given plus a few seconds).
class Client {
 public:
  // "https://host[:port][/base]"; "http://" only for a loopback host.
  static std::expected<Client, std::string> create(std::string_view url);

  // How long the rendezvous keeps the record unless it is published again.
  std::expected<std::chrono::seconds, std::string> publish(const SecretKey& key, const AddressRecord& record);
  // The record of `id`, checked against `id` itself.
  std::expected<AddressRecord, std::string> lookup(const PublicKey& id);
  std::expected<void, std::string> post_offer(const PublicKey& to, const Offer& offer);
  // The offers waiting in our own mailbox; empty after `wait` without any.
  std::expected<std::vector<Offer>, std::string> poll(const SecretKey& key, std::chrono::seconds wait);
  std::expected<void, std::string> answer(const SecretKey& key, std::string_view session, std::string_view sdp);
  // The answer of `from` to `session`, checked against `from`; an error after `wait` without one.
  std::expected<std::string, std::string> wait_answer(const PublicKey& from, std::string_view session,
                                                      std::chrono::seconds wait);
  // Signed with `key`, whose record must be published.
  std::expected<TurnCredentials, std::string> turn_credentials(const SecretKey& key, std::string_view label);

  const std::string& url() const { return url_; }

 private:
  struct Http;
  Client(std::string url, std::shared_ptr<Http> http) : url_(std::move(url)), http_(std::move(http)) {}
  std::string url_;
  std::shared_ptr<Http> http_;
};

}  // namespace dz::p2p::rendezvous
