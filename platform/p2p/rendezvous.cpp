/*
 * Talks to an HTTP rendezvous server through which endpoints publish address records, exchange
 * offers and answers, and get TURN credentials. Records and answers travel as signed envelopes,
 * which the reading side checks against the public key of the endpoint it asked for rather than
 * relying on the server. Polling a mailbox and asking for TURN credentials need signed headers
 * instead; offers carry no signature. The client methods go through send, which makes a new
 * connection per request, and then judge the HTTP status themselves. Client::create also
 * initialises libsodium; the free signing functions do not.
 */
#include "platform/p2p/rendezvous.hpp"

#include <gnutls/crypto.h>
#include <httplib.h>
#include <sodium.h>

#include <fmt/format.h>
#include <asio/ip/address.hpp>
#include <ctime>
#include <nlohmann/json.hpp>

namespace dz::p2p::rendezvous {

namespace {

using nlohmann::json;

// The domain binds a signature to one purpose: text signed under one domain does not verify under
// another. The split is clear as long as no domain contains a newline.
std::string signed_message(std::string_view domain, std::string_view payload) {
  std::string message(domain);
  message += '\n';
  message += payload;
  return message;
}

// Lower case alone passes, so each value has one spelling, the one to_hex makes, and can be
// compared as text.
bool is_hex(std::string_view text, std::size_t size) {
  return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<json> parse_json(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  std::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

}  // namespace

// SecretKey keeps the seed and not the expanded key, so that is derived for each signature and
// wiped afterwards. The result is 128 hexadecimal characters for 64 bytes.
std::string sign_text(const SecretKey& key, std::string_view domain, std::string_view text) {
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pub{};
  crypto_sign_seed_keypair(pub.data(), secret.data(), key.seed().data());
  std::string message = signed_message(domain, text);
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret.data());
  sodium_memzero(secret.data(), secret.size());
  return to_hex(signature);
}

bool verify_text(std::string_view signature_hex, std::string_view domain, std::string_view text, const PublicKey& key) {
  if (!is_hex(signature_hex, 2 * crypto_sign_BYTES)) return false;
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  if (sodium_hex2bin(signature.data(), signature.size(), signature_hex.data(), signature_hex.size(), nullptr, nullptr,
                     nullptr) != 0)
    return false;
  std::string message = signed_message(domain, text);
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

// The payload goes in as a JSON string, not as a nested object, so the receiver verifies the very
// bytes that were signed and spacing or key order cannot matter. dump throws if a string is not
// valid UTF-8.
std::string sign_envelope(const SecretKey& key, std::string_view domain, std::string_view payload) {
  return json{{"payload", std::string(payload)}, {"signature", sign_text(key, domain, payload)}}.dump();
}

std::expected<std::string, std::string> open_envelope(std::string_view envelope, std::string_view domain,
                                                      const PublicKey& key) {
  auto value = parse_json(envelope);
  // Shape is checked before the signature, and the payload is handed out after both; what it
  // contains is for the caller to check.
  if (!value || !value->is_object() || !value->contains("payload") || !value->contains("signature") ||
      !(*value)["payload"].is_string() || !(*value)["signature"].is_string())
    return std::unexpected("malformed signed envelope");
  std::string payload = (*value)["payload"];
  if (!verify_text((*value)["signature"].get<std::string>(), domain, payload, key))
    return std::unexpected("bad signature");
  return payload;
}

std::string record_payload(const AddressRecord& record) {
  return json{{"id", record.id}, {"seq", record.seq}, {"addresses", record.addresses}}.dump();
}

// Checks the form alone; whether the id belongs to the signer is compared in lookup. One address
// of the wrong type refuses the whole record.
std::expected<AddressRecord, std::string> parse_record(std::string_view payload) {
  auto value = parse_json(payload);
  if (!value || !value->is_object()) return std::unexpected("malformed record");
  auto& v = *value;
  if (!v.contains("id") || !v["id"].is_string() || !is_hex(v["id"].get<std::string>(), 64))
    return std::unexpected("malformed record: id");
  if (!v.contains("seq") || !v["seq"].is_number_unsigned()) return std::unexpected("malformed record: seq");
  if (!v.contains("addresses") || !v["addresses"].is_array()) return std::unexpected("malformed record: addresses");
  AddressRecord record{v["id"], v["seq"], {}};
  for (auto& a : v["addresses"]) {
    if (!a.is_string()) return std::unexpected("malformed record: addresses");
    record.addresses.push_back(a);
  }
  return record;
}

// The base64 form of an HMAC-SHA1 over the username, keyed with the secret. A TURN server holding
// the same secret can compute it again, so no password has to be stored per user.
std::string turn_password(std::string_view secret, std::string_view username) {
  std::array<std::uint8_t, 20> digest{};
  gnutls_hmac_fast(GNUTLS_MAC_SHA1, secret.data(), secret.size(), username.data(), username.size(), digest.data());
  char out[sodium_base64_ENCODED_LEN(20, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

// 16 random bytes give 32 characters, the length asked of a session below; signed_headers uses it
// as its nonce too.
std::string new_session() {
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return to_hex(bytes);
}

// ---- the client ----

struct Client::Http {
  std::string origin;  // scheme://host:port
  std::string base;    // path prefix without the trailing slash
};

std::expected<Client, std::string> Client::create(std::string_view url) {
  if (sodium_init() < 0) return std::unexpected("libsodium failed to initialise");
  std::string text(url);
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return std::unexpected(fmt::format("invalid rendezvous URL {}", url));
  std::string scheme = text.substr(0, scheme_end);
  std::string rest = text.substr(scheme_end + 3);
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string base = slash == std::string::npos ? "" : rest.substr(slash);
  std::string host = authority;
  // An IPv6 address has colons of its own, so the brackets are cut before looking for a port.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return std::unexpected(fmt::format("invalid rendezvous URL {}", url));
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  // User info would mislead the loopback test: localhost:1@other yields the host localhost, though
  // the connection would go to other.
  if (host.empty() || authority.find('@') != std::string::npos)
    return std::unexpected(fmt::format("invalid rendezvous URL {}", url));
  if (scheme != "https" && !(scheme == "http" && loopback_host(host)))
    return std::unexpected(fmt::format("the rendezvous URL must use https (http only on loopback): {}", url));
  auto http = std::make_shared<Http>();
  http->origin = scheme + "://" + authority;
  http->base = base;
  return Client(text, std::move(http));
}

namespace {

struct Reply {
  int status = 0;
  std::string body;
};

httplib::Client make_client(const std::string& origin, std::chrono::seconds wait) {
  httplib::Client client(origin);
  client.set_connection_timeout(5, 0);
  // The server may hold a request for wait seconds before it answers, so reading gets 10 more: 25
  // gives 35.
  client.set_read_timeout(static_cast<time_t>(wait.count()) + 10, 0);
  client.set_write_timeout(10, 0);
  // A redirect is not followed, so signed headers stay with the configured origin and the 3xx
  // status reaches the caller as a refusal.
  client.set_follow_location(false);
  client.enable_server_certificate_verification(true);
  return client;
}

// A JSON body {"error":"stale"} with status 401 gives "stale (401)"; a body without such a text
// gives "status 401".
std::string refusal(const Reply& reply) {
  auto value = parse_json(reply.body);
  if (value && value->is_object() && value->contains("error") && (*value)["error"].is_string())
    return fmt::format("{} ({})", (*value)["error"].get<std::string>(), reply.status);
  return fmt::format("status {}", reply.status);
}

}  // namespace

namespace {

// An error here means that no response came; every HTTP status comes back as a Reply for the
// caller to judge. Methods other than GET and PUT go out as POST.
std::expected<Reply, std::string> send(const std::string& origin, const std::string& url, const std::string& method,
                                       const std::string& path, const std::string& body,
                                       const httplib::Headers& headers = {},
                                       std::chrono::seconds wait = std::chrono::seconds(0)) {
  auto client = make_client(origin, wait);
  httplib::Result result = method == "GET"   ? client.Get(path, headers)
                           : method == "PUT" ? client.Put(path, headers, body, "application/json")
                                             : client.Post(path, headers, body, "application/json");
  if (!result)
    return std::unexpected(fmt::format("rendezvous unreachable at {}: {}", url, httplib::to_string(result.error())));
  return Reply{result->status, result->body};
}

}  // namespace

// record.id must be the id of key: the record is stored under key.id(), and lookup refuses one
// that names another id.
std::expected<std::chrono::seconds, std::string> Client::publish(const SecretKey& key, const AddressRecord& record) {
  std::string body = sign_envelope(key, kRecordDomain, record_payload(record));
  auto reply = send(http_->origin, url_, "PUT", http_->base + "/v1/records/" + key.id(), body);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 204 && reply->status != 200)
    return std::unexpected(fmt::format("the rendezvous refused the record: {}", refusal(*reply)));
  auto value = parse_json(reply->body);
  // Indexing a missing member adds a null, so the type test fails without an exception. The life
  // is capped at one day, so 100000 gives 86400; a zero, or an empty body as with 204, falls
  // through to the default.
  if (value && value->is_object() && (*value)["ttl"].is_number_unsigned() && (*value)["ttl"].get<std::uint64_t>() > 0)
    return std::chrono::seconds(std::min<std::uint64_t>((*value)["ttl"].get<std::uint64_t>(), 86400));
  return kDefaultRecordLife;
}

std::expected<AddressRecord, std::string> Client::lookup(const PublicKey& id) {
  std::string hex = to_hex(id);
  auto reply = send(http_->origin, url_, "GET", http_->base + "/v1/records/" + hex, {});
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 404) return std::unexpected(fmt::format("the rendezvous knows no endpoint {}", hex));
  if (reply->status != 200) return std::unexpected(fmt::format("rendezvous lookup failed: {}", refusal(*reply)));
  // Order matters: the signature is verified first, so parse_record sees text that the wanted key
  // signed.
  auto payload = open_envelope(reply->body, kRecordDomain, id);
  if (!payload) return std::unexpected(fmt::format("the rendezvous sent a forged record: {}", payload.error()));
  auto record = parse_record(*payload);
  if (!record) return std::unexpected(fmt::format("the rendezvous sent a forged record: {}", record.error()));
  if (record->id != hex) return std::unexpected("the rendezvous sent a forged record: another endpoint's id");
  return record;
}

std::expected<void, std::string> Client::post_offer(const PublicKey& to, const Offer& offer) {
  if (!is_hex(offer.session, 32)) return std::unexpected("invalid rendezvous session");
  std::string body = json{{"session", offer.session}, {"offer", offer.sdp}}.dump();
  auto reply = send(http_->origin, url_, "POST", http_->base + "/v1/mailbox/" + to_hex(to), body);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 404) return std::unexpected(fmt::format("the rendezvous knows no endpoint {}", to_hex(to)));
  if (reply->status != 202)
    return std::unexpected(fmt::format("the rendezvous refused the offer: {}", refusal(*reply)));
  return {};
}

namespace {

// A request only `key` can make, once: signed over `what`, the time and a fresh nonce.
httplib::Headers signed_headers(const SecretKey& key, std::string_view domain, const std::string& what) {
  std::string time = std::to_string(static_cast<long long>(std::time(nullptr)));
  std::string nonce = new_session();
  // The text is what, time and nonce joined by newlines; time and nonce are sent along because the
  // verifier needs them to rebuild it.
  std::string signature = sign_text(key, domain, what + "\n" + time + "\n" + nonce);
  return {{"X-Dz-Time", time}, {"X-Dz-Nonce", nonce}, {"X-Dz-Signature", signature}};
}

}  // namespace

std::expected<std::vector<Offer>, std::string> Client::poll(const SecretKey& key, std::chrono::seconds wait) {
  // Clamped before it goes into both the query and the read timeout, so the two agree.
  wait = std::min(wait, kMaxWait);
  std::string id = key.id();
  httplib::Headers headers = signed_headers(key, kPollDomain, id);
  auto reply = send(http_->origin, url_, "GET", fmt::format("{}/v1/mailbox/{}?wait={}", http_->base, id, wait.count()),
                    {}, headers, wait);
  if (!reply) return std::unexpected(reply.error());
  std::vector<Offer> offers;
  if (reply->status == 204) return offers;
  if (reply->status != 200) return std::unexpected(fmt::format("the rendezvous refused the poll: {}", refusal(*reply)));
  auto value = parse_json(reply->body);
  if (!value || !value->is_object() || !(*value)["offers"].is_array())
    return std::unexpected("the rendezvous sent a malformed mailbox");
  // An item must be an object before it is indexed, since indexing a string or number by name
  // throws.
  for (auto& item : (*value)["offers"]) {
    // Anybody can post an offer; a malformed one is skipped, not fatal.
    if (!item.is_object() || !item["session"].is_string() || !item["offer"].is_string()) continue;
    // The session becomes part of the path when answer is called.
    if (!is_hex(item["session"].get<std::string>(), 32)) continue;
    offers.push_back(Offer{item["session"], item["offer"]});
  }
  return offers;
}

std::expected<void, std::string> Client::answer(const SecretKey& key, std::string_view session, std::string_view sdp) {
  if (!is_hex(session, 32)) return std::unexpected("invalid rendezvous session");
  // The id and session are inside the signed text because wait_answer compares both; the path
  // alone is not signed.
  std::string payload = json{{"id", key.id()}, {"session", std::string(session)}, {"answer", std::string(sdp)}}.dump();
  auto reply = send(http_->origin, url_, "POST", fmt::format("{}/v1/answers/{}", http_->base, session),
                    sign_envelope(key, kAnswerDomain, payload));
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 204)
    return std::unexpected(fmt::format("the rendezvous refused the answer: {}", refusal(*reply)));
  return {};
}

std::expected<std::string, std::string> Client::wait_answer(const PublicKey& from, std::string_view session,
                                                            std::chrono::seconds wait) {
  if (!is_hex(session, 32)) return std::unexpected("invalid rendezvous session");
  wait = std::min(wait, kMaxWait);
  auto reply = send(http_->origin, url_, "GET",
                    fmt::format("{}/v1/answers/{}?wait={}", http_->base, session, wait.count()), {}, {}, wait);
  if (!reply) return std::unexpected(reply.error());
  // Unlike in poll, a 204 is an error here, since there is no answer to return.
  if (reply->status == 204) return std::unexpected("the endpoint did not answer through the rendezvous");
  if (reply->status != 200) return std::unexpected(fmt::format("rendezvous answer failed: {}", refusal(*reply)));
  auto payload = open_envelope(reply->body, kAnswerDomain, from);
  if (!payload) return std::unexpected(fmt::format("the rendezvous sent a forged answer: {}", payload.error()));
  auto value = parse_json(*payload);
  // A valid signature could belong to an answer for an earlier session, so the session and id
  // inside must match the ones asked for.
  if (!value || !value->is_object() || !(*value)["answer"].is_string() || !(*value)["session"].is_string() ||
      (*value)["session"].get<std::string>() != session || !(*value)["id"].is_string() ||
      (*value)["id"].get<std::string>() != to_hex(from))
    return std::unexpected("the rendezvous sent a forged answer: it answers another session");
  return (*value)["answer"].get<std::string>();
}

std::expected<TurnCredentials, std::string> Client::turn_credentials(const SecretKey& key, std::string_view label) {
  // It goes into the query and the TURN username as it stands.
  if (label.empty() || label.size() > 64 || label.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::unexpected(fmt::format("invalid TURN user label {}", label));
  // The label is signed together with the id, so neither can be exchanged without breaking the
  // signature.
  httplib::Headers headers = signed_headers(key, kTurnDomain, key.id() + "\n" + std::string(label));
  // This path does not carry the id, so a header names the key to verify with.
  headers.emplace("X-Dz-Id", key.id());
  auto reply = send(http_->origin, url_, "GET", fmt::format("{}/v1/turn?user={}", http_->base, label), {}, headers);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return std::unexpected(fmt::format("no TURN credentials: {}", refusal(*reply)));
  auto value = parse_json(reply->body);
  if (!value || !value->is_object() || !(*value)["username"].is_string() || !(*value)["password"].is_string() ||
      !(*value)["ttl"].is_number_unsigned() || !(*value)["uris"].is_array())
    return std::unexpected("the rendezvous sent malformed TURN credentials");
  TurnCredentials out{(*value)["username"], (*value)["password"], (*value)["ttl"], {}};
  // Entries that are not strings are skipped, so the list can end up empty.
  for (auto& uri : (*value)["uris"])
    if (uri.is_string()) out.uris.push_back(uri);
  return out;
}

}  // namespace dz::p2p::rendezvous
