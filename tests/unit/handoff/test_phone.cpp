/*
 * Plays the phone's side of one request over a single stream. open connects and opens the stream,
 * write_header and write send the request, finish ends the sending side, and next_event cuts the
 * incoming bytes into lines of JSON. Errors do not throw from the stream calls: they are left as
 * text in failure, and the caller sees false or an empty result. phone_request runs these steps in
 * order for tests that need no control in between.
 */
#include "test_phone.hpp"

#include <thread>

namespace dz::test {

// Returns a session even when a step fails. Its stream is then empty, so writes answer false and
// next_event answers nothing, while failure tells why.
std::unique_ptr<PhoneSession> PhoneSession::open(const p2p::Address& address, const std::string& endpoint_id) {
  auto s = std::make_unique<PhoneSession>();
  auto endpoint = p2p::Endpoint::bind(p2p::EndpointConfig{});
  if (!endpoint) {
    s->failure = endpoint.error();
    return s;
  }
  s->endpoint_ = std::move(*endpoint);
  p2p::ConnectOptions options;
  options.remote = address;
  options.pinned = p2p::parse_endpoint_id(endpoint_id).value();
  options.alpn = "dividavido/handoff/0";
  options.timeout = std::chrono::seconds(10);
  auto connection = s->endpoint_->connect(options);
  if (!connection) {
    s->failure = connection.error();
    return s;
  }
  s->connection_ = *connection;
  auto stream = s->connection_->open_stream();
  if (!stream) {
    s->failure = stream.error();
    return s;
  }
  s->stream_ = *stream;
  return s;
}

PhoneSession::~PhoneSession() {
  if (connection_) connection_->close(0);
  if (endpoint_) endpoint_->shutdown("phone done");
}

bool PhoneSession::write(std::string_view bytes) {
  if (!stream_) return false;
  auto r = stream_->write_all(bytes);
  if (!r) failure = r.error();
  return r.has_value();
}

bool PhoneSession::write_header(const json& header) {
  const std::string text = header.dump();
  const auto n = static_cast<uint32_t>(text.size());
  // The length goes out highest byte first: a header of 300 bytes is sent as 0, 0, 1, 44.
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  return write(std::string_view(len, 4)) && write(text);
}

void PhoneSession::finish() {
  if (stream_) (void)stream_->finish();
}

std::optional<json> PhoneSession::next_event(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Complete lines already received are handed out first, even when the stream has ended or the
    // time is up.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      // Parsing without exceptions turns a bad line into a discarded value instead of throwing.
      return json::parse(line, nullptr, false);
    }
    if (ended_ || !stream_ || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::uint8_t buffer[4096];
    auto n = stream_->read(buffer);
    if (!n) {
      failure = n.error();
      ended_ = true;
      return std::nullopt;
    }
    if (*n == 0) {
      ended_ = true;
      if (!pending_.empty()) failure = "unterminated line: " + pending_;
      continue;
    }
    pending_.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

std::vector<json> PhoneSession::read_all() {
  std::vector<json> out;
  while (auto e = next_event()) out.push_back(std::move(*e));
  return out;
}

std::vector<json> phone_request(const p2p::Address& address, const std::string& endpoint_id, const json& header,
                                std::string_view audio) {
  auto s = PhoneSession::open(address, endpoint_id);
  if (!s->write_header(header)) return {json{{"type", "phone-failure"}, {"message", s->failure}}};
  // The desktop may refuse midway and stop reading, so a failed write is ignored and its answer is
  // still read.
  if (!audio.empty()) (void)s->write(audio);
  s->finish();
  return s->read_all();
}

}  // namespace dz::test
