// A QUIC v1 endpoint (ngtcp2 + GnuTLS) whose identity is an Ed25519 key presented as a raw public
// key (RFC 7250). All protocol work runs on one Asio thread, "p2p-quic"; connections and streams
// offer blocking calls for worker threads.
#pragma once

#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/p2p/keys.hpp"
#include "platform/p2p/lan.hpp"
#include "platform/p2p/packet_path.hpp"

namespace dz::p2p {

using Address = asio::ip::udp::endpoint;

// Parses "127.0.0.1:0" or "[::1]:0".
std::expected<Address, std::string> parse_address(std::string_view text);

struct Limits {
  std::size_t max_connections = 16;
  std::chrono::milliseconds idle_timeout{30'000};
  // From the first packet until the handler calls `Connection::end_setup` (the request header read).
  std::chrono::milliseconds setup_timeout{10'000};
  // Receive credit of a stream until the handler widens it (before the peer is authorized).
  std::size_t initial_stream_window = 16 * 1024;
  // How long a Retry token stays valid.
  std::chrono::milliseconds retry_token_lifetime{10'000};
};

struct EndpointConfig {
  SecretKey key = SecretKey::generate();
  std::vector<std::string> alpns;  // offered to connecting peers; empty for a pure client
  std::vector<Address> listen;     // bound at start; port 0 picks a free port
  Limits limits;
  // Published on the local network once bound, withdrawn at shutdown; none for a pure client.
  std::optional<LanOptions> lan;
};

namespace detail {
struct EndpointCore;
struct ConnState;
struct StreamState;
}  // namespace detail

// One bidirectional stream. Every call may block and is meant for a worker thread; `cancel`
// may be called from another thread and wakes the blocked call with the given text.
class Stream {
 public:
  // Some bytes (how many), 0 once the peer finished its side, or the failure.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer);
  // Exactly `buffer.size()` bytes; an early end is "stream ended early".
  std::expected<void, std::string> read_exact(std::span<std::uint8_t> buffer);
  // Queues all bytes, blocking while too much is unacknowledged.
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> write_all(std::string_view text);
  // Ends our sending side after what was written.
  std::expected<void, std::string> finish();
  // Blocks until everything written, and the end, was acknowledged by the peer, or the timeout.
  std::expected<void, std::string> wait_acknowledged(std::chrono::milliseconds timeout);
  // Asks the peer to stop sending (STOP_SENDING) with an application code.
  void stop_sending(std::uint64_t code);
  // Abandons our sending side (RESET_STREAM) with an application code.
  void reset(std::uint64_t code);
  void cancel(std::string reason);
  // Undoes `cancel`: later calls work again (a handler answers after cancelling a blocked read).
  void clear_cancel();
  // Raises the receive credit to `window` bytes ahead of what was read (it never shrinks).
  void widen_window(std::size_t window);
  // Bytes the peer has delivered so far, read or not.
  std::uint64_t received_bytes() const;
  std::int64_t id() const;

  explicit Stream(std::shared_ptr<detail::StreamState> state);

 private:
  std::shared_ptr<detail::StreamState> state_;
};

class Connection {
 public:
  // Server side: the stream the peer opens (waits for it).
  std::expected<Stream, std::string> accept_stream();
  // Client side: a new bidirectional stream; fails at once when the peer allows no more.
  std::expected<Stream, std::string> open_stream();
  // The setup deadline (handshake + request header) no longer applies, and from now on the
  // connection is kept alive with PINGs while the peer answers them.
  void end_setup();
  std::string alpn() const;
  Address remote() const;
  // Closes with an application code (CONNECTION_CLOSE); blocked calls fail.
  void close(std::uint64_t code = 0, std::string_view reason = {});
  // Blocks until the connection is gone; the text tells why ("closed by peer", "idle timeout", ...).
  std::string wait_closed();
  // Until `timeout`; true when closed.
  bool wait_closed_for(std::chrono::milliseconds timeout);
  // Client side: moves the connection to a new local address (active migration).
  std::expected<void, std::string> migrate(const Address& local);
  // Client side, for tests: the local address changes without the client noticing (NAT rebinding).
  std::expected<void, std::string> rebind(const Address& local);

  explicit Connection(std::shared_ptr<detail::ConnState> state);

 private:
  std::expected<void, std::string> move_to(const Address& local, bool validate);
  std::shared_ptr<detail::ConnState> state_;
};

struct ConnectOptions {
  Address remote;
  PublicKey pinned;  // the endpoint id the peer was given
  std::string alpn;
  std::optional<Address> local;  // the unspecified address of the remote's family when absent
  std::chrono::milliseconds timeout{10'000};
  // Through this path instead of a socket of our own (`remote` and `local` are then the path's).
  std::shared_ptr<PacketPath> path;
};

class Endpoint {
 public:
  // Binds every listen address and starts the "p2p-quic" thread.
  static std::expected<std::unique_ptr<Endpoint>, std::string> bind(EndpointConfig config);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  std::string id() const;
  std::vector<Address> local_addresses() const;
  std::size_t connection_count() const;
  // The local network publisher when `EndpointConfig::lan` asked for one; valid until shutdown.
  const LanPublisher* lan() const;

  // Called on the "p2p-quic" thread once per connection whose handshake completed.
  void on_connection(std::function<void(Connection)> accept);
  std::expected<Connection, std::string> connect(const ConnectOptions& options);
  // Peers reach the endpoint through `path` too, as through a listen address, until detached.
  void attach_path(const std::shared_ptr<PacketPath>& path);
  void detach_path(const std::shared_ptr<PacketPath>& path);
  // Closes every connection; blocked stream calls fail with `failure`. Idempotent.
  void shutdown(const std::string& failure);

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);
  std::shared_ptr<detail::EndpointCore> core_;
};

// ALPN → handler. Each accepted connection runs its handler once, on a bounded pool of threads
// named "p2p-conn"; a connection whose ALPN has no handler is closed.
class Router {
 public:
  using Handler = std::function<void(Connection)>;
  explicit Router(std::unique_ptr<Endpoint> endpoint, std::size_t workers = 16);
  ~Router();
  void add(std::string alpn, Handler handler);
  void spawn();
  Endpoint& endpoint() { return *endpoint_; }
  // Stops accepting, shuts the endpoint down with `failure` and waits for the handlers; reports
  // a handler that failed.
  std::expected<void, std::string> shutdown(const std::string& failure = "endpoint shut down");

 private:
  struct Pool;
  std::unique_ptr<Endpoint> endpoint_;
  std::vector<std::pair<std::string, Handler>> handlers_;
  std::unique_ptr<Pool> pool_;
  std::size_t workers_;
};

}  // namespace dz::p2p
