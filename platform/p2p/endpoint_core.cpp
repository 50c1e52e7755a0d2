// The endpoint core: sockets, datagrams, ngtcp2 callbacks and timers, on the "p2p-quic" thread.
#include "platform/p2p/endpoint_internal.hpp"

namespace dz::p2p {

using namespace detail;

namespace detail {

// Nanoseconds on `Clock`, the unit and origin behind the timestamps passed to ngtcp2 here. An
// expiry that ngtcp2 reports is on the same scale, so arm_timer can turn it back with
// to_time_point.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// The inverse of now_ts. UINT64_MAX, ngtcp2's "no expiry", must be filtered out first, as
// arm_timer does: it does not fit the signed count of std::chrono::nanoseconds.
Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

// ngtcp2 counts durations in nanoseconds: 30'000 ms becomes 30'000 * 1'000'000 = 30'000'000'000.
// The value must not be negative, or the unsigned cast turns it into a huge timeout.
std::uint64_t to_duration(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>(ms.count()) * NGTCP2_MILLISECONDS;
}

void random_bytes(std::uint8_t* dest, std::size_t len) { randombytes_buf(dest, len); }

// DZ_P2P_DEBUG=1 prints ngtcp2's own log of every connection to stderr (very verbose).
bool debug_log_enabled() {
  // Evaluated at the first call and then kept, so changing the variable in a running process has
  // no effect. Unset, empty and exactly "0" mean off; any other text, even "false", means on.
  static const bool enabled = [] {
    const char* v = std::getenv("DZ_P2P_DEBUG");
    return v && *v && std::string_view(v) != "0";
  }();
  return enabled;
}

// Our ids have the fixed length kCidLen because a short header does not carry the length of its
// id: on_datagram has to pass the same constant to the decoder. The two must change together.
ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLen;
  random_bytes(cid.data, kCidLen);
  return cid;
}

// The raw id bytes as a map key. They may include zero bytes, hence the explicit length; the
// result is not printable text.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Borrows the storage of `a` without copying, so the Address must outlive the use of the result.
// The const_cast is there because ngtcp2_addr has a non-const pointer.
ngtcp2_addr as_addr(const Address& a) {
  return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(a.data())),
                     static_cast<ngtcp2_socklen>(a.size())};
}

// The counterpart of as_addr, but a copy: the result stays valid after the ngtcp2 path it came
// from is gone. `resize` records the address length, which differs between IPv4 and IPv6.
Address from_addr(const ngtcp2_addr& a) {
  Address out;
  std::memcpy(out.data(), a.addr, a.addrlen);
  out.resize(a.addrlen);
  return out;
}

// Reads the error out of the live connection, so it has to run before teardown deletes it;
// read_packet gets this right by building the text as teardown's argument. Application closes are
// handled first because their codes are a separate number space from the transport codes tested
// below.
std::string peer_close_text(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    return reason.empty() ? fmt::format("closed by peer (code {})", ccerr.error_code)
                          : fmt::format("closed by peer (code {}): {}", ccerr.error_code, reason);
  if (ccerr.error_code == NGTCP2_CONNECTION_REFUSED) return "connection refused by peer";
  if (ccerr.error_code == 0) return "closed by peer";
  // QUIC carries a TLS alert as 0x100 plus the alert number: for 0x128 the mask leaves 0x100, and
  // the low byte 0x28 is alert 40, handshake_failure.
  if ((ccerr.error_code & ~0xffULL) == NGTCP2_CRYPTO_ERROR)
    return fmt::format("handshake failed: peer sent TLS alert {}",
                       gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(ccerr.error_code & 0xff)));
  return fmt::format("closed by peer: transport error {:#x}{}{}", ccerr.error_code, reason.empty() ? "" : " ", reason);
}

}  // namespace detail

namespace {

// ngtcp2 holds a plain pointer, not a reference. teardown deletes the ngtcp2 connection while its
// own shared_ptr still holds the ConnState, so a callback finds the object alive.
ConnState* state_of(void* user_data) { return static_cast<ConnState*>(user_data); }

// Null for an unknown id, which the callbacks treat as an event to ignore. The returned reference
// keeps the state usable after its map entry is erased.
std::shared_ptr<StreamState> find_stream(ConnState* c, std::int64_t id) {
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second;
}

// Runs inside ngtcp2_conn_read_pkt with `mu` held. The bytes are copied because `data` belongs to
// ngtcp2 and is valid just for this call. Returning 0 reports success; an error here would make
// the whole packet read fail.
int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user_data, void*) {
  ConnState* c = state_of(user_data);
  auto s = find_stream(c, id);
  if (!s) return 0;
  // Data for a refused or already failed stream is dropped without being counted, but its FIN
  // below is still recorded.
  if (!s->refused && len > 0 && !s->rx_error) {
    s->rx.emplace_back(data, data + len);
    s->rx_received += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  c->cv.notify_all();
  return 0;
}

// Sets up the state of a stream the peer opened. The first goes to `incoming` for the handler; a
// later one is only marked here, and read_packet shuts it down once ngtcp2 has finished with the
// packet.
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
  // Refused streams are entered too: later data then finds the `refused` mark, and a reset finds
  // an entry instead of opening the stream a second time.
  c->streams[id] = s;
  c->cv.notify_all();
  return 0;
}

// Frees sent chunks. ngtcp2 points into them for retransmission, so a chunk may go only when its
// last byte is acknowledged. `tx_base` is the stream offset of the front chunk: with chunks of 100
// and 50 bytes from offset 0, an acknowledgement up to 120 removes the first and moves `tx_base`
// to 100; the second ends at 150 and stays.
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

// Turns the close into errors for whoever still holds the StreamState, since the map entry goes
// away below. An earlier error text is kept, and after a FIN the reading side counts as ended
// normally.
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
    // Set unconditionally, so the peer's code replaces an earlier text, and from now on
    // on_recv_stream_data drops further bytes. on_stream_close later leaves this text in place.
    s->rx_error = fmt::format("stream reset by peer (code {})", code);
    c->cv.notify_all();
  }
  return 0;
}

// Makes the stream eligible for flush again. No write is needed here: the callback comes from
// reading a packet, after which read_packet puts the connection in `touched`.
int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
  if (auto s = find_stream(state_of(user_data), id)) s->tx_blocked = false;
  return 0;
}

// Records the result but does not announce the connection: this still runs inside ngtcp2 with `mu`
// held, so read_packet queues it and after_io calls the acceptor later. The protocol name is
// copied because GnuTLS owns the memory behind `proto`.
int on_handshake_completed(ngtcp2_conn*, void* user_data) {
  ConnState* c = state_of(user_data);
  c->handshake_done = true;
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) == 0)
    c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  c->cv.notify_all();
  return 0;
}

// Kept apart from completion, because QUIC lets a client migrate to another address only once the
// handshake is confirmed, and for a client that comes later.
int on_handshake_confirmed(ngtcp2_conn*, void* user_data) {
  ConnState* c = state_of(user_data);
  c->handshake_confirmed = true;
  c->cv.notify_all();
  return 0;
}

void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// Supplies another id by which the peer may address us, with the stateless reset token that
// belongs to it. A server must also enter it in `by_cid`, since its connections share the listen
// sockets; a client's socket leads to its connection through `owner`.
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

// The id is retired: datagrams that still carry it no longer reach this connection. On a client
// the `by_cid` erase simply finds nothing.
int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  ConnState* c = state_of(user_data);
  std::string key = cid_key(cid->data, cid->datalen);
  c->core->by_cid.erase(key);
  std::erase(c->cids, key);
  return 0;
}

// Lets the ngtcp2 crypto helpers get from a GnuTLS session to its connection. It reads `conn` at
// each call instead of storing a copy, so `conn` must be set before TLS starts.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

// The client's check of the server's raw public key against the pinned endpoint id.
int verify_pinned_key(gnutls_session_t session) {
  // The session pointer is the `ref` inside ConnState, stored by setup_tls; its user data leads
  // back to the connection and its pinned key.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ConnState* c = static_cast<ConnState*>(ref->user_data);
  // A nonzero result aborts the handshake, but GnuTLS passes on just an alert. The precise reason
  // waits in `tls_failure`, where `fail` picks it up for the local error text.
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
  // The key arrives as a fixed Ed25519 prefix followed by the raw key bytes. The exact size is
  // checked first, which keeps both comparisons within the received data.
  if (spki.size != sizeof kEd25519SpkiPrefix + kPublicKeyBytes ||
      std::memcmp(spki.data, kEd25519SpkiPrefix, sizeof kEd25519SpkiPrefix) != 0)
    return refuse("the peer's key is not an Ed25519 key");
  // A raw public key comes with no issuer, name or expiry to check, so this comparison alone ties
  // the session to the endpoint the caller asked for.
  if (sodium_memcmp(spki.data + sizeof kEd25519SpkiPrefix, c->pinned.data(), kPublicKeyBytes) != 0)
    return refuse("the peer's key does not match the pinned endpoint id");
  return 0;
}

}  // namespace

namespace detail {

// ngtcp2 calls this with the connection's user data, hence state_of. vsnprintf cuts a message at
// 1023 characters and still terminates it.
void debug_log(void* user_data, const char* format, ...) {
  std::array<char, 1024> line;
  va_list args;
  va_start(args, format);
  std::vsnprintf(line.data(), line.size(), format, args);
  va_end(args);
  std::fprintf(stderr, "[p2p %s] %s\n", state_of(user_data)->server ? "server" : "client", line.data());
}

// Key and packet protection work goes to the ngtcp2 crypto helpers, while streams, ids and
// handshake progress come to the functions above. The roles differ at the start: a server reacts
// to the client's Initial, whereas a client sends it and may have to repeat it after a Retry.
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

}  // namespace detail

// ---- the endpoint core, on the "p2p-quic" thread unless said otherwise ----

namespace detail {

// Each step runs only if `ec` is still clear, so the first failure reaches the single check below.
// The socket is not receiving yet; that takes start_receive.
std::expected<std::shared_ptr<Socket>, std::string> EndpointCore::open_socket(const Address& local, bool is_listen) {
  auto s = std::make_shared<Socket>(io);
  std::error_code ec;
  s->sock.open(local.protocol(), ec);
  // Without this a socket bound to [::] may also claim the IPv4 port on some systems, and a
  // separate IPv4 listener on the same port would fail to bind.
  if (!ec && local.address().is_v6()) s->sock.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s->sock.bind(local, ec);
  if (!ec) {
    // A burst larger than the default buffer is dropped and then paced down as if it were loss.
    std::error_code ignored;
    s->sock.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ignored);
    s->sock.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ignored);
  }
  if (ec)
    return std::unexpected(
        fmt::format("failed to bind {}: {}",
                    fmt::format("{}", local.address().to_string()) + ":" + std::to_string(local.port()), ec.message()));
  // Read back after binding so that port 0 becomes the port really chosen. socket_for compares
  // this address with the one in ngtcp2's path, so it must be exact.
  s->local = s->sock.local_endpoint(ec);
  s->listen = is_listen;
  return s;
}

// Waits for one datagram, then handles the burst behind it. One receive may be pending per socket,
// because `buffer` and `from` are shared by successive receives; the handler therefore re-arms
// itself as its last step under the lock. The captures keep the core and the socket alive
// meanwhile.
void EndpointCore::start_receive(const std::shared_ptr<Socket>& s) {
  if (s->path) return;  // the path delivers by itself
  s->sock.async_receive_from(asio::buffer(s->buffer), s->from,
                             [self = shared_from_this(), s](const std::error_code& ec, std::size_t n) {
                               if (ec == asio::error::operation_aborted) return;
                               {
                                 std::lock_guard lock(self->mu);
                                 if (self->stopped || !s->sock.is_open()) return;
                                 // An error other than an abort is skipped, not fatal: UDP sockets
                                 // can report a failure caused by an earlier send, and the socket
                                 // must go on receiving.
                                 if (!ec) self->on_datagram(s, n);
                                 // Drain what else is queued, then write once per connection.
                                 for (int i = 0; i < 64 && s->sock.is_open(); ++i) {
                                   // `available` is asked first so that receive_from does not
                                   // block the thread. The bound of 64 lets timers and other
                                   // sockets have their turn under load, and `is_open` is tested
                                   // each round because a datagram can end a connection and close
                                   // its socket.
                                   std::error_code more;
                                   if (s->sock.available(more) == 0 || more) break;
                                   std::size_t len = s->sock.receive_from(asio::buffer(s->buffer), s->from, 0, more);
                                   if (more) break;
                                   self->on_datagram(s, len);
                                 }
                                 // Taken out of the member before flushing, and the moved-from set
                                 // is cleared to give it a known empty state. A connection that
                                 // got 20 datagrams in this burst is in the set once and is
                                 // flushed once.
                                 auto touched = std::move(self->touched);
                                 self->touched.clear();
                                 for (auto& c : touched) self->flush(c);
                                 if (s->sock.is_open()) self->start_receive(s);
                               }
                               // Must come after the lock's scope ends: after_io takes `mu` itself
                               // and calls the acceptor without it.
                               self->after_io();
                             });
}

// Hands newly completed connections to the acceptor. The list and the callback are taken under
// `mu`, but the call is made without it, so the callback may use the connection's own locking
// calls.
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
      // close_app needs `mu`, which was released above. If the connection has closed in between,
      // close_app returns without doing anything.
      std::lock_guard lock(mu);
      close_app(c, 0, "no handler", "no handler for the connection");
    }
  }
}

// Routes one datagram, found in `s->buffer` with its sender in `s->from`; the caller holds `mu`. A
// socket that does not listen has one owner, while a listen socket is shared and its datagrams are
// sorted by destination connection id.
void EndpointCore::on_datagram(const std::shared_ptr<Socket>& s, std::size_t n) {
  // Anyone on the network can send us anything: ngtcp2 asserts on an empty datagram (the process
  // would abort); shorter than a header it refuses by itself.
  if (n == 0) return;
  const std::uint8_t* data = s->buffer.data();
  if (!s->listen) {
    // If the owner is already gone, the datagram is dropped.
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
  // An unknown id is either a new client or a leftover from a connection already forgotten;
  // accept_initial tells them apart, since ngtcp2_accept takes just packets that can start a
  // connection.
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
  // The ids are swapped, so the client's source id becomes the destination. The largest reply is 1
  // flag byte, 4 version bytes, 2 length bytes, two ids of 255 and one 4-byte version: 521 bytes,
  // within the 574 of `out`.
  ngtcp2_ssize len = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                          vc.dcidlen, versions, std::size(versions));
  if (len > 0) send(s, s->from, out.data(), static_cast<std::size_t>(len));
}

// Admits a client in two rounds. Its first Initial is answered with a Retry and leaves no state
// here; the client repeats it with the token, which proves that it receives at its address, and
// only then is a ConnState built.
void EndpointCore::accept_initial(const std::shared_ptr<Socket>& s, const std::uint8_t* data, std::size_t n) {
  if (shut) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  // Never answer more than the client sent before its address is validated.
  if (n < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
  const Address from = s->from;
  std::array<std::uint8_t, kMaxPacket> out;
  // Answers with a CONNECTION_CLOSE built from the packet header alone, since there is no
  // connection yet. The client's source id is the destination of the reply.
  auto refuse = [&](std::uint64_t code, std::string_view reason) {
    ngtcp2_ssize len =
        ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid, code,
                                             reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    if (len > 0) send(s, from, out.data(), static_cast<std::size_t>(len));
  };
  // `conns` holds live connections only: teardown moves one that is still repeating its close into
  // `closing`, so it does not use up the limit.
  if (conns.size() >= config.limits.max_connections) return refuse(NGTCP2_CONNECTION_REFUSED, "too many connections");
  const ngtcp2_tstamp ts = now_ts();
  // The length is tested first because `base[0]` exists only for a nonempty token. A token of
  // another kind is treated like none and gets a Retry.
  if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid retry_scid = random_cid();
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    // The token seals the client's address, the new id, the original destination id and the time
    // under `retry_secret`. The second Initial brings all of this back, so nothing has to be
    // stored.
    ngtcp2_ssize tokenlen =
        ngtcp2_crypto_generate_retry_token(token.data(), retry_secret.data(), retry_secret.size(), hd.version,
                                           reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                                           static_cast<ngtcp2_socklen>(from.size()), &retry_scid, &hd.dcid, ts);
    if (tokenlen < 0) return;
    ngtcp2_ssize len = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                                 token.data(), static_cast<std::size_t>(tokenlen));
    if (len > 0) send(s, from, out.data(), static_cast<std::size_t>(len));
    return;
  }
  ngtcp2_cid odcid{};
  // The client now addresses the id from our Retry, so `hd.dcid` plays the part of `retry_scid`
  // above. Success also recovers the original destination id; a changed address or a token older
  // than `retry_token_lifetime` is refused.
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
  // ngtcp2's own limit covers just the handshake. `setup_timer` below runs for the same time but
  // also covers the wait for the request, until `setup_done` is set.
  settings.handshake_timeout = to_duration(config.limits.setup_timeout);
  settings.max_tx_udp_payload_size = kMaxPacket;
  if (debug_log_enabled()) settings.log_printf = debug_log;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // The connection as a whole gets the same credit as its one stream: with the default of 16 *
  // 1024, a peer can make us buffer at most 16384 stream bytes until the window is widened.
  params.initial_max_stream_data_bidi_remote = config.limits.initial_stream_window;
  params.initial_max_data = config.limits.initial_stream_window;
  params.initial_max_streams_bidi = 1;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_duration(config.limits.idle_timeout);
  // The client compares both ids with what it saw during the Retry and aborts the handshake on a
  // mismatch, so the original id and the Retry id must not be mixed up.
  params.original_dcid = odcid;
  params.retry_scid = hd.dcid;
  params.retry_scid_present = 1;
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  ngtcp2_cid scid = random_cid();
  ngtcp2_path path{as_addr(s->local), as_addr(from), nullptr};
  ngtcp2_callbacks cb = make_callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, c.get()) !=
      0)
    return;
  // Nothing is registered yet, so deleting the ngtcp2 connection is all the cleanup needed; the
  // ConnState goes with its last reference. The client gets no answer.
  if (!setup_tls(c)) {
    ngtcp2_conn_del(c->conn);
    c->conn = nullptr;
    return;
  }
  // Two ids lead here: `scid` is the one we chose for the connection, and `hd.dcid` is the one the
  // client keeps using until it has seen ours. Without the second, a repeated Initial would look
  // like another new client.
  for (const ngtcp2_cid* id : {&scid, &hd.dcid}) {
    std::string key = cid_key(id->data, id->datalen);
    c->cids.push_back(key);
    by_cid[key] = c;
  }
  conns.insert(c);
  c->setup_timer.expires_after(config.limits.setup_timeout);
  // The weak pointer keeps a pending timer from holding a finished connection in memory. teardown
  // cancels the timer, but a handler already queued may still run, hence the check of `closed`.
  c->setup_timer.async_wait([self = shared_from_this(), w = std::weak_ptr(c)](const std::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(self->mu);
    auto c = w.lock();
    if (c && !c->closed && !c->setup_done) self->close_app(c, 0, "setup timed out", "setup timed out");
  });
  // Comes last because reading may already fail and tear the connection down, which needs the ids,
  // TLS session and timer in place.
  read_packet(c, s, data, n);
}

// Needs `c->conn` to exist already. On failure the TLS session is freed and `tls` reset, but
// `conn` is left to the caller; on success teardown frees both.
std::expected<void, std::string> EndpointCore::setup_tls(const std::shared_ptr<ConnState>& c) {
  // Raw public keys have to be enabled explicitly in GnuTLS. Without session tickets there is no
  // resumption, so a reconnecting peer goes through the full handshake with its key again.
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
    // An endpoint without protocols cannot accept connections. The flags end the handshake when no
    // protocol matches, and let our order decide when several do.
    if (protos.empty() || gnutls_alpn_set_protocols(c->tls, protos.data(), static_cast<unsigned>(protos.size()),
                                                    GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) != 0)
      return fail("TLS ALPN setup failed");
  } else {
    if (ngtcp2_crypto_gnutls_configure_client_session(c->tls) != 0) return fail("TLS setup failed");
    gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, client_cred);
    gnutls_session_set_verify_function(c->tls, verify_pinned_key);
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(c->alpn.data()), static_cast<unsigned>(c->alpn.size())};
    if (gnutls_alpn_set_protocols(c->tls, &proto, 1, GNUTLS_ALPN_MANDATORY) != 0) return fail("TLS ALPN setup failed");
  }
  // `ref` lives inside the ConnState and holds a plain pointer back, so no reference cycle arises.
  // The callbacks and verify_pinned_key depend on this link, so it must be in place before the
  // first handshake byte is processed.
  c->ref.get_conn = get_conn;
  c->ref.user_data = c.get();
  gnutls_session_set_ptr(c->tls, &c->ref);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  return {};
}

// Feeds one datagram to ngtcp2, whose callbacks fill the stream state. It does not write replies:
// the connection is put in `touched`, and the caller flushes after the whole burst.
void EndpointCore::read_packet(const std::shared_ptr<ConnState>& c, const std::shared_ptr<Socket>& s,
                               const std::uint8_t* data, std::size_t n) {
  // `conn` is already deleted at this point; all that is left to do is repeat the stored close
  // packet.
  if (c->closed) {
    if (c->closing) answer_closing(c);
    return;
  }
  ngtcp2_path path{as_addr(s->local), as_addr(s->from), nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, n, now_ts());
  if (rv != 0) {
    // A draining connection must not send any more, so these two cases go straight to teardown.
    // With other errors the peer still has to be told, which `fail` does.
    if (rv == NGTCP2_ERR_DRAINING) return teardown(c, peer_close_text(c->conn));
    if (rv == NGTCP2_ERR_DROP_CONN) return teardown(c, "connection dropped");
    return fail(c, rv);
  }
  for (std::int64_t id : c->refuse) ngtcp2_conn_shutdown_stream(c->conn, id, 0);
  c->refuse.clear();
  // Only accepted connections are announced. `announced` makes it happen once, although
  // `handshake_done` stays true for later packets.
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
  // For a TLS failure the peer gets the alert, while the local text prefers the reason left by
  // verify_pinned_key over the alert's bare name.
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
  // Sending goes first: teardown deletes the ngtcp2 connection that builds the packet, and it
  // decides by the stored packet whether to linger.
  send_close(c, ccerr);
  teardown(c, text);
}

// Writes the close packet, sends it and stores it with its socket and address, so that it can be
// repeated when `conn` no longer exists. Without a matching socket nothing is stored, and teardown
// then forgets the connection at once.
void EndpointCore::send_close(const std::shared_ptr<ConnState>& c, ngtcp2_connection_close_error& ccerr) {
  if (c->closed || !c->conn || ngtcp2_conn_is_in_closing_period(c->conn) || ngtcp2_conn_is_in_draining_period(c->conn))
    return;
  std::array<std::uint8_t, kMaxPacket> out;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize len =
      ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, out.data(), out.size(), &ccerr, now_ts());
  if (len > 0) {
    c->close_socket = socket_for(c, from_addr(ps.path.local));
    c->close_remote = from_addr(ps.path.remote);
    if (c->close_socket) {
      c->close_packet.assign(out.data(), out.data() + len);
      send(c->close_socket, c->close_remote, out.data(), static_cast<std::size_t>(len));
    }
  }
}

// `reason` travels to the peer, while `text` becomes the local `close_text`. A connection that is
// already closed keeps its first text.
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

// The single way out for a live connection; `closed` makes a repeat harmless. The reference is
// taken by value because `conns` and `by_cid` give up theirs on the way, and the caller may have
// passed the very map element that is erased.
void EndpointCore::teardown(std::shared_ptr<ConnState> c, const std::string& text) {
  if (c->closed) return;
  c->closed = true;
  c->close_text = text;
  conns.erase(c);
  c->timer.cancel();
  c->setup_timer.cancel();
  c->streams.clear();
  c->incoming.clear();
  // Must be read before the connection is deleted on the next line. With a probe timeout of 100 ms
  // the close is repeated for 300 ms.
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
    // `conns` has dropped its reference and the timer holds a weak one, so `closing` keeps the
    // connection alive until `forget`.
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

// Releases ids and sockets, after which datagrams no longer reach the connection. An id is erased
// only if it still leads to this connection. Calling it again finds empty lists and changes
// nothing.
void EndpointCore::forget(std::shared_ptr<ConnState> c) {
  for (auto& key : c->cids)
    if (auto it = by_cid.find(key); it != by_cid.end() && it->second == c) by_cid.erase(it);
  c->cids.clear();
  c->timer.cancel();
  // These are the connection's own sockets, not the shared listen sockets. A path is given an
  // empty receiver so that it stops delivering here.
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

// Doubles the number of packets needed for each further answer, so two closed ends do not keep
// each other busy: from a threshold of 1, packets 1, 2, 4 and 8 are answered and the others
// ignored.
void EndpointCore::answer_closing(const std::shared_ptr<ConnState>& c) {
  if (++c->closing_seen < c->closing_next_answer) return;
  c->closing_next_answer *= 2;
  send(c->close_socket, c->close_remote, c->close_packet.data(), c->close_packet.size());
}

// Finds the socket for the local address ngtcp2 chose. For paths the remote must match too,
// because several can share one local address. That lookup reads `conn`, so it must still exist.
std::shared_ptr<Socket> EndpointCore::socket_for(const std::shared_ptr<ConnState>& c, const Address& local) {
  for (auto& s : c->server ? listen : c->sockets)
    if (s->local == local) return s;
  if (c->server)
    for (auto& s : paths)
      if (s->local == local && s->path->remote() == from_addr(ngtcp2_conn_get_path(c->conn)->remote)) return s;
  // With listen sockets present, an unknown address yields null and the packet is not sent, rather
  // than leaving from an address the peer does not expect. Otherwise the newest socket of the
  // connection serves.
  if (c->server && !listen.empty()) return nullptr;
  return c->sockets.empty() ? nullptr : c->sockets.back();
}

// A failed send is ignored: to QUIC it looks like a lost packet, and whatever matters is sent
// again.
void EndpointCore::send(const std::shared_ptr<Socket>& s, const Address& to, const std::uint8_t* data, std::size_t n) {
  if (s->path) return s->path->send(std::span(data, n));
  std::error_code ec;
  s->sock.send_to(asio::buffer(data, n), to, 0, ec);
}

// Moves the writing to the endpoint's thread and merges requests: ten calls before the posted task
// runs cause one flush. The flag is cleared under `mu` before flushing, so a later request posts
// anew. The caller must hold `mu`.
void EndpointCore::schedule_flush(const std::shared_ptr<ConnState>& c) {
  if (c->flush_posted || c->closed) return;
  c->flush_posted = true;
  asio::post(io, [self = shared_from_this(), c] {
    std::lock_guard lock(self->mu);
    c->flush_posted = false;
    if (!c->closed) self->flush(c);
  });
}

// Sends what the connection has to send now, then sets the timer for what must wait. Runs under
// `mu`; it can end in `fail`, after which `conn` is gone, so these branches return at once.
void EndpointCore::flush(const std::shared_ptr<ConnState>& c) {
  if (c->closed) return;
  // A block lasts for one flush only. It may have come from the credit of the whole connection,
  // whose increase on_extend_max_stream_data does not report, so each stream gets a new try.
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
    // The iterator moves on before the body runs, because the "not found" branch erases this
    // entry.
    auto s = (it++)->second;
    if (s->tx_error || s->tx_acked >= s->tx_total || s->tx_written < s->tx_total ||
        (s->fin_requested && !s->fin_written))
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
  // Each turn offers one stream's data, or none, to ngtcp2. While it answers WRITE_MORE the packet
  // in `out` is unfinished and the next turn adds to it, so `out` must not be touched in between.
  // A positive length is a finished packet, and 0 ends the loop.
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
    // Without a stream to send, -1 lets ngtcp2 complete a packet begun earlier, or write
    // acknowledgements and other control frames.
    std::int64_t sid = -1;
    if (pick) {
      sid = pick->id;
      std::uint64_t offset = pick->tx_base;
      for (auto& chunk : pick->tx) {
        // Skips what ngtcp2 has already taken. With `tx_base` 100, chunks of 50 and 80 and
        // `tx_written` 120, the first chunk ends at 150 and gives its last 30 bytes, the second
        // all 80. Chunks beyond eight wait for a later turn.
        std::uint64_t end = offset + chunk.size();
        if (end > pick->tx_written && nvec < vecs.size()) {
          std::size_t skip = static_cast<std::size_t>(pick->tx_written > offset ? pick->tx_written - offset : 0);
          vecs[nvec++] = ngtcp2_vec{chunk.data() + skip, chunk.size() - skip};
        }
        offset = end;
      }
      // FIN may go along only if the offered bytes reach the end: in the example above 120 + 30 +
      // 80 = 230 must equal `tx_total`. With no bytes left the sum is 0, and the FIN goes alone.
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
    // Counted before the result is examined, because ngtcp2 can take bytes and still return the
    // negative WRITE_MORE. The FIN counts as written only if all offered bytes were taken.
    if (pick && datalen >= 0) {
      pick->tx_written += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && pick->tx_written == pick->tx_total) pick->fin_written = true;
    }
    if (len < 0) {
      if (len == NGTCP2_ERR_WRITE_MORE) continue;
      if (len == NGTCP2_ERR_STREAM_DATA_BLOCKED && pick) {
        // The mark takes the stream out of the selection, so other streams get their turn and the
        // loop does not pick this one forever.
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
  // Tells ngtcp2 when this burst left, which it uses for pacing. It has to come before arm_timer,
  // since the next expiry depends on it.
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
  // 0 means no keep-alive. With a probe timeout of 200 ms, waiting data asks for 600 ms, which
  // replaces 0 or a longer interval but not a shorter one.
  ngtcp2_duration want = c->keep_alive;
  if (waiting) {
    const ngtcp2_duration probe = 3 * ngtcp2_conn_get_pto(c->conn);
    if (want == 0 || probe < want) want = probe;
  }
  if (want == c->keep_alive_set) return;
  c->keep_alive_set = want;
  ngtcp2_conn_set_keep_alive_timeout(c->conn, want);
}

// Follows ngtcp2's single deadline for loss detection, acknowledgements, pacing and idling.
// Setting a new expiry cancels the earlier wait, which then ends with an error and returns; a
// deadline already past fires at once.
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
      // After these two timeouts the connection ends without a close packet, so teardown forgets
      // it immediately. Any other error is reported to the peer by `fail`.
      if (rv == NGTCP2_ERR_IDLE_CLOSE) return self->teardown(c, "idle timeout");
      if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return self->teardown(c, "handshake timed out");
      if (rv != 0) return self->fail(c, rv);
      // Handling the expiry just marks what is due; flush sends it and arms the timer again.
      self->flush(c);
    }
  });
}

}  // namespace detail

// ---- packet paths (an ICE pair instead of a socket) ----

namespace detail {

// Counted in datagrams, not bytes.
constexpr std::size_t kPathInbox = 4096;

// Wraps a path in a Socket whose `sock` stays unopened, so routing and sending treat both alike.
// The receiver may be called on another thread, so it touches only the inbox under its own mutex
// and leaves the protocol work to drain_path.
std::shared_ptr<Socket> EndpointCore::path_socket(const std::shared_ptr<PacketPath>& path, bool is_listen) {
  auto s = std::make_shared<Socket>(io);
  s->path = path;
  s->local = path->local();
  s->listen = is_listen;
  // Both captures are weak: the Socket holds the path and the path holds this function, so a
  // strong capture would keep them alive through each other. A datagram larger than `buffer` is
  // dropped, because drain_path copies it there unchecked.
  path->set_receiver([w = weak_from_this(), ws = std::weak_ptr(s)](std::span<const std::uint8_t> datagram) {
    auto self = w.lock();
    auto s = ws.lock();
    if (!self || !s || datagram.size() > s->buffer.size()) return;
    {
      std::lock_guard lock(s->inbox_mu);
      // Bounded like a socket's receive buffer: past it, datagrams are lost and QUIC recovers.
      if (s->inbox.size() >= kPathInbox) return;
      s->inbox.emplace_back(datagram.begin(), datagram.end());
      // One posted task empties the whole inbox, so further datagrams just join it.
      if (s->inbox_posted) return;
      s->inbox_posted = true;
    }
    asio::post(self->io, [self, s] { self->drain_path(s); });
  });
  return s;
}

// The path's counterpart of the receive handler. The inbox is swapped out and the flag cleared in
// one locked step, so a datagram arriving afterwards posts a new task. The inbox mutex is released
// before `mu` is taken, which keeps the sender from waiting for protocol work.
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
      // on_datagram expects the bytes in `buffer` and the sender in `from`, as a real socket would
      // leave them.
      std::memcpy(s->buffer.data(), datagram.data(), datagram.size());
      s->from = s->path->remote();
      on_datagram(s, datagram.size());
    }
    auto flushing = std::move(touched);
    touched.clear();
    for (auto& c : flushing) flush(c);
  }
  // Outside the lock for the same reason as in start_receive: it takes `mu` itself and calls the
  // acceptor.
  after_io();
}

}  // namespace detail

}  // namespace dz::p2p
