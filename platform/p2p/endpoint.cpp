// The endpoint's public API: Endpoint, Connection and Stream, each call into the core under its lock.
#include "platform/p2p/endpoint_internal.hpp"

namespace dz::p2p {

using namespace detail;

// ---- public API ----

std::expected<Address, std::string> parse_address(std::string_view text) {
  std::string host;
  std::string port;
  // IPv6 hosts may be bracketed: "[::1]:443" has its ']' at index 4, giving host "::1" and port
  // "443". The checks require a colon right after the bracket.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected(fmt::format("invalid address {}", text));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon separates the port, so an unbracketed "::1:443" also splits into "::1" and
    // "443".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(fmt::format("invalid address {}", text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  // The order matters: stoul runs only on one to five digits, so it can neither throw nor
  // overflow. 65535 passes and 65536 fails.
  if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    return std::unexpected(fmt::format("invalid address {}", text));
  return Address(address, static_cast<unsigned short>(std::stoul(port)));
}

Stream::Stream(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}

namespace {

// The failure that ends a blocked call, if any; `conn` may be gone already.
std::optional<std::string> stream_failure(const StreamState& s, const std::shared_ptr<ConnState>& c) {
  // A local cancel outranks a closed connection, so the caller sees the reason it gave itself.
  if (s.cancelled) return s.cancelled;
  if (!c) return std::string("connection closed");
  if (c->closed) return c->close_text;
  return std::nullopt;
}

}  // namespace

// Blocks until there is something to report, then returns what is buffered, up to the size of the
// buffer. Data comes before end, error or close, so bytes that arrived before a close can still be
// read. Zero means the end of the stream only when the buffer is not empty.
std::expected<std::size_t, std::string> Stream::read(std::span<std::uint8_t> buffer) {
  // The stream does not keep its connection alive; this lock does so for the length of the call.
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
      // rx_head marks how far the first chunk has been read. With a 1000-byte chunk, rx_head 200
      // and a 300-byte buffer, 300 bytes are copied, rx_head becomes 500 and the chunk stays
      // queued.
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
      // QUIC limits the stream and the whole connection separately, so both get the credit.
      // Extending only the stream would in time stall every stream on the connection.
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

// Repeats read() until the buffer is full. Bytes read before a failure are consumed and cannot be
// read again. An empty buffer succeeds without touching the stream.
std::expected<void, std::string> Stream::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = read(buffer.subspan(done));
    if (!n) return std::unexpected(n.error());
    // The span passed to read() is never empty here, so zero does mean that the peer finished.
    if (*n == 0) return std::unexpected("stream ended early");
    done += *n;
  }
  return {};
}

std::expected<void, std::string> Stream::write_all(std::string_view text) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Copies the bytes into the send queue in chunks and returns once all are queued, not once they
// are delivered; wait_acknowledged() covers that. The caller may reuse its memory on return. After
// an error, part of the bytes may already be queued.
std::expected<void, std::string> Stream::write_all(std::span<const std::uint8_t> bytes) {
  auto c = state_->conn.lock();
  if (!c) return std::unexpected("connection closed");
  auto& core = *c->core;
  std::unique_lock lock(core.mu);
  StreamState& s = *state_;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The limit counts bytes queued but not yet acknowledged, so a slow peer blocks the writer.
    // The strict comparison guarantees at least one byte of room after a normal wake-up, so each
    // round makes progress.
    c->cv.wait(lock, [&] { return s.cancelled || s.tx_error || c->closed || s.tx_total - s.tx_acked < kSendBuffer; });
    if (auto failure = stream_failure(s, c)) return std::unexpected(*failure);
    if (s.tx_error) return std::unexpected(*s.tx_error);
    if (s.fin_requested) return std::unexpected("stream already finished");
    std::size_t room = kSendBuffer - static_cast<std::size_t>(s.tx_total - s.tx_acked);
    // With room for 10 bytes and 50 left, at most 10 are queued now, and the rest waits for
    // acknowledgements.
    std::size_t take = std::min({bytes.size() - done, room, kChunk});
    s.tx.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(done),
                      bytes.begin() + static_cast<std::ptrdiff_t>(done + take));
    s.tx_total += take;
    done += take;
    // Scheduled in each round, since the next wait can end only when queued data goes out and is
    // acknowledged.
    core.schedule_flush(c);
  }
  return {};
}

// Marks the end and schedules a flush without waiting for either. Later write_all() calls with
// data are refused, while a second finish() just sets the same flag.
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

// Waits until all queued bytes are acknowledged and, after finish(), until the end marker has been
// written too. A timeout leaves the stream and its queue as they were, so the call can be
// repeated.
std::expected<void, std::string> Stream::wait_acknowledged(std::chrono::milliseconds timeout) {
  auto c = state_->conn.lock();
  if (!c) return std::unexpected("connection closed");
  std::unique_lock lock(c->core->mu);
  StreamState& s = *state_;
  bool done = c->cv.wait_for(lock, timeout, [&] {
    return s.cancelled || s.tx_error || c->closed || (s.tx_acked == s.tx_total && (!s.fin_requested || s.fin_written));
  });
  if (!done) return std::unexpected("timed out waiting for acknowledgement");
  // Tested before the connection's state: if the peer acknowledged everything and then closed, the
  // data still arrived and the call succeeds.
  if (s.tx_acked == s.tx_total && !s.tx_error && !s.cancelled) return {};
  if (auto failure = stream_failure(s, c)) return std::unexpected(*failure);
  return std::unexpected(s.tx_error.value_or("stream closed"));
}

// Ends the receiving side only. Buffered data is dropped so that read() cannot return it first,
// and blocked readers are woken to see the error. An earlier error is kept, as it is the original
// cause.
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

// Ends the sending side only; reading goes on. Writers and wait_acknowledged() callers are woken
// and get the stored error.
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

// Purely local: the peer is told nothing. Blocked calls return the reason, and later reads and
// writes fail with it until clear_cancel().
void Stream::cancel(std::string reason) {
  auto c = state_->conn.lock();
  if (!c) return;
  std::lock_guard lock(c->core->mu);
  state_->cancelled = std::move(reason);
  c->cv.notify_all();
}

// Needs no wake-up, because removing the reason cannot satisfy any waiting call.
void Stream::clear_cancel() {
  auto c = state_->conn.lock();
  if (!c) return;
  std::lock_guard lock(c->core->mu);
  state_->cancelled.reset();
}

// Grants the difference to both the stream and the connection: going from 1000 to 4000 adds 3000
// bytes. A smaller or equal window is ignored, since QUIC credit cannot be taken back.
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
  // Without a connection there is no core lock to take, so the last count is returned directly.
  if (!c) return state_->rx_received;
  std::lock_guard lock(c->core->mu);
  return state_->rx_received;
}

std::int64_t Stream::id() const { return state_->id; }

Connection::Connection(std::shared_ptr<detail::ConnState> state) : state_(std::move(state)) {}

// Streams queued before a close are still handed out; the close text comes only once the queue is
// empty.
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

// Fails at once when the peer's stream limit is reached instead of waiting for more. Opening sends
// nothing by itself, so the peer first learns of the stream when something is sent on it.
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
  // Must equal the per-stream window that connect() announces, as widen_window() works out its
  // extra credit from this value.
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
    // With an idle timeout of 30 seconds the interval is 10, so one lost PING does not end the
    // connection.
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
  // After a move ngtcp2 knows the path in use; the stored address serves once its connection
  // object is gone.
  if (state_->conn) return from_addr(ngtcp2_conn_get_path(state_->conn)->remote);
  return state_->remote;
}

// Returns before the close has happened; wait_closed() waits for it. The reason is copied because
// the caller's text may be gone when the posted job runs.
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

// Returns false when the time runs out with the connection still open.
bool Connection::wait_closed_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->core->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->closed; });
}

// Goes through ngtcp2's migration, which probes the new path; rebind() swaps the local address
// without telling ngtcp2's migration logic.
std::expected<void, std::string> Connection::migrate(const Address& local) { return move_to(local, true); }

std::expected<void, std::string> Connection::rebind(const Address& local) { return move_to(local, false); }

// Does the move on the endpoint's thread and blocks until it is done. It must not be called from
// that thread, which would then wait for a job only it can run.
std::expected<void, std::string> Connection::move_to(const Address& local, bool validate) {
  auto c = state_;
  auto& core = *c->core;
  {
    std::lock_guard lock(core.mu);
    // A stopped endpoint would never run the posted job, and the wait on its result would not end.
    if (core.stopped || c->closed) return std::unexpected(c->closed ? c->close_text : core.shut_text);
  }
  if (validate) {
    // A client's data can be under way before the server's HANDSHAKE_DONE arrives; ngtcp2 refuses a
    // migration until then, so a move asked for early waits for it.
    std::unique_lock lock(core.mu);
    // The outcome is not checked: after 10 seconds without confirmation the attempt goes on, and
    // ngtcp2's own error is returned.
    c->cv.wait_for(lock, std::chrono::seconds(10), [&] { return c->handshake_confirmed || c->closed || core.stopped; });
  }
  std::promise<std::expected<void, std::string>> done;
  auto result = done.get_future();
  // Capturing the promise by reference works because this function does not return before the job
  // has set it.
  asio::post(core.io, [c, local, validate, &done] {
    auto& core = *c->core;
    std::lock_guard lock(core.mu);
    // Asked again, as the lock was free between the first check and this job.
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
    // Added beside the earlier sockets, which stay in the list, so packets still on their way to
    // the old address can be received.
    c->sockets.push_back(*s);
    core.start_receive(*s);
    core.flush(c);
    done.set_value({});
  });
  return result.get();
}

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

// Loads credentials, opens the sockets, starts the thread and announces on the LAN, in that order.
// A failure returns before the thread exists, and nothing is announced before the endpoint can
// answer.
std::expected<std::unique_ptr<Endpoint>, std::string> Endpoint::bind(EndpointConfig config) {
  // libsodium returns 1 when it was initialised before, so only negative values are failures.
  if (sodium_init() < 0) return std::unexpected("libsodium failed to initialise");
  auto core = std::make_shared<EndpointCore>();
  core->config = std::move(config);
  random_bytes(core->retry_secret.data(), core->retry_secret.size());
  for (auto& a : core->config.alpns) {
    // TLS stores the length of a protocol name in one byte and allows no empty name.
    if (a.empty() || a.size() > 255) return std::unexpected(fmt::format("invalid ALPN '{}'", a));
    core->alpn_storage.push_back(a);
  }
  if (gnutls_certificate_allocate_credentials(&core->client_cred) != 0)
    return std::unexpected("TLS credentials failed");
  // An endpoint that only connects needs neither an ALPN of its own nor server credentials.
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
    // Cleared so that the failure branch below does not free it a second time.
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
    // Receives are armed before the thread runs the I/O context, so no handler starts while bind()
    // is still setting up.
    for (auto& s : core->listen) core->start_receive(s);
  }
  // The thread gets a plain pointer, as a shared one would let the core be kept alive by its own
  // thread. This relies on shutdown() joining it before the core goes.
  core->thread = std::thread([core = core.get()] {
    pthread_setname_np(pthread_self(), "p2p-quic");
    core->io.run();
  });
  if (core->config.lan) {
    std::vector<Address> bound;
    // Announces the addresses of the opened sockets, not the configured ones.
    for (auto& s : core->listen) bound.push_back(s->local);
    core->lan = LanPublisher::start(core->config.key.id(), std::move(bound), *core->config.lan);
  }
  return std::unique_ptr<Endpoint>(new Endpoint(core));
}

// Does nothing after an explicit shutdown(), which runs its work once.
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

// Sets up the connection on the endpoint's thread, then waits for the handshake or a close. As
// with move_to(), calling it from that thread would block for good.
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
  // The options and the promise are captured by reference, which holds because start.get() below
  // keeps this call's frame alive until the job has answered.
  asio::post(core->io, [core, c, &options, &started] {
    std::lock_guard lock(core->mu);
    // Checked a second time, since shutdown() may have run after the first check.
    if (core->shut) return started.set_value(std::unexpected(core->shut_text));
    // Without a chosen local address, the wildcard of the remote's family is used, and port 0 lets
    // the system pick one.
    Address local = options.local.value_or(options.remote.address().is_v6() ? Address(asio::ip::address_v6::any(), 0)
                                                                            : Address(asio::ip::address_v4::any(), 0));
    auto s = options.path ? core->path_socket(options.path, false) : core->open_socket(local, false);
    if (!s) return started.set_value(std::unexpected(s.error()));
    (*s)->owner = c;
    c->sockets.push_back(*s);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    // The wait for the handshake below has no limit of its own; this one ends an attempt when the
    // peer stays silent.
    settings.handshake_timeout = to_duration(options.timeout);
    settings.max_tx_udp_payload_size = kMaxPacket;
    if (debug_log_enabled()) settings.log_printf = debug_log;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kClientStreamWindow;
    // All streams share this connection window, enough for four of them to fill their own windows
    // at once.
    params.initial_max_data = 4 * kClientStreamWindow;
    // Zero for both kinds means the server can open no streams; only this side does.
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
      // Cleared because other methods test this pointer before using the connection.
      c->conn = nullptr;
      return started.set_value(std::unexpected(tls.error()));
    }
    // Registered only after TLS is set up, so failed attempts never count in connection_count().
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

// The first call does the work and later ones return at once. It refuses new connections,
// withdraws the LAN announcement, closes everything on the endpoint's thread, stops that thread
// and finally empties the containers.
void Endpoint::shutdown(const std::string& failure) {
  auto core = core_;
  {
    std::lock_guard lock(core->mu);
    if (core->shut) return;
    // This flag refuses new work from now on, while stopped is set only when the connections have
    // been closed.
    core->shut = true;
    core->shut_text = failure;
  }
  // Phones stop finding the endpoint before its connections close.
  core->lan.reset();
  std::promise<void> closed;
  asio::post(core->io, [core, &failure, &closed] {
    std::lock_guard lock(core->mu);
    // Walks a copy, so that closing a connection may change the original set without upsetting the
    // loop. The closing set is copied for the same reason.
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
    // Closing must finish before the I/O context stops, or the job could stay queued with the
    // connections still open.
    closed.get_future().wait();
    core->work.reset();
    core->io.stop();
    core->thread.join();
    // Run what the stop left queued, so no handler keeps the core alive.
    core->io.restart();
    // Runs only handlers that are ready and then returns, so it cannot block. Without the restart
    // it would return at once, as the context is still marked stopped.
    core->io.poll();
  }
  std::lock_guard lock(core->mu);
  core->acceptor = nullptr;
  core->to_announce.clear();
  core->by_cid.clear();
  // Connections refer back to the core, so emptying these containers breaks the circle that would
  // keep both in memory.
  core->conns.clear();
  core->closing.clear();
  core->listen.clear();
  core->paths.clear();
}

// Ignored after shutdown, so no path is added once the list has been emptied.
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
    // The receiver is removed before the entry is dropped, so the path stops delivering packets to
    // it. Connections are not closed here.
    path->set_receiver({});
    return true;
  });
}
}  // namespace dz::p2p
