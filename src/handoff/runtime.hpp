// The phone endpoint's life: its key, the start from the network settings, the `HandoffState`
// slot, the restore at start-up, the enabled flag and the shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/ice.hpp"
#include "shell/app.hpp"

namespace dz::handoff {

inline constexpr const char* kHandoffAlpn = "dividavido/handoff/0";
inline constexpr const char* kEnabledKey = "handoff.enabled";
inline constexpr const char* kNetworkKey = "handoff.network";

// A watched version without payload: revocations bump it, stopping the endpoint closes it.
class AuthorizationSignal {
 public:
  void bump();
  void close();
  uint64_t version() const;
  struct Seen {
    bool closed = false;
    uint64_t version = 0;
  };
  // Waits until the version differs from `seen` or the signal closes, at most `limit`.
  Seen wait_change(uint64_t seen, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  uint64_t version_ = 0;
  bool closed_ = false;
};

// What the router's handler for our ALPN holds: the app and its receiver of the signal.
struct HandoffHandler {
  shell::App* app = nullptr;
  std::shared_ptr<AuthorizationSignal> authorization_changes;
  uint64_t version = 0;  // the version when the endpoint started
};

// The running endpoint. Dropping it closes the signal, then the endpoint and its handlers.
struct HandoffState {
  std::string endpoint_id;
  std::vector<p2p::Address> addresses;
  std::unique_ptr<p2p::Router> router;
  // Reachability through the rendezvous when one is set; it goes before the router's endpoint.
  std::unique_ptr<p2p::RelayListener> relay;
  std::shared_ptr<AuthorizationSignal> authorization_changes;
  HandoffState() = default;
  HandoffState(const HandoffState&) = delete;
  HandoffState& operator=(const HandoffState&) = delete;
  ~HandoffState();
};

// The slot: empty while stopped. The commands, the restore's install and the exit lock it.
struct HandoffRuntime {
  std::mutex lock;
  std::unique_ptr<HandoffState> state;
  uint64_t stops = 0;  // `handoff_stop` runs so far: a restore that began before one drops its endpoint
};

// The slot, registered on first use together with its exit step.
std::shared_ptr<HandoffRuntime> handoff_runtime(shell::App& app);

// "handoff.network": where the endpoint listens, whether it is published on the local network, and
// the rendezvous through which phones that know only the endpoint id reach it (relayed by TURN).
struct HandoffNetwork {
  std::vector<std::string> listen{"0.0.0.0:0", "[::]:0"};
  bool lan = true;
  std::optional<std::string> rendezvous_url;
};
HandoffNetwork read_handoff_network(const shell::App& app);

struct BoundEndpoint {
  std::unique_ptr<p2p::Endpoint> endpoint;
  std::unique_ptr<p2p::RelayListener> relay;  // none without a usable rendezvous URL
};

// Binds the endpoint as the network settings say: the one place where every path of the
// endpoint (direct UDP, local-network publishing, the rendezvous and relay) is started. A rendezvous
// URL that is refused (not https, except http on loopback) is logged and leaves the relay off; a
// rendezvous that is down is retried in the background. Neither fails the endpoint.
Result<BoundEndpoint> bind_handoff_endpoint(const HandoffNetwork& network, const p2p::SecretKey& key);

Result<std::unique_ptr<HandoffState>> start_handoff_endpoint(shell::App& app);
void shutdown_handoff_router(std::unique_ptr<HandoffState> state);
void persist_handoff_enabled(shell::App& app, bool enabled);
void restore_handoff_on_start(shell::App& app);
void restore_handoff(shell::App& app);
// Exit step: takes the state out when nobody holds the slot and drops it.
void drop_handoff_at_exit(shell::App& app);

}  // namespace dz::handoff
