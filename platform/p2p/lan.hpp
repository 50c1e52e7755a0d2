// The endpoint on the local network: published through the Avahi daemon as a DNS-SD service whose
// TXT record names the endpoint id, and found again by that id alone. Publishing never stops the
// endpoint from working: without a daemon it only reports why, and it publishes once one appears.
#pragma once

#include <asio/ip/udp.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dz::p2p {

using Address = asio::ip::udp::endpoint;

inline constexpr const char* kLanServiceType = "_dividavido-handoff._udp";

struct LanState {
  enum class Phase {
    Starting,     // talking to the daemon, or registering
    Published,    // every record is announced
    Unavailable,  // no daemon (or it refused); retried in the background
    Withdrawn,    // the publisher was stopped
  };
  Phase phase = Phase::Starting;
  std::string name;     // the service name in use; changes after a name collision
  std::string failure;  // why, when unavailable
};

// One line for the log, such as "published on the local network as \"desk\"".
std::string describe(const LanState& state);

struct LanOptions {
  // The service name people see in a browser; empty means the machine's host name.
  std::string name;
  // Called on the thread "p2p-lan" on every change of state (it must not stop the publisher), and
  // once more with Withdrawn on the thread that stops it.
  std::function<void(const LanState&)> on_change;
};

// Publishes `id` with the port of the first bound address of each family, under the service
// type above and the TXT record "id=<id>". The records are withdrawn when the object goes.
class LanPublisher {
 public:
  // Never fails: a missing daemon shows in `state()` and is retried.
  static std::unique_ptr<LanPublisher> start(std::string id, std::vector<Address> bound, LanOptions options);
  ~LanPublisher();
  LanPublisher(const LanPublisher&) = delete;
  LanPublisher& operator=(const LanPublisher&) = delete;

  LanState state() const;
  // Waits until `done` holds for the state, or the timeout; answers whether it held.
  bool wait_until(const std::function<bool(const LanState&)>& done, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  explicit LanPublisher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct LanService {
  std::string name;
  std::string host;
  std::string id;  // the TXT "id" value, empty when absent
  Address address;
  std::vector<std::string> txt;
};

// Every service of our type that resolves within `timeout` (it returns earlier once the daemon
// has answered from what it knows and every resolution finished).
std::expected<std::vector<LanService>, std::string> browse_lan(std::chrono::milliseconds timeout);

// The addresses of the endpoint with this id, as soon as it is found; an error after `timeout`.
std::expected<std::vector<Address>, std::string> find_on_lan(std::string_view id, std::chrono::milliseconds timeout);

}  // namespace dz::p2p
