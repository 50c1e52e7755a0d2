// ICE with libnice: candidates gathered (TURN relay candidates from rendezvous credentials), the
// offer and answer carried through the rendezvous mailbox, and QUIC over the selected pair. All
// libnice work runs on one GLib thread, "p2p-ice".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/packet_path.hpp"
#include "platform/p2p/rendezvous.hpp"

namespace dz::p2p {

struct TurnServer {
  std::string host;  // an IP address
  std::uint16_t port = 3478;
  std::string username;
  std::string password;
};

// "turn:host:port" (UDP) with the credentials; a host name is resolved here.
std::expected<TurnServer, std::string> turn_server(const rendezvous::TurnCredentials& credentials);

struct IceConfig {
  // Only these local addresses are gathered when any is given (loopback is never gathered by itself).
  std::vector<std::string> local_addresses;
  std::optional<TurnServer> turn;
  // Only relayed candidates are used.
  bool force_relay = false;
  std::chrono::milliseconds gather_timeout{10'000};
};

struct SelectedPair {
  std::string local_type;  // "host", "server-reflexive", "peer-reflexive", "relayed"
  std::string remote_type;
  Address local;
  Address remote;
  bool relayed() const { return local_type == "relayed" || remote_type == "relayed"; }
};

// One ICE agent with one stream of one component.
class IceAgent {
 public:
  static std::expected<std::unique_ptr<IceAgent>, std::string> create(const IceConfig& config, bool controlling);
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  // Gathers (once) and gives our credentials and candidates as SDP.
  std::expected<std::string, std::string> local_description();
  std::size_t relayed_candidates() const;
  std::expected<void, std::string> set_remote_description(const std::string& sdp);
  // The selected pair as a packet path, once connectivity checks succeed.
  std::expected<std::shared_ptr<PacketPath>, std::string> wait_connected(std::chrono::milliseconds timeout);
  std::optional<SelectedPair> selected_pair() const;

 private:
  struct State;
  explicit IceAgent(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct RelaySettings {
  std::string rendezvous_url;
  IceConfig ice;
  bool use_turn = true;  // ask the rendezvous for TURN credentials
  std::chrono::milliseconds connect_timeout{20'000};
  // The listener's reachability, on its mailbox thread: true once the record is published, false
  // with the reason while the rendezvous cannot be reached or refuses (again when the reason changes).
  std::function<void(bool reachable, const std::string& why)> on_change;
};

// The desktop side: publishes the endpoint's record at the rendezvous, answers every offer left in
// its mailbox with an ICE agent of its own and attaches the connected pair to the endpoint. It must
// go before the endpoint.
class RelayListener {
 public:
  // Fails (with the rendezvous' text) when the record cannot be published.
  static std::expected<std::unique_ptr<RelayListener>, std::string> start(Endpoint& endpoint, const SecretKey& key,
                                                                          RelaySettings settings,
                                                                          std::vector<std::string> addresses = {});
  // Fails only for an unusable URL: a rendezvous that is down or refuses is retried with back-off
  // (1 s doubling to 30 s), and the record is published again after every failed poll (a restarted
  // rendezvous has forgotten it) and every third of the lifetime the rendezvous gives it.
  static std::expected<std::unique_ptr<RelayListener>, std::string> keep(Endpoint& endpoint, const SecretKey& key,
                                                                         RelaySettings settings,
                                                                         std::vector<std::string> addresses = {});
  ~RelayListener();
  // The last failure of the mailbox loop or of an offer ("" while all is well).
  std::string last_failure() const;
  // Pairs connected so far (newest last).
  std::vector<SelectedPair> pairs() const;

 private:
  struct Loop;
  explicit RelayListener(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}
  // The mailbox thread: publishes first unless `published`, then polls until the listener goes.
  static void run(std::shared_ptr<Loop> loop, std::vector<std::string> addresses, bool published);
  std::shared_ptr<Loop> loop_;
};

// The phone side: a QUIC connection to `pinned` through the rendezvous and ICE.
struct RelayConnectOptions {
  RelaySettings settings;
  PublicKey pinned;
  std::string alpn;
  // Published at the rendezvous to sign the request for TURN credentials.
  SecretKey identity = SecretKey::generate();
};

struct RelayedConnection {
  Connection connection;
  std::unique_ptr<IceAgent> agent;  // keeps the path alive; drop it after the connection
  SelectedPair pair;
};

// Every failure reads "relay failed: <why>".
std::expected<RelayedConnection, std::string> connect_via_relay(Endpoint& client, const RelayConnectOptions& options);

}  // namespace dz::p2p
