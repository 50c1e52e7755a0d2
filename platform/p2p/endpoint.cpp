#include "platform/p2p/endpoint.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <pthread.h>
#include <sodium.h>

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
#include <fmt/format.h>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace dz::p2p {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kCidLen = 18;
// Unacknowledged bytes a writer may have queued before write_all blocks.
constexpr std::size_t kSendBuffer = 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
// Our own receive credit on streams we open (we trust the peer we dialled).
constexpr std::uint64_t kClientStreamWindow = 4 * 1024 * 1024;
constexpr std::size_t kMaxPacket = 1452;
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-SRV-ALL:+CTYPE-SRV-RAWPK";
// DER prefix of an Ed25519 SubjectPublicKeyInfo; the 32 key bytes follow.
constexpr std::uint8_t kEd25519SpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                               0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

std::uint64_t to_duration(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>(ms.count()) * NGTCP2_MILLISECONDS;
}

void random_bytes(std::uint8_t* dest, std::size_t len) { randombytes_buf(dest, len); }

// DZ_P2P_DEBUG=1 prints ngtcp2's own log of every connection to stderr (very verbose).
bool debug_log_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("DZ_P2P_DEBUG");
    return v && *v && std::string_view(v) != "0";
  }();
  return enabled;
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLen;
  random_bytes(cid.data, kCidLen);
  return cid;
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

ngtcp2_addr as_addr(const Address& a) {
  return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(a.data())),
                     static_cast<ngtcp2_socklen>(a.size())};
}

Address from_addr(const ngtcp2_addr& a) {
  Address out;
  std::memcpy(out.data(), a.addr, a.addrlen);
  out.resize(a.addrlen);
  return out;
}

std::string peer_close_text(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    return reason.empty() ? fmt::format("closed by peer (code {})", ccerr.error_code)
                          : fmt::format("closed by peer (code {}): {}", ccerr.error_code, reason);
  if (ccerr.error_code == NGTCP2_CONNECTION_REFUSED) return "connection refused by peer";
  if (ccerr.error_code == 0) return "closed by peer";
  if ((ccerr.error_code & ~0xffULL) == NGTCP2_CRYPTO_ERROR)
    return fmt::format("handshake failed: peer sent TLS alert {}",
                       gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(ccerr.error_code & 0xff)));
  return fmt::format("closed by peer: transport error {:#x}{}{}", ccerr.error_code, reason.empty() ? "" : " ", reason);
}

}  // namespace

namespace detail {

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
  ConnState(std::shared_ptr<EndpointCore> c, asio::io_context& io)
      : core(std::move(c)), timer(io), setup_timer(io) {}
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
  void read_packet(const std::shared_ptr<ConnState>& c, const std::shared_ptr<Socket>& s,
                   const std::uint8_t* data, std::size_t n);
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

namespace {

ConnState* state_of(void* user_data) { return static_cast<ConnState*>(user_data); }

void debug_log(void* user_data, const char* format, ...) {
  std::array<char, 1024> line;
  va_list args;
  va_start(args, format);
  std::vsnprintf(line.data(), line.size(), format, args);
  va_end(args);
  std::fprintf(stderr, "[p2p %s] %s\n", state_of(user_data)->server ? "server" : "client", line.data());
}

std::shared_ptr<StreamState> find_stream(ConnState* c, std::int64_t id) {
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second;
}

int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user_data, void*) {
  ConnState* c = state_of(user_data);
  auto s = find_stream(c, id);
  if (!s) return 0;
  if (!s->refused && len > 0 && !s->rx_error) {
    s->rx.emplace_back(data, data + len);
    s->rx_received += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  c->cv.notify_all();
  return 0;
}

int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
  ConnState* c = state_of(user_data);
  auto s = std::make_shared<StreamState>();
  s->conn = c->weak_from_this();
  s->id = id;
  s->window = c->core->config.limits.initial_stream_window;
  // One connection carries one request: any later stream is refused.
  if (c->stream_seen) {
    s->refused = true;
    c->refuse.push_back(id);
  } else {
    c->stream_seen = true;
    c->incoming.push_back(s);
  }
  c->streams[id] = s;
  c->cv.notify_all();
  return 0;
}

int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user_data, void*) {
  ConnState* c = state_of(user_data);
  auto s = find_stream(c, id);
  if (!s) return 0;
  s->tx_acked = std::max(s->tx_acked, offset + len);
  while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked) {
    s->tx_base += s->tx.front().size();
    s->tx.pop_front();
  }
  c->cv.notify_all();
  return 0;
}

int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data, void*) {
  ConnState* c = state_of(user_data);
  if (auto s = find_stream(c, id)) {
    if (!s->rx_fin && !s->rx_error) s->rx_error = "stream closed";
    // Closed with data still unacknowledged: the peer stopped reading and the rest is lost.
    if (s->tx_acked < s->tx_total && !s->tx_error) s->tx_error = "stream closed";
  }
  c->streams.erase(id);
  c->cv.notify_all();
  return 0;
}

int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
  ConnState* c = state_of(user_data);
  // A stream reset before any of its data arrived was never opened: show it to the handler too.
  if (!find_stream(c, id) && c->server) on_stream_open(nullptr, id, user_data);
  if (auto s = find_stream(c, id)) {
    s->rx_error = fmt::format("stream reset by peer (code {})", code);
    c->cv.notify_all();
  }
  return 0;
}

int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
  if (auto s = find_stream(state_of(user_data), id)) s->tx_blocked = false;
  return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
  ConnState* c = state_of(user_data);
  c->handshake_done = true;
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) == 0)
    c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  c->cv.notify_all();
  return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* user_data) {
  ConnState* c = state_of(user_data);
  c->handshake_confirmed = true;
  c->cv.notify_all();
  return 0;
}

void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
  ConnState* c = state_of(user_data);
  cid->datalen = cidlen;
  random_bytes(cid->data, cidlen);
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  std::string key = cid_key(cid->data, cidlen);
  c->cids.push_back(key);
  if (c->server) c->core->by_cid[key] = c->shared_from_this();
  return 0;
}

int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  ConnState* c = state_of(user_data);
  std::string key = cid_key(cid->data, cid->datalen);
  c->core->by_cid.erase(key);
  std::erase(c->cids, key);
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

// The client's check of the server's raw public key against the pinned endpoint id.
int verify_pinned_key(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ConnState* c = static_cast<ConnState*>(ref->user_data);
  auto refuse = [&](std::string why) {
    c->tls_failure = std::move(why);
    return GNUTLS_E_CERTIFICATE_ERROR;
  };
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_SERVER) != GNUTLS_CRT_RAWPK)
    return refuse("the peer presented no raw public key");
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  if (!peers || count != 1) return refuse("the peer presented no raw public key");
  const gnutls_datum_t& spki = peers[0];
  if (spki.size != sizeof kEd25519SpkiPrefix + kPublicKeyBytes ||
      std::memcmp(spki.data, kEd25519SpkiPrefix, sizeof kEd25519SpkiPrefix) != 0)
    return refuse("the peer's key is not an Ed25519 key");
  if (sodium_memcmp(spki.data + sizeof kEd25519SpkiPrefix, c->pinned.data(), kPublicKeyBytes) != 0)
    return refuse("the peer's key does not match the pinned endpoint id");
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  return cb;
}

}  // namespace

// ---- the endpoint core, on the "p2p-quic" thread unless said otherwise ----

namespace detail {

std::expected<std::shared_ptr<Socket>, std::string> EndpointCore::open_socket(const Address& local, bool is_listen) {
  auto s = std::make_shared<Socket>(io);
  std::error_code ec;
  s->sock.open(local.protocol(), ec);
  if (!ec && local.address().is_v6()) s->sock.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s->sock.bind(local, ec);
  if (!ec) {
    // A burst larger than the default buffer is dropped and then paced down as if it were loss.
    std::error_code ignored;
    s->sock.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ignored);
    s->sock.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ignored);
  }
  if (ec) return std::unexpected(fmt::format("failed to bind {}: {}", fmt::format("{}", local.address().to_string()) +
                                                                         ":" + std::to_string(local.port()),
                                             ec.message()));
  s->local = s->sock.local_endpoint(ec);
  s->listen = is_listen;
  return s;
}

void EndpointCore::start_receive(const std::shared_ptr<Socket>& s) {
  if (s->path) return;  // the path delivers by itself
  s->sock.async_receive_from(asio::buffer(s->buffer), s->from,
                             [self = shared_from_this(), s](const std::error_code& ec, std::size_t n) {
                               if (ec == asio::error::operation_aborted) return;
                               {
                                 std::lock_guard lock(self->mu);
                                 if (self->stopped || !s->sock.is_open()) return;
                                 if (!ec) self->on_datagram(s, n);
                                 // Drain what else is queued, then write once per connection.
                                 for (int i = 0; i < 64 && s->sock.is_open(); ++i) {
                                   std::error_code more;
                                   if (s->sock.available(more) == 0 || more) break;
                                   std::size_t len = s->sock.receive_from(asio::buffer(s->buffer), s->from, 0, more);
                                   if (more) break;
                                   self->on_datagram(s, len);
                                 }
                                 auto touched = std::move(self->touched);
                                 self->touched.clear();
                                 for (auto& c : touched) self->flush(c);
                                 if (s->sock.is_open()) self->start_receive(s);
                               }
                               self->after_io();
                             });
}

void EndpointCore::after_io() {
  std::vector<std::shared_ptr<ConnState>> ready;
  std::function<void(Connection)> accept;
  {
    std::lock_guard lock(mu);
    ready.swap(to_announce);
    accept = acceptor;
  }
  for (auto& c : ready) {
    if (accept) {
      accept(Connection(c));
    } else {
      std::lock_guard lock(mu);
      close_app(c, 0, "no handler", "no handler for the connection");
    }
  }
}

void EndpointCore::on_datagram(const std::shared_ptr<Socket>& s, std::size_t n) {
  // Anyone on the network can send us anything: ngtcp2 asserts on an empty datagram (the process
  // would abort); shorter than a header it refuses by itself.
  if (n == 0) return;
  const std::uint8_t* data = s->buffer.data();
  if (!s->listen) {
    if (auto owner = s->owner.lock()) read_packet(owner, s, data, n);
    return;
  }
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen);
  // We speak v1 alone, also where ngtcp2 knows a draft version. Version 0 is itself a negotiation,
  // never answered (nor is a short header, whose version reads 0 too).
  if ((rv == NGTCP2_ERR_VERSION_NEGOTIATION || rv == 0) && vc.version != 0 && vc.version != NGTCP2_PROTO_VER_V1)
    return negotiate_version(s, vc, n);
  if (rv != 0) return;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    read_packet(it->second, s, data, n);
    return;
  }
  accept_initial(s, data, n);
}

void EndpointCore::negotiate_version(const std::shared_ptr<Socket>& s, const ngtcp2_version_cid& vc, std::size_t n) {
  // Only a datagram the size of a client's first one is answered (no amplification).
  if (shut || n < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  random_bytes(&unused, 1);
  // Other versions may carry connection ids of up to 255 bytes each, echoed back as they came.
  std::array<std::uint8_t, 64 + 2 * 255> out;
  ngtcp2_ssize len = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                         vc.dcidlen, versions, std::size(versions));
  if (len > 0) send(s, s->from, out.data(), static_cast<std::size_t>(len));
}

void EndpointCore::accept_initial(const std::shared_ptr<Socket>& s, const std::uint8_t* data, std::size_t n) {
  if (shut) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  // Never answer more than the client sent before its address is validated.
  if (n < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
  const Address from = s->from;
  std::array<std::uint8_t, kMaxPacket> out;
  auto refuse = [&](std::uint64_t code, std::string_view reason) {
    ngtcp2_ssize len = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid,
                                                            code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                            reason.size());
    if (len > 0) send(s, from, out.data(), static_cast<std::size_t>(len));
  };
  if (conns.size() >= config.limits.max_connections) return refuse(NGTCP2_CONNECTION_REFUSED, "too many connections");
  const ngtcp2_tstamp ts = now_ts();
  if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid retry_scid = random_cid();
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
        token.data(), retry_secret.data(), retry_secret.size(), hd.version,
        reinterpret_cast<const ngtcp2_sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size()), &retry_scid,
        &hd.dcid, ts);
    if (tokenlen < 0) return;
    ngtcp2_ssize len = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                                 token.data(), static_cast<std::size_t>(tokenlen));
    if (len > 0) send(s, from, out.data(), static_cast<std::size_t>(len));
    return;
  }
  ngtcp2_cid odcid{};
  if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret.data(), retry_secret.size(),
                                       hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                                       static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
                                       to_duration(config.limits.retry_token_lifetime), ts) != 0)
    return refuse(NGTCP2_INVALID_TOKEN, "invalid token");

  auto c = std::make_shared<ConnState>(shared_from_this(), io);
  c->server = true;
  c->remote = from;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = ts;
  settings.token = hd.token;
  settings.handshake_timeout = to_duration(config.limits.setup_timeout);
  settings.max_tx_udp_payload_size = kMaxPacket;
  if (debug_log_enabled()) settings.log_printf = debug_log;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_remote = config.limits.initial_stream_window;
  params.initial_max_data = config.limits.initial_stream_window;
  params.initial_max_streams_bidi = 1;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_duration(config.limits.idle_timeout);
  params.original_dcid = odcid;
  params.retry_scid = hd.dcid;
  params.retry_scid_present = 1;
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  ngtcp2_cid scid = random_cid();
  ngtcp2_path path{as_addr(s->local), as_addr(from), nullptr};
  ngtcp2_callbacks cb = make_callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                             c.get()) != 0)
    return;
  if (!setup_tls(c)) {
    ngtcp2_conn_del(c->conn);
    c->conn = nullptr;
    return;
  }
  for (const ngtcp2_cid* id : {&scid, &hd.dcid}) {
    std::string key = cid_key(id->data, id->datalen);
    c->cids.push_back(key);
    by_cid[key] = c;
  }
  conns.insert(c);
  c->setup_timer.expires_after(config.limits.setup_timeout);
  c->setup_timer.async_wait([self = shared_from_this(), w = std::weak_ptr(c)](const std::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(self->mu);
    auto c = w.lock();
    if (c && !c->closed && !c->setup_done) self->close_app(c, 0, "setup timed out", "setup timed out");
  });
  read_packet(c, s, data, n);
}

std::expected<void, std::string> EndpointCore::setup_tls(const std::shared_ptr<ConnState>& c) {
  unsigned flags = (c->server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS;
  if (gnutls_init(&c->tls, flags) != 0) return std::unexpected("TLS session failed");
  auto fail = [&](const char* what) -> std::expected<void, std::string> {
    gnutls_deinit(c->tls);
    c->tls = nullptr;
    return std::unexpected(std::string(what));
  };
  if (gnutls_priority_set_direct(c->tls, kPriority, nullptr) != 0) return fail("TLS priority failed");
  if (c->server) {
    if (ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0) return fail("TLS setup failed");
    gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, server_cred);
    std::vector<gnutls_datum_t> protos;
    for (auto& a : alpn_storage)
      protos.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
    if (protos.empty() ||
        gnutls_alpn_set_protocols(c->tls, protos.data(), static_cast<unsigned>(protos.size()),
                                  GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) != 0)
      return fail("TLS ALPN setup failed");
  } else {
    if (ngtcp2_crypto_gnutls_configure_client_session(c->tls) != 0) return fail("TLS setup failed");
    gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, client_cred);
    gnutls_session_set_verify_function(c->tls, verify_pinned_key);
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(c->alpn.data()), static_cast<unsigned>(c->alpn.size())};
    if (gnutls_alpn_set_protocols(c->tls, &proto, 1, GNUTLS_ALPN_MANDATORY) != 0) return fail("TLS ALPN setup failed");
  }
  c->ref.get_conn = get_conn;
  c->ref.user_data = c.get();
  gnutls_session_set_ptr(c->tls, &c->ref);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  return {};
}

void EndpointCore::read_packet(const std::shared_ptr<ConnState>& c, const std::shared_ptr<Socket>& s,
                               const std::uint8_t* data, std::size_t n) {
  if (c->closed) {
    if (c->closing) answer_closing(c);
    return;
  }
  ngtcp2_path path{as_addr(s->local), as_addr(s->from), nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, n, now_ts());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) return teardown(c, peer_close_text(c->conn));
    if (rv == NGTCP2_ERR_DROP_CONN) return teardown(c, "connection dropped");
    return fail(c, rv);
  }
  for (std::int64_t id : c->refuse) ngtcp2_conn_shutdown_stream(c->conn, id, 0);
  c->refuse.clear();
  if (c->server && c->handshake_done && !c->announced) {
    c->announced = true;
    to_announce.push_back(c);
  }
  touched.insert(c);
}

void EndpointCore::fail(const std::shared_ptr<ConnState>& c, int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string text;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(c->conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    text = c->tls_failure.empty()
               ? fmt::format("handshake failed: {}",
                             gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert)))
               : fmt::format("handshake failed: {}", c->tls_failure);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    text = ngtcp2_strerror(liberr);
  }
  send_close(c, ccerr);
  teardown(c, text);
}

void EndpointCore::send_close(const std::shared_ptr<ConnState>& c, ngtcp2_connection_close_error& ccerr) {
  if (c->closed || !c->conn || ngtcp2_conn_is_in_closing_period(c->conn) || ngtcp2_conn_is_in_draining_period(c->conn))
    return;
  std::array<std::uint8_t, kMaxPacket> out;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize len = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, out.data(), out.size(), &ccerr, now_ts());
  if (len > 0) {
    c->close_socket = socket_for(c, from_addr(ps.path.local));
    c->close_remote = from_addr(ps.path.remote);
    if (c->close_socket) {
      c->close_packet.assign(out.data(), out.data() + len);
      send(c->close_socket, c->close_remote, out.data(), static_cast<std::size_t>(len));
    }
  }
}

void EndpointCore::close_app(const std::shared_ptr<ConnState>& c, std::uint64_t code, std::string_view reason,
                             const std::string& text) {
  if (c->closed) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  send_close(c, ccerr);
  teardown(c, text);
}

void EndpointCore::teardown(std::shared_ptr<ConnState> c, const std::string& text) {
  if (c->closed) return;
  c->closed = true;
  c->close_text = text;
  conns.erase(c);
  c->timer.cancel();
  c->setup_timer.cancel();
  c->streams.clear();
  c->incoming.clear();
  const auto pto = std::chrono::nanoseconds(c->conn ? ngtcp2_conn_get_pto(c->conn) : 0);
  if (c->conn) ngtcp2_conn_del(c->conn);
  c->conn = nullptr;
  if (c->tls) gnutls_deinit(c->tls);
  c->tls = nullptr;
  c->cv.notify_all();
  // We sent CONNECTION_CLOSE: the peer may not have it yet, so its connection ids and our socket
  // stay to repeat it for three probe timeouts (RFC 9000 10.2.1). A stopping endpoint forgets at once.
  if (!c->close_packet.empty() && !shut) {
    c->closing = true;
    closing.insert(c);
    c->timer.expires_after(std::chrono::duration_cast<Clock::duration>(3 * pto));
    c->timer.async_wait([self = shared_from_this(), w = std::weak_ptr(c)](const std::error_code& ec) {
      if (ec) return;
      std::lock_guard lock(self->mu);
      if (auto c = w.lock(); c && c->closing) self->forget(c);
    });
    return;
  }
  forget(c);
}

void EndpointCore::forget(std::shared_ptr<ConnState> c) {
  for (auto& key : c->cids)
    if (auto it = by_cid.find(key); it != by_cid.end() && it->second == c) by_cid.erase(it);
  c->cids.clear();
  c->timer.cancel();
  for (auto& s : c->sockets) {
    std::error_code ec;
    s->sock.close(ec);
    if (s->path) s->path->set_receiver({});
  }
  c->sockets.clear();
  c->closing = false;
  c->close_packet.clear();
  c->close_socket.reset();
  closing.erase(c);
}

void EndpointCore::answer_closing(const std::shared_ptr<ConnState>& c) {
  if (++c->closing_seen < c->closing_next_answer) return;
  c->closing_next_answer *= 2;
  send(c->close_socket, c->close_remote, c->close_packet.data(), c->close_packet.size());
}

std::shared_ptr<Socket> EndpointCore::socket_for(const std::shared_ptr<ConnState>& c, const Address& local) {
  for (auto& s : c->server ? listen : c->sockets)
    if (s->local == local) return s;
  if (c->server)
    for (auto& s : paths)
      if (s->local == local && s->path->remote() == from_addr(ngtcp2_conn_get_path(c->conn)->remote)) return s;
  if (c->server && !listen.empty()) return nullptr;
  return c->sockets.empty() ? nullptr : c->sockets.back();
}

void EndpointCore::send(const std::shared_ptr<Socket>& s, const Address& to, const std::uint8_t* data, std::size_t n) {
  if (s->path) return s->path->send(std::span(data, n));
  std::error_code ec;
  s->sock.send_to(asio::buffer(data, n), to, 0, ec);
}

void EndpointCore::schedule_flush(const std::shared_ptr<ConnState>& c) {
  if (c->flush_posted || c->closed) return;
  c->flush_posted = true;
  asio::post(io, [self = shared_from_this(), c] {
    std::lock_guard lock(self->mu);
    c->flush_posted = false;
    if (!c->closed) self->flush(c);
  });
}

void EndpointCore::flush(const std::shared_ptr<ConnState>& c) {
  if (c->closed) return;
  for (auto& [id, s] : c->streams) s->tx_blocked = false;
  std::array<std::uint8_t, kMaxPacket> out;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const ngtcp2_tstamp ts = now_ts();
  // A peer's STOP_SENDING shows only when we write to the stream. A writer waiting for acks of
  // bytes ngtcp2 holds already writes nothing more: ask with an empty write, so it learns at once.
  // After our FIN ngtcp2 answers "shut for writing" for the FIN itself as well; once our reading
  // side is over too (FIN or reset from the peer, or our STOP_SENDING), a peer that stops reading
  // shows instead when the stream closes with bytes unacknowledged, so the probe would only lie.
  for (auto it = c->streams.begin(); it != c->streams.end();) {
    auto s = (it++)->second;
    if (s->tx_error || s->tx_acked >= s->tx_total || s->tx_written < s->tx_total || (s->fin_requested && !s->fin_written))
      continue;
    if (s->fin_written && (s->rx_fin || s->rx_error)) continue;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize len =
        ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, out.data(), out.size(), nullptr, 0, s->id, nullptr, 0, ts);
    if (len == NGTCP2_ERR_STREAM_SHUT_WR) {
      s->tx_error = "peer stopped reading";
    } else if (len == NGTCP2_ERR_STREAM_NOT_FOUND) {
      s->tx_error = "stream closed";
      c->streams.erase(s->id);
    } else if (len > 0) {
      if (auto sock = socket_for(c, from_addr(ps.path.local)))
        send(sock, from_addr(ps.path.remote), out.data(), static_cast<std::size_t>(len));
    } else if (len < 0 && ngtcp2_err_is_fatal(static_cast<int>(len))) {
      return fail(c, static_cast<int>(len));
    }
  }
  for (;;) {
    std::shared_ptr<StreamState> pick;
    for (auto& [id, s] : c->streams) {
      if (s->tx_blocked || s->tx_error) continue;
      if (s->tx_written < s->tx_total || (s->fin_requested && !s->fin_written)) {
        pick = s;
        break;
      }
    }
    std::array<ngtcp2_vec, 8> vecs;
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    if (pick) {
      sid = pick->id;
      std::uint64_t offset = pick->tx_base;
      for (auto& chunk : pick->tx) {
        std::uint64_t end = offset + chunk.size();
        if (end > pick->tx_written && nvec < vecs.size()) {
          std::size_t skip = static_cast<std::size_t>(pick->tx_written > offset ? pick->tx_written - offset : 0);
          vecs[nvec++] = ngtcp2_vec{chunk.data() + skip, chunk.size() - skip};
        }
        offset = end;
      }
      if (pick->fin_requested && pick->tx_written + [&] {
            std::uint64_t sum = 0;
            for (std::size_t i = 0; i < nvec; ++i) sum += vecs[i].len;
            return sum;
          }() == pick->tx_total)
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize len = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, out.data(), out.size(), &datalen, flags, sid,
                                                 nvec ? vecs.data() : nullptr, nvec, ts);
    if (pick && datalen >= 0) {
      pick->tx_written += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && pick->tx_written == pick->tx_total) pick->fin_written = true;
    }
    if (len < 0) {
      if (len == NGTCP2_ERR_WRITE_MORE) continue;
      if (len == NGTCP2_ERR_STREAM_DATA_BLOCKED && pick) {
        pick->tx_blocked = true;
        continue;
      }
      if (len == NGTCP2_ERR_STREAM_SHUT_WR && pick) {
        // We did not reset it ourselves, so the peer sent STOP_SENDING.
        if (!pick->tx_error) pick->tx_error = "peer stopped reading";
        continue;
      }
      if (len == NGTCP2_ERR_STREAM_NOT_FOUND && pick) {
        c->streams.erase(pick->id);
        if (!pick->tx_error) pick->tx_error = "stream closed";
        continue;
      }
      return fail(c, static_cast<int>(len));
    }
    if (len == 0) break;
    Address local = from_addr(ps.path.local);
    if (auto s = socket_for(c, local)) send(s, from_addr(ps.path.remote), out.data(), static_cast<std::size_t>(len));
  }
  ngtcp2_conn_update_pkt_tx_time(c->conn, ts);
  c->cv.notify_all();
  update_keep_alive(c);
  arm_timer(c);
}

void EndpointCore::update_keep_alive(const std::shared_ptr<ConnState>& c) {
  // A sender waiting for the peer's credit may have nothing in flight and then stays silent, and
  // ngtcp2 sends no STREAM_DATA_BLOCKED. Should our address have changed under us (a NAT rebinding),
  // the peer's credit goes to the old one and both sides wait until the idle timeout. PINGs every
  // few probe timeouts while data waits show the peer where we are now.
  bool waiting = false;
  for (auto& [id, s] : c->streams)
    if (!s->tx_error && (s->tx_written < s->tx_total || (s->fin_requested && !s->fin_written))) waiting = true;
  ngtcp2_duration want = c->keep_alive;
  if (waiting) {
    const ngtcp2_duration probe = 3 * ngtcp2_conn_get_pto(c->conn);
    if (want == 0 || probe < want) want = probe;
  }
  if (want == c->keep_alive_set) return;
  c->keep_alive_set = want;
  ngtcp2_conn_set_keep_alive_timeout(c->conn, want);
}

void EndpointCore::arm_timer(const std::shared_ptr<ConnState>& c) {
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c->conn);
  if (expiry == UINT64_MAX) {
    c->timer.cancel();
    return;
  }
  c->timer.expires_at(to_time_point(expiry));
  c->timer.async_wait([self = shared_from_this(), w = std::weak_ptr(c)](const std::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard lock(self->mu);
      auto c = w.lock();
      if (!c || c->closed) return;
      int rv = ngtcp2_conn_handle_expiry(c->conn, now_ts());
      if (rv == NGTCP2_ERR_IDLE_CLOSE) return self->teardown(c, "idle timeout");
      if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return self->teardown(c, "handshake timed out");
      if (rv != 0) return self->fail(c, rv);
      self->flush(c);
    }
  });
}

}  // namespace detail

// ---- public API ----

std::expected<Address, std::string> parse_address(std::string_view text) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected(fmt::format("invalid address {}", text));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(fmt::format("invalid address {}", text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    return std::unexpected(fmt::format("invalid address {}", text));
  return Address(address, static_cast<unsigned short>(std::stoul(port)));
}

Stream::Stream(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}

namespace {

// The failure that ends a blocked call, if any; `conn` may be gone already.
std::optional<std::string> stream_failure(const StreamState& s, const std::shared_ptr<ConnState>& c) {
  if (s.cancelled) return s.cancelled;
  if (!c) return std::string("connection closed");
  if (c->closed) return c->close_text;
  return std::nullopt;
}

}  // namespace

std::expected<std::size_t, std::string> Stream::read(std::span<std::uint8_t> buffer) {
  auto c = state_->conn.lock();
  if (!c) return std::unexpected("connection closed");
  auto& core = *c->core;
  std::unique_lock lock(core.mu);
  StreamState& s = *state_;
  c->cv.wait(lock, [&] { return s.cancelled || !s.rx.empty() || s.rx_fin || s.rx_error || c->closed; });
  if (s.cancelled) return std::unexpected(*s.cancelled);
  if (!s.rx.empty()) {
    std::size_t done = 0;
    while (done < buffer.size() && !s.rx.empty()) {
      auto& front = s.rx.front();
      std::size_t take = std::min(buffer.size() - done, front.size() - s.rx_head);
      std::memcpy(buffer.data() + done, front.data() + s.rx_head, take);
      done += take;
      s.rx_head += take;
      if (s.rx_head == front.size()) {
        s.rx.pop_front();
        s.rx_head = 0;
      }
    }
    // Credit follows what the reader consumed, never what merely arrived.
    if (!c->closed && c->conn) {
      ngtcp2_conn_extend_max_stream_offset(c->conn, s.id, done);
      ngtcp2_conn_extend_max_offset(c->conn, done);
      core.schedule_flush(c);
    }
    return done;
  }
  if (s.rx_fin) return 0;
  if (s.rx_error) return std::unexpected(*s.rx_error);
  return std::unexpected(c->close_text);
}

std::expected<void, std::string> Stream::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = read(buffer.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected("stream ended early");
    done += *n;
  }
  return {};
}

std::expected<void, std::string> Stream::write_all(std::string_view text) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<void, std::string> Stream::write_all(std::span<const std::uint8_t> bytes) {
  auto c = state_->conn.lock();
  if (!c) return std::unexpected("connection closed");
  auto& core = *c->core;
  std::unique_lock lock(core.mu);
  StreamState& s = *state_;
  std::size_t done = 0;
  while (done < bytes.size()) {
    c->cv.wait(lock, [&] {
      return s.cancelled || s.tx_error || c->closed || s.tx_total - s.tx_acked < kSendBuffer;
    });
    if (auto failure = stream_failure(s, c)) return std::unexpected(*failure);
    if (s.tx_error) return std::unexpected(*s.tx_error);
    if (s.fin_requested) return std::unexpected("stream already finished");
    std::size_t room = kSendBuffer - static_cast<std::size_t>(s.tx_total - s.tx_acked);
    std::size_t take = std::min({bytes.size() - done, room, kChunk});
    s.tx.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(done),
                      bytes.begin() + static_cast<std::ptrdiff_t>(done + take));
    s.tx_total += take;
    done += take;
    core.schedule_flush(c);
  }
  return {};
}

std::expected<void, std::string> Stream::finish() {
  auto c = state_->conn.lock();
  if (!c) return std::unexpected("connection closed");
  std::lock_guard lock(c->core->mu);
  if (auto failure = stream_failure(*state_, c)) return std::unexpected(*failure);
  if (state_->tx_error) return std::unexpected(*state_->tx_error);
  state_->fin_requested = true;
  c->core->schedule_flush(c);
  return {};
}

std::expected<void, std::string> Stream::wait_acknowledged(std::chrono::milliseconds timeout) {
  auto c = state_->conn.lock();
  if (!c) return std::unexpected("connection closed");
  std::unique_lock lock(c->core->mu);
  StreamState& s = *state_;
  bool done = c->cv.wait_for(lock, timeout, [&] {
    return s.cancelled || s.tx_error || c->closed || (s.tx_acked == s.tx_total && (!s.fin_requested || s.fin_written));
  });
  if (!done) return std::unexpected("timed out waiting for acknowledgement");
  if (s.tx_acked == s.tx_total && !s.tx_error && !s.cancelled) return {};
  if (auto failure = stream_failure(s, c)) return std::unexpected(*failure);
  return std::unexpected(s.tx_error.value_or("stream closed"));
}

void Stream::stop_sending(std::uint64_t code) {
  auto c = state_->conn.lock();
  if (!c) return;
  std::lock_guard lock(c->core->mu);
  if (c->closed) return;
  ngtcp2_conn_shutdown_stream_read(c->conn, state_->id, code);
  state_->rx.clear();
  state_->rx_head = 0;
  if (!state_->rx_error) state_->rx_error = "reading was stopped";
  c->core->schedule_flush(c);
  c->cv.notify_all();
}

void Stream::reset(std::uint64_t code) {
  auto c = state_->conn.lock();
  if (!c) return;
  std::lock_guard lock(c->core->mu);
  if (c->closed) return;
  ngtcp2_conn_shutdown_stream_write(c->conn, state_->id, code);
  if (!state_->tx_error) state_->tx_error = "stream was reset";
  c->core->schedule_flush(c);
  c->cv.notify_all();
}

void Stream::cancel(std::string reason) {
  auto c = state_->conn.lock();
  if (!c) return;
  std::lock_guard lock(c->core->mu);
  state_->cancelled = std::move(reason);
  c->cv.notify_all();
}

void Stream::clear_cancel() {
  auto c = state_->conn.lock();
  if (!c) return;
  std::lock_guard lock(c->core->mu);
  state_->cancelled.reset();
}

void Stream::widen_window(std::size_t window) {
  auto c = state_->conn.lock();
  if (!c) return;
  std::lock_guard lock(c->core->mu);
  if (c->closed || window <= state_->window) return;
  std::uint64_t extra = window - state_->window;
  state_->window = window;
  ngtcp2_conn_extend_max_stream_offset(c->conn, state_->id, extra);
  ngtcp2_conn_extend_max_offset(c->conn, extra);
  c->core->schedule_flush(c);
}

std::uint64_t Stream::received_bytes() const {
  auto c = state_->conn.lock();
  if (!c) return state_->rx_received;
  std::lock_guard lock(c->core->mu);
  return state_->rx_received;
}

std::int64_t Stream::id() const { return state_->id; }

Connection::Connection(std::shared_ptr<detail::ConnState> state) : state_(std::move(state)) {}

std::expected<Stream, std::string> Connection::accept_stream() {
  std::unique_lock lock(state_->core->mu);
  state_->cv.wait(lock, [&] { return !state_->incoming.empty() || state_->closed; });
  if (!state_->incoming.empty()) {
    auto s = state_->incoming.front();
    state_->incoming.pop_front();
    return Stream(s);
  }
  return std::unexpected(state_->close_text);
}

std::expected<Stream, std::string> Connection::open_stream() {
  std::lock_guard lock(state_->core->mu);
  if (state_->closed) return std::unexpected(state_->close_text);
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(state_->conn, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::unexpected("the peer allows no further stream");
  if (rv != 0) return std::unexpected(std::string(ngtcp2_strerror(rv)));
  auto s = std::make_shared<StreamState>();
  s->conn = state_;
  s->id = id;
  s->window = kClientStreamWindow;
  state_->streams[id] = s;
  return Stream(s);
}

void Connection::end_setup() {
  std::lock_guard lock(state_->core->mu);
  state_->setup_done = true;
  // The request may now be quiet for far longer than the idle time (a long transcription): PINGs
  // keep a live peer's connection open, while a peer that stops answering still times out.
  if (state_->conn && !state_->closed) {
    state_->keep_alive = to_duration(state_->core->config.limits.idle_timeout) / 3;
    state_->core->update_keep_alive(state_);
    state_->core->schedule_flush(state_);
  }
}

std::string Connection::alpn() const {
  std::lock_guard lock(state_->core->mu);
  return state_->alpn;
}

Address Connection::remote() const {
  std::lock_guard lock(state_->core->mu);
  if (state_->conn) return from_addr(ngtcp2_conn_get_path(state_->conn)->remote);
  return state_->remote;
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto c = state_;
  asio::post(c->core->io, [c, code, reason = std::string(reason)] {
    std::lock_guard lock(c->core->mu);
    c->core->close_app(c, code, reason, "closed");
  });
}

std::string Connection::wait_closed() {
  std::unique_lock lock(state_->core->mu);
  state_->cv.wait(lock, [&] { return state_->closed; });
  return state_->close_text;
}

bool Connection::wait_closed_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->core->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->closed; });
}

std::expected<void, std::string> Connection::migrate(const Address& local) { return move_to(local, true); }

std::expected<void, std::string> Connection::rebind(const Address& local) { return move_to(local, false); }

std::expected<void, std::string> Connection::move_to(const Address& local, bool validate) {
  auto c = state_;
  auto& core = *c->core;
  {
    std::lock_guard lock(core.mu);
    if (core.stopped || c->closed) return std::unexpected(c->closed ? c->close_text : core.shut_text);
  }
  if (validate) {
    // A client's data can be under way before the server's HANDSHAKE_DONE arrives; ngtcp2 refuses a
    // migration until then, so a move asked for early waits for it.
    std::unique_lock lock(core.mu);
    c->cv.wait_for(lock, std::chrono::seconds(10), [&] { return c->handshake_confirmed || c->closed || core.stopped; });
  }
  std::promise<std::expected<void, std::string>> done;
  auto result = done.get_future();
  asio::post(core.io, [c, local, validate, &done] {
    auto& core = *c->core;
    std::lock_guard lock(core.mu);
    if (c->closed) return done.set_value(std::unexpected(c->close_text));
    if (c->server) return done.set_value(std::unexpected("only a client moves"));
    auto s = core.open_socket(local, false);
    if (!s) return done.set_value(std::unexpected(s.error()));
    (*s)->owner = c;
    if (validate) {
      ngtcp2_path path{as_addr((*s)->local), as_addr(c->remote), nullptr};
      int rv = ngtcp2_conn_initiate_migration(c->conn, &path, now_ts());
      if (rv != 0) return done.set_value(std::unexpected(std::string(ngtcp2_strerror(rv))));
    } else {
      // The address changes under the connection, as behind a NAT that picked a new port.
      ngtcp2_addr addr = as_addr((*s)->local);
      ngtcp2_conn_set_local_addr(c->conn, &addr);
    }
    c->sockets.push_back(*s);
    core.start_receive(*s);
    core.flush(c);
    done.set_value({});
  });
  return result.get();
}

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

std::expected<std::unique_ptr<Endpoint>, std::string> Endpoint::bind(EndpointConfig config) {
  if (sodium_init() < 0) return std::unexpected("libsodium failed to initialise");
  auto core = std::make_shared<EndpointCore>();
  core->config = std::move(config);
  random_bytes(core->retry_secret.data(), core->retry_secret.size());
  for (auto& a : core->config.alpns) {
    if (a.empty() || a.size() > 255) return std::unexpected(fmt::format("invalid ALPN '{}'", a));
    core->alpn_storage.push_back(a);
  }
  if (gnutls_certificate_allocate_credentials(&core->client_cred) != 0)
    return std::unexpected("TLS credentials failed");
  if (!core->config.listen.empty()) {
    if (core->alpn_storage.empty()) return std::unexpected("an endpoint that listens needs an ALPN");
    if (gnutls_certificate_allocate_credentials(&core->server_cred) != 0)
      return std::unexpected("TLS credentials failed");
    const auto& key = core->config.key;
    gnutls_datum_t x{const_cast<unsigned char*>(key.public_key().data()), kPublicKeyBytes};
    gnutls_datum_t k{const_cast<unsigned char*>(key.seed().data()), kSeedBytes};
    gnutls_pubkey_t pub = nullptr;
    gnutls_privkey_t priv = nullptr;
    auto* pcert = static_cast<gnutls_pcert_st*>(gnutls_calloc(1, sizeof(gnutls_pcert_st)));
    bool ok = pcert && gnutls_pubkey_init(&pub) == 0 &&
              gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr) == 0 &&
              gnutls_pcert_import_rawpk(pcert, pub, 0) == 0;
    if (ok) pub = nullptr;  // owned by the pcert now
    ok = ok && gnutls_privkey_init(&priv) == 0 &&
         gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k) == 0 &&
         gnutls_certificate_set_key(core->server_cred, nullptr, 0, pcert, 1, priv) == 0;
    if (!ok) {
      if (pub) gnutls_pubkey_deinit(pub);
      if (priv) gnutls_privkey_deinit(priv);
      return std::unexpected("failed to load the endpoint key into TLS");
    }
  }
  for (auto& address : core->config.listen) {
    auto s = core->open_socket(address, true);
    if (!s) return std::unexpected(s.error());
    core->listen.push_back(*s);
  }
  {
    std::lock_guard lock(core->mu);
    for (auto& s : core->listen) core->start_receive(s);
  }
  core->thread = std::thread([core = core.get()] {
    pthread_setname_np(pthread_self(), "p2p-quic");
    core->io.run();
  });
  if (core->config.lan) {
    std::vector<Address> bound;
    for (auto& s : core->listen) bound.push_back(s->local);
    core->lan = LanPublisher::start(core->config.key.id(), std::move(bound), *core->config.lan);
  }
  return std::unique_ptr<Endpoint>(new Endpoint(core));
}

Endpoint::~Endpoint() { shutdown("endpoint shut down"); }

std::string Endpoint::id() const { return core_->config.key.id(); }

std::vector<Address> Endpoint::local_addresses() const {
  std::lock_guard lock(core_->mu);
  std::vector<Address> out;
  for (auto& s : core_->listen) out.push_back(s->local);
  return out;
}

const LanPublisher* Endpoint::lan() const { return core_->lan.get(); }

std::size_t Endpoint::connection_count() const {
  std::lock_guard lock(core_->mu);
  return core_->conns.size();
}

void Endpoint::on_connection(std::function<void(Connection)> accept) {
  std::lock_guard lock(core_->mu);
  core_->acceptor = std::move(accept);
}

std::expected<Connection, std::string> Endpoint::connect(const ConnectOptions& options) {
  auto core = core_;
  auto c = std::make_shared<ConnState>(core, core->io);
  c->remote = options.path ? options.path->remote() : options.remote;
  c->pinned = options.pinned;
  c->alpn = options.alpn;
  {
    // A stopped endpoint runs no posted work: answer here instead of waiting for it.
    std::lock_guard lock(core->mu);
    if (core->shut) return std::unexpected(core->shut_text);
  }
  std::promise<std::expected<void, std::string>> started;
  auto start = started.get_future();
  asio::post(core->io, [core, c, &options, &started] {
    std::lock_guard lock(core->mu);
    if (core->shut) return started.set_value(std::unexpected(core->shut_text));
    Address local = options.local.value_or(options.remote.address().is_v6() ? Address(asio::ip::address_v6::any(), 0)
                                                                            : Address(asio::ip::address_v4::any(), 0));
    auto s = options.path ? core->path_socket(options.path, false) : core->open_socket(local, false);
    if (!s) return started.set_value(std::unexpected(s.error()));
    (*s)->owner = c;
    c->sockets.push_back(*s);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.handshake_timeout = to_duration(options.timeout);
    settings.max_tx_udp_payload_size = kMaxPacket;
    if (debug_log_enabled()) settings.log_printf = debug_log;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kClientStreamWindow;
    params.initial_max_data = 4 * kClientStreamWindow;
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = to_duration(core->config.limits.idle_timeout);
    ngtcp2_cid dcid = random_cid();
    ngtcp2_cid scid = random_cid();
    ngtcp2_path path{as_addr((*s)->local), as_addr(c->remote), nullptr};
    ngtcp2_callbacks cb = make_callbacks(false);
    if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               c.get()) != 0)
      return started.set_value(std::unexpected("failed to create the connection"));
    if (auto tls = core->setup_tls(c); !tls) {
      ngtcp2_conn_del(c->conn);
      c->conn = nullptr;
      return started.set_value(std::unexpected(tls.error()));
    }
    core->conns.insert(c);
    core->start_receive(*s);
    core->flush(c);
    started.set_value({});
  });
  if (auto ok = start.get(); !ok) return std::unexpected(ok.error());
  std::unique_lock lock(core->mu);
  c->cv.wait(lock, [&] { return c->handshake_done || c->closed; });
  // A peer may close right after the handshake; the connection was still made.
  if (!c->handshake_done) return std::unexpected(c->close_text);
  return Connection(c);
}

void Endpoint::shutdown(const std::string& failure) {
  auto core = core_;
  {
    std::lock_guard lock(core->mu);
    if (core->shut) return;
    core->shut = true;
    core->shut_text = failure;
  }
  // Phones stop finding the endpoint before its connections close.
  core->lan.reset();
  std::promise<void> closed;
  asio::post(core->io, [core, &failure, &closed] {
    std::lock_guard lock(core->mu);
    auto conns = core->conns;
    for (auto& c : conns) core->close_app(c, 0, "shutting down", failure);
    for (auto& c : std::set(core->closing)) core->forget(c);
    for (auto& s : core->listen) {
      std::error_code ec;
      s->sock.close(ec);
    }
    for (auto& s : core->paths) s->path->set_receiver({});
    core->stopped = true;
    closed.set_value();
  });
  if (core->thread.joinable() && core->thread.get_id() != std::this_thread::get_id()) {
    closed.get_future().wait();
    core->work.reset();
    core->io.stop();
    core->thread.join();
    // Run what the stop left queued, so no handler keeps the core alive.
    core->io.restart();
    core->io.poll();
  }
  std::lock_guard lock(core->mu);
  core->acceptor = nullptr;
  core->to_announce.clear();
  core->by_cid.clear();
  core->conns.clear();
  core->closing.clear();
  core->listen.clear();
  core->paths.clear();
}

// ---- packet paths (an ICE pair instead of a socket) ----

namespace detail {

constexpr std::size_t kPathInbox = 4096;

std::shared_ptr<Socket> EndpointCore::path_socket(const std::shared_ptr<PacketPath>& path, bool is_listen) {
  auto s = std::make_shared<Socket>(io);
  s->path = path;
  s->local = path->local();
  s->listen = is_listen;
  path->set_receiver([w = weak_from_this(), ws = std::weak_ptr(s)](std::span<const std::uint8_t> datagram) {
    auto self = w.lock();
    auto s = ws.lock();
    if (!self || !s || datagram.size() > s->buffer.size()) return;
    {
      std::lock_guard lock(s->inbox_mu);
      // Bounded like a socket's receive buffer: past it, datagrams are lost and QUIC recovers.
      if (s->inbox.size() >= kPathInbox) return;
      s->inbox.emplace_back(datagram.begin(), datagram.end());
      if (s->inbox_posted) return;
      s->inbox_posted = true;
    }
    asio::post(self->io, [self, s] { self->drain_path(s); });
  });
  return s;
}

void EndpointCore::drain_path(const std::shared_ptr<Socket>& s) {
  std::deque<std::vector<std::uint8_t>> batch;
  {
    std::lock_guard lock(s->inbox_mu);
    batch.swap(s->inbox);
    s->inbox_posted = false;
  }
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    for (auto& datagram : batch) {
      std::memcpy(s->buffer.data(), datagram.data(), datagram.size());
      s->from = s->path->remote();
      on_datagram(s, datagram.size());
    }
    auto flushing = std::move(touched);
    touched.clear();
    for (auto& c : flushing) flush(c);
  }
  after_io();
}

}  // namespace detail

void Endpoint::attach_path(const std::shared_ptr<PacketPath>& path) {
  auto core = core_;
  std::lock_guard lock(core->mu);
  if (core->shut) return;
  core->paths.push_back(core->path_socket(path, true));
}

void Endpoint::detach_path(const std::shared_ptr<PacketPath>& path) {
  auto core = core_;
  std::lock_guard lock(core->mu);
  std::erase_if(core->paths, [&](const std::shared_ptr<Socket>& s) {
    if (s->path != path) return false;
    path->set_receiver({});
    return true;
  });
}

// ---- the router ----

struct Router::Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  bool stopping = false;
  std::vector<std::string> failures;

  void start(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      threads.emplace_back([this] {
        pthread_setname_np(pthread_self(), "handoff-conn");
        for (;;) {
          std::function<void()> job;
          {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return stopping || !jobs.empty(); });
            if (jobs.empty()) return;
            job = std::move(jobs.front());
            jobs.pop_front();
          }
          job();
        }
      });
  }
  void post(std::function<void()> job) {
    std::lock_guard lock(mu);
    jobs.push_back(std::move(job));
    cv.notify_one();
  }
  void join() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
  }
};

Router::Router(std::unique_ptr<Endpoint> endpoint, std::size_t workers)
    : endpoint_(std::move(endpoint)), pool_(std::make_unique<Pool>()), workers_(workers) {}

Router::~Router() { (void)shutdown(); }

void Router::add(std::string alpn, Handler handler) { handlers_.emplace_back(std::move(alpn), std::move(handler)); }

void Router::spawn() {
  pool_->start(workers_);
  endpoint_->on_connection([this](Connection connection) {
    std::string alpn = connection.alpn();
    for (auto& [name, handler] : handlers_) {
      if (name != alpn) continue;
      pool_->post([this, &handler, connection]() mutable {
        try {
          handler(connection);
        } catch (const std::exception& e) {
          std::lock_guard lock(pool_->mu);
          pool_->failures.push_back(e.what());
        }
        // A handler that returns is done with its connection; it no longer counts against the cap.
        connection.close(0);
      });
      return;
    }
    connection.close(0, "no handler");
  });
}

std::expected<void, std::string> Router::shutdown(const std::string& failure) {
  if (!pool_) return {};
  endpoint_->on_connection(nullptr);
  endpoint_->shutdown(failure);
  pool_->join();
  auto failures = std::move(pool_->failures);
  pool_.reset();
  if (!failures.empty()) return std::unexpected(fmt::format("connection handler failed: {}", failures.front()));
  return {};
}

}  // namespace dz::p2p
