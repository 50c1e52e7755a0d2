// The endpoint's shared state: the connection, stream and socket records that the "p2p-quic"
// thread (endpoint_core.cpp) and the public API (endpoint.cpp) both work on, under `EndpointCore::mu`.
#pragma once

#include "platform/p2p/endpoint.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <pthread.h>
#include <sodium.h>

#include <fmt/format.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace dz::p2p {

using Clock = std::chrono::steady_clock;

namespace detail {

inline constexpr std::size_t kCidLen = 18;
// Unacknowledged bytes a writer may have queued before write_all blocks.
inline constexpr std::size_t kSendBuffer = 1024 * 1024;
inline constexpr std::size_t kChunk = 64 * 1024;
// Our own receive credit on streams we open (we trust the peer we dialled).
inline constexpr std::uint64_t kClientStreamWindow = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxPacket = 1452;
inline constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-SRV-ALL:+CTYPE-SRV-RAWPK";
// DER prefix of an Ed25519 SubjectPublicKeyInfo; the 32 key bytes follow.
inline constexpr std::uint8_t kEd25519SpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

ngtcp2_tstamp now_ts();
Clock::time_point to_time_point(ngtcp2_tstamp ts);
std::uint64_t to_duration(std::chrono::milliseconds ms);
void random_bytes(std::uint8_t* dest, std::size_t len);
bool debug_log_enabled();
ngtcp2_cid random_cid();
std::string cid_key(const std::uint8_t* data, std::size_t len);
ngtcp2_addr as_addr(const Address& a);
Address from_addr(const ngtcp2_addr& a);
std::string peer_close_text(ngtcp2_conn* conn);
// ngtcp2's own log of a connection, printed with DZ_P2P_DEBUG=1.
void debug_log(void* user_data, const char* format, ...);
ngtcp2_callbacks make_callbacks(bool server);

struct Socket {
  explicit Socket(asio::io_context& io) : sock(io) {}
  asio::ip::udp::socket sock;
  Address local;
  Address from;
  std::array<std::uint8_t, 65536> buffer;
  std::weak_ptr<ConnState> owner;  // client sockets belong to one connection
  bool listen = false;
  // A path instead of the socket: datagrams queue in `inbox` until the "p2p-quic" thread reads them.
  std::shared_ptr<PacketPath> path;
  std::mutex inbox_mu;
  std::deque<std::vector<std::uint8_t>> inbox;
  bool inbox_posted = false;
};

struct StreamState {
  std::weak_ptr<ConnState> conn;
  std::int64_t id = -1;
  bool refused = false;
  // receiving
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_head = 0;
  std::uint64_t rx_received = 0;
  std::uint64_t window = 0;
  bool rx_fin = false;
  std::optional<std::string> rx_error;
  // sending: bytes stay in `tx` until the peer acknowledges them
  std::deque<std::vector<std::uint8_t>> tx;
  std::uint64_t tx_base = 0;
  std::uint64_t tx_total = 0;
  std::uint64_t tx_written = 0;
  std::uint64_t tx_acked = 0;
  bool fin_requested = false;
  bool fin_written = false;
  bool tx_blocked = false;
  std::optional<std::string> tx_error;
  std::optional<std::string> cancelled;
};

struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(std::shared_ptr<EndpointCore> c, asio::io_context& io) : core(std::move(c)), timer(io), setup_timer(io) {}
  std::shared_ptr<EndpointCore> core;
  bool server = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  asio::steady_timer timer;
  asio::steady_timer setup_timer;
  std::vector<std::string> cids;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming;
  std::vector<std::int64_t> refuse;
  bool stream_seen = false;
  bool handshake_done = false;
  bool handshake_confirmed = false;  // a client may migrate only from here on (RFC 9000 §9)
  bool announced = false;
  bool setup_done = false;
  // Keep-alive: what end_setup asked for, and what ngtcp2 was last given.
  ngtcp2_duration keep_alive = 0;
  ngtcp2_duration keep_alive_set = 0;
  bool closed = false;
  bool flush_posted = false;
  std::string close_text;
  // After our CONNECTION_CLOSE: that packet, sent again to what still arrives during the closing
  // period (3 PTO), at the 1st, 2nd, 4th, 8th... packet.
  std::vector<std::uint8_t> close_packet;
  std::shared_ptr<Socket> close_socket;  // found while the connection still knew its path
  Address close_remote;
  bool closing = false;
  std::uint64_t closing_seen = 0;
  std::uint64_t closing_next_answer = 1;
  std::string tls_failure;
  std::string alpn;
  Address remote;
  PublicKey pinned{};
  std::vector<std::shared_ptr<Socket>> sockets;  // client only
  std::condition_variable cv;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore() : work(asio::make_work_guard(io)) {}
  ~EndpointCore() {
    if (server_cred) gnutls_certificate_free_credentials(server_cred);
    if (client_cred) gnutls_certificate_free_credentials(client_cred);
    sodium_memzero(retry_secret.data(), retry_secret.size());
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  std::mutex mu;
  EndpointConfig config;
  gnutls_certificate_credentials_t server_cred = nullptr;
  gnutls_certificate_credentials_t client_cred = nullptr;
  std::vector<std::string> alpn_storage;
  std::vector<std::shared_ptr<Socket>> listen;
  std::vector<std::shared_ptr<Socket>> paths;  // attached packet paths, used like listen sockets
  std::map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::set<std::shared_ptr<ConnState>> conns;
  std::set<std::shared_ptr<ConnState>> closing;  // closed by us, in their closing period
  std::array<std::uint8_t, 32> retry_secret{};
  std::function<void(Connection)> acceptor;
  std::unique_ptr<LanPublisher> lan;
  std::vector<std::shared_ptr<ConnState>> to_announce;
  std::set<std::shared_ptr<ConnState>> touched;  // read from in this batch; written after it
  bool shut = false;
  bool stopped = false;
  std::string shut_text;

  // Everything below runs with `mu` held.
  void start_receive(const std::shared_ptr<Socket>& s);
  void on_datagram(const std::shared_ptr<Socket>& s, std::size_t n);
  void accept_initial(const std::shared_ptr<Socket>& s, const std::uint8_t* data, std::size_t n);
  void read_packet(const std::shared_ptr<ConnState>& c, const std::shared_ptr<Socket>& s, const std::uint8_t* data,
                   std::size_t n);
  void flush(const std::shared_ptr<ConnState>& c);
  void schedule_flush(const std::shared_ptr<ConnState>& c);
  void arm_timer(const std::shared_ptr<ConnState>& c);
  void update_keep_alive(const std::shared_ptr<ConnState>& c);
  void send_close(const std::shared_ptr<ConnState>& c, ngtcp2_connection_close_error& ccerr);
  void close_app(const std::shared_ptr<ConnState>& c, std::uint64_t code, std::string_view reason,
                 const std::string& text);
  void fail(const std::shared_ptr<ConnState>& c, int liberr);
  // By value: the caller's pointer may live in a map these erase from.
  void teardown(std::shared_ptr<ConnState> c, const std::string& text);
  void forget(std::shared_ptr<ConnState> c);
  void answer_closing(const std::shared_ptr<ConnState>& c);
  void negotiate_version(const std::shared_ptr<Socket>& s, const ngtcp2_version_cid& vc, std::size_t n);
  void send(const std::shared_ptr<Socket>& s, const Address& to, const std::uint8_t* data, std::size_t n);
  std::shared_ptr<Socket> socket_for(const std::shared_ptr<ConnState>& c, const Address& local);
  std::expected<void, std::string> setup_tls(const std::shared_ptr<ConnState>& c);
  std::expected<std::shared_ptr<Socket>, std::string> open_socket(const Address& local, bool listen);
  std::shared_ptr<Socket> path_socket(const std::shared_ptr<PacketPath>& path, bool listen);
  void drain_path(const std::shared_ptr<Socket>& s);
  void after_io();
};

}  // namespace detail

using detail::ConnState;
using detail::EndpointCore;
using detail::Socket;
using detail::StreamState;

}  // namespace dz::p2p
