// A phone for the tests: a client of the peer-to-peer endpoint that sends one request (length,
// header, audio) and reads the desktop's event lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/p2p/endpoint.hpp"

namespace dz::test {

using nlohmann::json;

class PhoneSession {
 public:
  // Connects to the endpoint at `address` whose id is `endpoint_id` and opens the stream.
  static std::unique_ptr<PhoneSession> open(const p2p::Address& address, const std::string& endpoint_id);
  ~PhoneSession();

  bool write(std::string_view bytes);
  bool write_header(const json& header);
  void finish();
  // The next event line as JSON; none at the end of the stream (or on a failure, see `failure`).
  std::optional<json> next_event(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Every remaining event.
  std::vector<json> read_all();
  std::string failure;

 private:
  std::unique_ptr<p2p::Endpoint> endpoint_;
  std::optional<p2p::Connection> connection_;
  std::optional<p2p::Stream> stream_;
  std::string pending_;
  bool ended_ = false;
};

// One whole request: header, audio, end; answers every event.
std::vector<json> phone_request(const p2p::Address& address, const std::string& endpoint_id, const json& header,
                                std::string_view audio = {});

}  // namespace dz::test
