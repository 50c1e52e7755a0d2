// The QUIC endpoint over real UDP sockets on loopback (port 0), server and client in one process.
#include "platform/p2p/endpoint.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

using namespace std::chrono_literals;
using dz::p2p::Address;
using dz::p2p::Connection;
using dz::p2p::ConnectOptions;
using dz::p2p::Endpoint;
using dz::p2p::EndpointConfig;
using dz::p2p::Limits;
using dz::p2p::Router;
using dz::p2p::SecretKey;
using dz::p2p::Stream;

namespace {

constexpr const char* kAlpn = "dividavido/handoff/0";
// Decimal megabytes, far above the 1 and 4 MiB windows the handlers ask for, so a transfer of this
// size can finish only if credit is renewed while it runs.
constexpr std::size_t kBig = 20 * 1000 * 1000;

// value() throws on text that does not parse, so a mistyped address stops the test at once.
Address at(const std::string& text) { return dz::p2p::parse_address(text).value(); }

// A reproducible byte stream, so both sides can check what they get without holding 20 MB twice.
struct Pattern {
  std::uint64_t state;
  // The xorshift steps below turn a zero state into zero again. Adding one gives seed 0 a state of
  // 1 instead of a stream of zeros.
  explicit Pattern(std::uint64_t seed) : state(seed * 0x9e3779b97f4a7c15ULL + 1) {}
  // Each byte takes one round of the generator, so the stream depends on the seed and the position
  // alone. A sender and a checker may therefore cut it into chunks of different sizes.
  void fill(std::span<std::uint8_t> out) {
    for (auto& b : out) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      b = static_cast<std::uint8_t>(state);
    }
  }
};

// Owns its OpenSSL context from construction to destruction. A copy would share the pointer and
// free it again, so it is used in place.
struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void add(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(ctx, bytes.data(), bytes.size()); }
  // Finalises the digest, so it is called once, after the last add().
  std::string hex() {
    unsigned char out[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    return dz::p2p::to_hex(std::span(out, len));
  }
};

// The digest a receiver should get, computed without sending anything and without holding the
// whole stream.
std::string pattern_sha(std::uint64_t seed, std::size_t size) {
  Pattern p(seed);
  Sha256 sha;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (std::size_t done = 0; done < size;) {
    // The last chunk is whatever remains: 20,000,000 bytes are 305 chunks of 65,536 and one of
    // 11,520.
    std::size_t n = std::min(buf.size(), size - done);
    p.fill(std::span(buf.data(), n));
    sha.add(std::span(buf.data(), n));
    done += n;
  }
  return sha.hex();
}

// Writes `size` pattern bytes; `each` runs after every chunk with the count so far.
std::expected<void, std::string> send_pattern(Stream& s, std::uint64_t seed, std::size_t size,
                                              const std::function<void(std::size_t)>& each = {}) {
  // Does not end the stream; the caller calls finish() when the peer should see the end.
  Pattern p(seed);
  std::vector<std::uint8_t> buf(64 * 1024);
  for (std::size_t done = 0; done < size;) {
    std::size_t n = std::min(buf.size(), size - done);
    p.fill(std::span(buf.data(), n));
    // The first failed write ends the loop and its text is passed on, which is how the tests learn
    // why a writer was woken.
    if (auto w = s.write_all(std::span<const std::uint8_t>(buf.data(), n)); !w) return w;
    done += n;
    // Runs on the writing thread after write_all has taken the chunk, which does not mean that the
    // peer has received it.
    if (each) each(done);
  }
  return {};
}

// What a reader got. An empty error means that the stream ended properly; with an error, bytes and
// sha still cover what arrived before it.
struct Drained {
  std::size_t bytes = 0;
  std::string sha;
  std::string error;
};

Drained drain(Stream& s) {
  Drained out;
  Sha256 sha;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    // Returns what is there, up to 64 KiB, so one read need not match one write of the sender.
    auto n = s.read(buf);
    if (!n) {
      out.error = n.error();
      break;
    }
    // Zero bytes mark the end of the stream, as opposed to a reset or a lost connection, which
    // come as errors.
    if (*n == 0) break;
    sha.add(std::span(buf.data(), *n));
    out.bytes += *n;
  }
  out.sha = sha.hex();
  return out;
}

// A running server with what a client needs to reach and pin it. The router owns the endpoint, so
// the endpoint lives as long as this struct does.
struct Server {
  std::unique_ptr<Router> router;
  std::string id;
  Address address;
  dz::p2p::PublicKey key;
};

Server start_server(const std::string& listen, Router::Handler handler, Limits limits = {},
                    std::vector<std::string> alpns = {kAlpn}) {
  EndpointConfig config;
  config.alpns = alpns;
  config.listen = {at(listen)};
  config.limits = limits;
  auto endpoint = Endpoint::bind(config);
  // An ASSERT cannot be used in a function that returns a value, so a failed bind throws and fails
  // the calling test.
  if (!endpoint) throw std::runtime_error(endpoint.error());
  Server server;
  // The id and the address are read before the endpoint moves into the router below.
  server.id = (*endpoint)->id();
  server.key = config.key.public_key();
  // The tests listen on port 0, so the port the system chose has to be read back from the bound
  // endpoint.
  server.address = (*endpoint)->local_addresses().at(0);
  server.router = std::make_unique<Router>(std::move(*endpoint));
  // The same handler is added for each ALPN, and before spawn(), so it is in place when the router
  // starts to serve.
  for (auto& alpn : alpns) server.router->add(alpn, handler);
  server.router->spawn();
  return server;
}

// Offers no ALPN and listens nowhere, which is enough for an endpoint that dials. value() throws
// if the bind fails.
std::unique_ptr<Endpoint> client_endpoint(Limits limits = {}) {
  EndpointConfig config;
  config.limits = limits;
  return Endpoint::bind(config).value();
}

ConnectOptions dial(const Server& server, const std::string& local) {
  ConnectOptions options;
  options.remote = server.address;
  // The key the server was started with. The handshake succeeds only against this pin, so tests
  // that need a mismatch overwrite it.
  options.pinned = server.key;
  options.alpn = kAlpn;
  options.local = at(local);
  options.timeout = 5s;
  return options;
}

// The client's local address must be of the server's family; a bracket at the front of the text
// marks IPv6.
std::string loopback_of(const std::string& listen) { return listen.front() == '[' ? "[::1]:0" : "127.0.0.1:0"; }

// The echo handler: reads the whole request (once authorized), answers its SHA-256, then the same
// number of pattern bytes of seed 2.
void echo_handler(Connection c) {
  auto s = c.accept_stream();
  if (!s) return;
  // Lifts the setup deadline, which would otherwise cut off an upload that takes longer.
  c.end_setup();
  s->widen_window(4 * 1024 * 1024);
  Drained got = drain(*s);
  // An upload that was reset or cut gets no answer.
  if (!got.error.empty()) return;
  (void)s->write_all(got.sha + "\n");
  (void)send_pattern(*s, 2, got.bytes);
  (void)s->finish();
  // The connection is closed when its handler ends, so the handler stays until the client has
  // closed, or for 10 s, to let the answer arrive. That answer is 64 hex digits, a newline and as
  // many bytes as came in: 65 + 1000 for a request of 1000.
  c.wait_closed_for(10s);
}

}  // namespace

// The tests of this suite run once for each address below, over IPv4 and over IPv6.
class EndpointFamily : public ::testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Loopback, EndpointFamily, ::testing::Values("127.0.0.1:0", "[::1]:0"),
                         [](const auto& info) { return info.param.front() == '[' ? "v6" : "v4"; });

TEST_P(EndpointFamily, HandshakeNeedsTheRightPinAndOurAlpn) {
  struct Row {
    const char* name;
    bool wrong_pin;
    std::string alpn;
    bool connects;
  };
  const Row rows[] = {
      {"right pin", false, kAlpn, true},
      {"wrong pin", true, kAlpn, false},
      {"foreign ALPN", false, "h3", false},
      {"ALPN that only starts like ours", false, "dividavido/handoff/00", false},
  };
  // Raised on the server's threads and read here, hence atomic. It is declared before the server
  // so that it outlives the handlers that refer to it.
  std::atomic<int> handled{0};
  Server server = start_server(GetParam(), [&](Connection c) {
    ++handled;
    // Closing at once ends the client's wait below without running out its 5 s.
    c.close();
  });
  auto client = client_endpoint();
  for (const Row& row : rows) {
    ConnectOptions options = dial(server, loopback_of(GetParam()));
    options.alpn = row.alpn;
    if (row.wrong_pin) options.pinned = SecretKey::generate().public_key();
    // The counter runs on across the rows, so each row compares with its value just before
    // dialling.
    int before = handled.load();
    auto c = client->connect(options);
    EXPECT_EQ(c.has_value(), row.connects) << row.name << ": " << (c ? std::string() : c.error());
    if (c) {
      EXPECT_EQ(c->alpn(), kAlpn) << row.name;
      c->wait_closed_for(5s);
      // connect() can return before the server has run the handler, so the count is given up to a
      // second to rise.
      for (int i = 0; i < 100 && handled.load() == before; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(handled.load(), before + 1) << row.name;
    } else {
      EXPECT_NE(c.error().find("handshake failed"), std::string::npos) << row.name << ": " << c.error();
      // A handler that ran by mistake would do so a little later; the pause gives it time to be
      // counted.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(handled.load(), before) << row.name << ": a refused peer never reaches a handler";
    }
  }
  // The row above accepts any failed handshake. Here the text itself is checked, and for IPv4
  // alone, since the address family has no part in it.
  if (GetParam().front() != '[') {
    // The wrong pin is told apart from the server's refusals.
    ConnectOptions options = dial(server, loopback_of(GetParam()));
    options.pinned = SecretKey::generate().public_key();
    auto c = client->connect(options);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().find("does not match the pinned endpoint id"), std::string::npos) << c.error();
  }
  EXPECT_TRUE(server.router->shutdown());
}

TEST_P(EndpointFamily, TwentyMegabytesEachWayArriveIntact) {
  // Written by the handler's thread and read by the test, so both sides take the mutex.
  std::string server_saw;
  std::mutex mu;
  Server server = start_server(GetParam(), [&](Connection c) {
    auto s = c.accept_stream();
    if (!s) return;
    c.end_setup();
    s->widen_window(4 * 1024 * 1024);
    // The server reads the whole upload before it answers and the client sends all of it before it
    // reads, so the two transfers follow each other and neither side waits for the other to read.
    Drained got = drain(*s);
    {
      std::lock_guard lock(mu);
      server_saw = got.sha;
    }
    (void)send_pattern(*s, 2, kBig);
    (void)s->finish();
    c.wait_closed_for(10s);
  });
  auto client = client_endpoint();
  auto c = client->connect(dial(server, loopback_of(GetParam())));
  ASSERT_TRUE(c) << c.error();
  auto s = c->open_stream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(send_pattern(*s, 1, kBig));
  ASSERT_TRUE(s->finish());
  Drained got = drain(*s);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.bytes, kBig);
  // The answer uses seed 2 and the upload seed 1, so an upload sent back unchanged would fail
  // here.
  EXPECT_EQ(got.sha, pattern_sha(2, kBig));
  c->close();
  // Shut down before the server's digest is read and compared below.
  EXPECT_TRUE(server.router->shutdown());
  std::lock_guard lock(mu);
  EXPECT_EQ(server_saw, pattern_sha(1, kBig));
}

TEST(Endpoint, CreditIsGrantedOnlyAsTheReaderConsumes) {
  // The handler reports in two steps: what had arrived before it read anything, then what it read
  // in total.
  std::promise<std::uint64_t> before_reading;
  std::promise<Drained> after;
  Server server = start_server("127.0.0.1:0", [&](Connection c) {
    auto s = c.accept_stream();
    if (!s) return;
    // Not authorized yet: the peer may not push past the small window however long we wait.
    std::this_thread::sleep_for(600ms);
    // Counts what has arrived on the stream, although the handler has read none of it.
    before_reading.set_value(s->received_bytes());
    c.end_setup();
    // Comes after the measurement. Widening or reading earlier would give the client credit and
    // spoil the upper bound.
    s->widen_window(4 * 1024 * 1024);
    after.set_value(drain(*s));
    (void)s->finish();
    c.wait_closed_for(5s);
  });
  auto client = client_endpoint();
  auto c = client->connect(dial(server, "127.0.0.1:0"));
  ASSERT_TRUE(c) << c.error();
  auto s = c->open_stream();
  ASSERT_TRUE(s);
  // Runs on its own thread so that this one is free to wait for the handler while the write may be
  // held back.
  std::thread writer([&] {
    (void)send_pattern(*s, 3, 2 * 1000 * 1000);
    (void)s->finish();
  });
  std::uint64_t received = before_reading.get_future().get();
  // More than zero shows that the client had begun, and the upper bound then shows that it stopped
  // at the window rather than that it had not started.
  EXPECT_GT(received, 0u);
  EXPECT_LE(received, Limits{}.initial_stream_window);
  Drained got = after.get_future().get();
  writer.join();
  // The same 2,000,000 bytes come through once the handler reads, so the stall lost nothing.
  EXPECT_EQ(got.bytes, 2u * 1000 * 1000);
  EXPECT_EQ(got.sha, pattern_sha(3, 2 * 1000 * 1000));
  EXPECT_TRUE(server.router->shutdown());
}

// Each row cuts one half of the stream from one side, and the other side's blocked or next call
// must report it. The victim is the client in the first and last rows and the server in the two
// between, which is why the handler and the client both branch on the row.
TEST(Endpoint, AStreamCutMidwayIsAnErrorOnTheOtherSide) {
  enum class Cut { ServerStopsReading, ClientResetsUpload, ClientResetsAtOnce, ServerResetsReply };
  struct Row {
    const char* name;
    Cut cut;
    std::string expected;  // what the victim's call reports
  };
  const Row rows[] = {
      {"server stops reading after 1 MB", Cut::ServerStopsReading, "peer stopped reading"},
      {"client resets the upload", Cut::ClientResetsUpload, "stream reset by peer (code 9)"},
      {"client resets before sending a byte", Cut::ClientResetsAtOnce, "stream reset by peer (code 3)"},
      {"server resets its reply", Cut::ServerResetsReply, "stream reset by peer (code 5)"},
  };
  for (const Row& row : rows) {
    // Carries the server's error to the test; it is empty where the client is the victim.
    std::promise<std::string> server_result;
    Server server = start_server("127.0.0.1:0", [&](Connection c) {
      auto s = c.accept_stream();
      if (!s) return server_result.set_value(s.error());
      c.end_setup();
      s->widen_window(1024 * 1024);
      std::vector<std::uint8_t> buf(64 * 1024);
      std::size_t got = 0;
      std::string result;
      if (row.cut == Cut::ServerStopsReading) {
        while (got < 1000 * 1000) got += s->read(buf).value_or(0);
        // Asks the client to stop. The client's error names no code, so the 7 does not appear in
        // the expected text.
        s->stop_sending(7);
      } else if (row.cut == Cut::ClientResetsUpload || row.cut == Cut::ClientResetsAtOnce) {
        result = drain(*s).error;
      } else {
        // Waits for the client's 16 bytes, so the reply starts on a stream that both sides have in
        // use.
        s->read_exact(std::span(buf.data(), 16)).value();
        (void)send_pattern(*s, 4, 1000 * 1000);
        // Sent right after the reply was written and without finish(), so the client may see any
        // part of the megabyte but no proper end.
        s->reset(5);
      }
      server_result.set_value(result);
      c.wait_closed_for(5s);
    });
    auto client = client_endpoint();
    auto c = client->connect(dial(server, "127.0.0.1:0"));
    ASSERT_TRUE(c) << c.error();
    auto s = c->open_stream();
    ASSERT_TRUE(s);
    if (row.cut == Cut::ServerStopsReading) {
      // The 20 MB are far more than the window and the first megabyte together, so the client is
      // still writing when the server stops reading.
      auto sent = send_pattern(*s, 4, kBig);
      ASSERT_FALSE(sent) << row.name;
      EXPECT_EQ(sent.error(), row.expected) << row.name;
      EXPECT_EQ(server_result.get_future().get(), "") << row.name;
    } else if (row.cut == Cut::ClientResetsUpload) {
      (void)send_pattern(*s, 4, 300 * 1000);
      (void)s->wait_acknowledged(5s);  // midway: the server holds data already
      s->reset(9);
      EXPECT_EQ(server_result.get_future().get(), row.expected) << row.name;
    } else if (row.cut == Cut::ClientResetsAtOnce) {
      // Nothing was written, so the reset itself has to make the server aware of the stream:
      // accept_stream still returns it and the first read reports code 3.
      s->reset(3);
      EXPECT_EQ(server_result.get_future().get(), row.expected) << row.name;
    } else {
      ASSERT_TRUE(send_pattern(*s, 4, 16));
      Drained got = drain(*s);
      EXPECT_EQ(got.error, row.expected) << row.name;
      // Whatever arrived before the reset may have been read; the end is still an error, not a FIN.
      EXPECT_LE(got.bytes, 1000u * 1000) << row.name;
    }
    c->close();
    EXPECT_TRUE(server.router->shutdown()) << row.name;
  }
}

// A reset ends only the half it names (RFC 9000, 3.1-3.2): the side whose upload was reset still
// answers on its own half, whether or not it then tells the peer to stop sending too.
TEST(Endpoint, AResetUploadLeavesTheAnswerOpen) {
  // Small enough to be sent quickly, and counted in full below to show that no part was dropped.
  const std::string answer(3000, 'a');
  for (bool stop_sending : {false, true}) {
    const std::string name = stop_sending ? "answer, then STOP_SENDING" : "answer only";
    std::promise<std::string> server_result;
    Server server = start_server("127.0.0.1:0", [&](Connection c) {
      auto s = c.accept_stream();
      if (!s) return server_result.set_value(s.error());
      c.end_setup();
      // The drain ends with the client's reset, and its text is the first half of the result.
      std::string read_error = drain(*s).error;
      auto w = s->write_all(answer);
      // w keeps the first failure: each later step runs only while the earlier ones succeeded,
      // apart from the STOP_SENDING, which does not depend on them.
      if (w) w = s->finish();
      if (stop_sending) s->stop_sending(0);
      // Waiting for the acknowledgement proves that the answer reached the client, not just that
      // it was written.
      if (w) w = s->wait_acknowledged(5s);
      server_result.set_value(read_error + " / " + (w ? "acknowledged" : w.error()));
      c.wait_closed_for(5s);
    });
    auto client = client_endpoint();
    auto c = client->connect(dial(server, "127.0.0.1:0"));
    ASSERT_TRUE(c) << c.error();
    auto s = c->open_stream();
    ASSERT_TRUE(s);
    (void)send_pattern(*s, 4, 30 * 1000);
    (void)s->wait_acknowledged(5s);
    // The wait just above lets the 30,000 bytes arrive first, so the reset hits an upload the
    // server is already reading.
    s->reset(9);
    Drained got = drain(*s);
    // An empty error means that the client got the proper end of the answer, even though it had
    // reset its own half.
    EXPECT_EQ(got.error, "") << name;
    EXPECT_EQ(got.bytes, answer.size()) << name;
    EXPECT_EQ(server_result.get_future().get(), "stream reset by peer (code 9) / acknowledged") << name;
    c->close();
    EXPECT_TRUE(server.router->shutdown()) << name;
  }
}

// The limit on streams is the server's, and the client learns at once that it has no allowance
// left, instead of waiting for one.
TEST(Endpoint, OneConnectionCarriesOneStream) {
  Server server = start_server("127.0.0.1:0", echo_handler);
  auto client = client_endpoint();
  auto c = client->connect(dial(server, "127.0.0.1:0"));
  ASSERT_TRUE(c) << c.error();
  auto first = c->open_stream();
  ASSERT_TRUE(first) << first.error();
  auto second = c->open_stream();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the peer allows no further stream");
  // The first stream is unharmed.
  ASSERT_TRUE(send_pattern(*first, 1, 1000));
  ASSERT_TRUE(first->finish());
  Drained got = drain(*first);
  EXPECT_EQ(got.error, "");
  // The 64 hex digits of the digest, the newline and the 1000 bytes echoed.
  EXPECT_EQ(got.bytes, 65u + 1000);
  c->close();
  EXPECT_TRUE(server.router->shutdown());
}

// Two deadlines seen from both ends: a connection on which nothing happens, and one whose stream
// opens but whose request does not come. The server's blocked call must return with the text of
// the deadline that passed.
TEST(Endpoint, DeadlinesCloseQuietConnections) {
  struct Row {
    const char* name;
    Limits limits;
    bool open_stream;
    std::string server_sees;
  };
  Limits idle;
  idle.idle_timeout = 400ms;
  // Long enough for the handshake and the stream to arrive on a loaded machine.
  Limits setup;
  setup.setup_timeout = 1500ms;
  const Row rows[] = {
      {"idle", idle, false, "idle timeout"},
      {"no request header in time", setup, true, "setup timed out"},
  };
  for (const Row& row : rows) {
    std::promise<std::string> seen;
    Server server = start_server(
        "127.0.0.1:0",
        [&](Connection c) {
          auto s = c.accept_stream();
          // The idle row ends here: no stream is opened, so accept_stream itself is woken by the
          // timeout.
          if (!s) return seen.set_value(s.error());
          std::vector<std::uint8_t> buf(16);
          // Asks for 16 bytes while the client sends one, and end_setup() is not called, so the
          // setup deadline stays in force.
          auto n = s->read_exact(buf);  // the request never comes
          seen.set_value(n ? std::string("read returned") : n.error());
        },
        row.limits);
    // The client gets the same limits as the server.
    auto client = client_endpoint(row.limits);
    auto c = client->connect(dial(server, "127.0.0.1:0"));
    ASSERT_TRUE(c) << c.error();
    // Declared outside the if so that the stream handle lives until the end of the row.
    std::optional<Stream> s;
    if (row.open_stream) {
      s = c->open_stream().value();
      ASSERT_TRUE(s->write_all("x"));  // the stream reaches the server, the header never does
    }
    auto fut = seen.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << row.name;
    EXPECT_EQ(fut.get(), row.server_sees) << row.name;
    // The client has to notice as well, not just the side whose call was blocked.
    EXPECT_TRUE(c->wait_closed_for(5s)) << row.name;
    EXPECT_TRUE(server.router->shutdown()) << row.name;
  }
}

TEST(Endpoint, ARequestBeingServedOutlastsTheIdleTime) {
  // The keep-alive comes every third of the idle time, so a stall of two thirds of it on a loaded
  // machine ends the connection: the idle time is long enough for that never to happen, and the
  // work still lasts well past it.
  Limits limits;
  // The work takes 6000 ms, which is 3.75 idle times.
  limits.idle_timeout = 1600ms;
  Server server = start_server(
      "127.0.0.1:0",
      [](Connection c) {
        auto s = c.accept_stream();
        if (!s) return;
        std::vector<std::uint8_t> header(1);
        // The one-byte request is read before end_setup(), as a real request header would be, so
        // the setup deadline does not count the work.
        if (!s->read_exact(header)) return;
        c.end_setup();
        std::this_thread::sleep_for(6000ms);  // the work: nothing sent either way meanwhile
        (void)s->write_all("late");
        (void)s->finish();
        c.wait_closed_for(5s);
      },
      limits);
  auto client = client_endpoint(limits);
  auto c = client->connect(dial(server, "127.0.0.1:0"));
  ASSERT_TRUE(c) << c.error();
  auto s = c->open_stream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write_all("h"));
  std::vector<std::uint8_t> answer(4);
  auto r = s->read_exact(answer);
  // This read is blocked for the whole 6 s; an idle timeout on either side would show as its
  // error.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "late");
  c->close();
  EXPECT_TRUE(server.router->shutdown());
}

TEST(Endpoint, TheSeventeenthConnectionIsRefusedAndAGoodOneIsServedOnceIdleOnesClose) {
  Limits limits;
  // Long enough that all sixteen are still open when the seventeenth knocks, even on a slow machine.
  limits.idle_timeout = 3s;
  Server server = start_server("127.0.0.1:0", echo_handler, limits);
  auto client = client_endpoint(limits);
  // Keeps the handles, so that the sixteen connections stay in use and can be waited for below.
  // They open no stream and send no request.
  std::vector<Connection> idle;
  for (int i = 0; i < 16; ++i) {
    auto c = client->connect(dial(server, "127.0.0.1:0"));
    ASSERT_TRUE(c) << i << ": " << c.error();
    idle.push_back(*c);
  }
  // The seventeenth attempt must fail with a refusal and not by running into its own timeout.
  auto refused = client->connect(dial(server, "127.0.0.1:0"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "connection refused by peer");
  // Nothing closes these connections by hand; the idle time ends them.
  for (auto& c : idle) EXPECT_TRUE(c.wait_closed_for(5s));
  // The wait above covers the client's side. The server drops its own side on its own time, so it
  // is given up to 2 s more.
  for (int i = 0; i < 200 && server.router->endpoint().connection_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.router->endpoint().connection_count(), 0u);

  auto good = client->connect(dial(server, "127.0.0.1:0"));
  ASSERT_TRUE(good) << good.error();
  auto s = good->open_stream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(send_pattern(*s, 1, 5000));
  ASSERT_TRUE(s->finish());
  Drained got = drain(*s);
  EXPECT_EQ(got.error, "");
  // The digest, the newline and 5000 bytes: the freed place serves a whole request.
  EXPECT_EQ(got.bytes, 65u + 5000);
  good->close();
  EXPECT_TRUE(server.router->shutdown());
}

// The client changes its local address while 20 MB are under way, and the digest shows whether
// bytes were lost or doubled. migrate() and rebind() go to different addresses, so the final check
// also shows that the intended move took place.
TEST(Endpoint, AClientMovesToAnotherLocalAddressMidTransfer) {
  struct Row {
    const char* name;
    bool validate;  // active migration; otherwise NAT rebinding
    bool at_once;   // as soon as the client's handshake is done, before the server confirmed it
  };
  const Row rows[] = {{"active migration", true, false},
                      {"NAT rebinding", false, false},
                      {"active migration right after the handshake", true, true}};
  for (const Row& row : rows) {
    std::promise<std::pair<Drained, Address>> seen;
    Server server = start_server("127.0.0.1:0", [&](Connection c) {
      auto s = c.accept_stream();
      if (!s) return;
      c.end_setup();
      s->widen_window(1024 * 1024);
      Drained got = drain(*s);
      // Read after the last byte has come in, so it is the address the client ended on.
      Address remote = c.remote();
      (void)s->write_all("ok");
      (void)s->finish();
      seen.set_value({got, remote});
      c.wait_closed_for(5s);
    });
    auto client = client_endpoint();
    auto c = client->connect(dial(server, "127.0.0.1:0"));
    ASSERT_TRUE(c) << c.error();
    bool moved = false;
    // Moves before the stream is even opened, and sets moved so that the callback below does not
    // move again.
    if (row.at_once) {
      auto m = c->migrate(at("127.0.0.2:0"));
      ASSERT_TRUE(m) << row.name << ": " << m.error();
      moved = true;
    }
    auto s = c->open_stream();
    ASSERT_TRUE(s);
    auto sent = send_pattern(*s, 6, kBig, [&](std::size_t done) {
      // Met first after chunk 77, at 5,046,272 bytes, since the limit is 5,000,000. The flag keeps
      // the later chunks from moving again.
      if (!moved && done >= kBig / 4) {
        moved = true;
        auto m = row.validate ? c->migrate(at("127.0.0.2:0")) : c->rebind(at("127.0.0.3:0"));
        // Returns from the callback alone; the transfer goes on and the failure stays recorded.
        ASSERT_TRUE(m) << row.name << ": " << m.error();
      }
    });
    ASSERT_TRUE(sent) << row.name << ": " << sent.error();
    ASSERT_TRUE(s->finish());
    auto fut = seen.get_future();
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready) << row.name;
    auto [got, remote] = fut.get();
    EXPECT_EQ(got.error, "") << row.name;
    EXPECT_EQ(got.sha, pattern_sha(6, kBig)) << row.name;
    // Which address is expected follows from validate, since both migrating rows use the same one.
    EXPECT_EQ(remote.address().to_string(), row.validate ? "127.0.0.2" : "127.0.0.3") << row.name;
    c->close();
    EXPECT_TRUE(server.router->shutdown()) << row.name;
  }
}

// The client's address changes while it waits for credit, with nothing in flight: the server's
// credit goes to the old address, so only something the client sends can show it the new one.
TEST(Endpoint, AClientRebindingWhileItWaitsForCreditIsFoundAtItsNewAddress) {
  Limits limits;
  limits.idle_timeout = 5s;
  // The client writes all of this before the server reads anything, so the part beyond the initial
  // window has to wait on the client's side.
  constexpr std::size_t kSize = 256 * 1024;
  std::promise<void> blocked;
  std::promise<void> go;
  // Shared, because the handler waits on its own copy while the promise stays with the test.
  auto go_seen = go.get_future().share();
  std::promise<std::pair<Drained, Address>> seen;
  Server server = start_server(
      "127.0.0.1:0",
      [&](Connection c) {
        auto s = c.accept_stream();
        if (!s) return;
        c.end_setup();
        // The client has used its whole initial window: it now waits for us.
        while (s->received_bytes() < limits.initial_stream_window && !c.wait_closed_for(5ms)) {
        }
        // Tells the test that the initial window is used up. The loop above also ends if the
        // connection closes, so the handler cannot hang there.
        blocked.set_value();
        go_seen.wait();
        Drained got = drain(*s);
        seen.set_value({got, c.remote()});
      },
      limits);
  auto client = client_endpoint(limits);
  auto c = client->connect(dial(server, "127.0.0.1:0"));
  ASSERT_TRUE(c) << c.error();
  auto s = c->open_stream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(send_pattern(*s, 7, kSize));
  ASSERT_TRUE(s->finish());
  // Kept as a flag and not asserted here, because the handler must first be let go.
  bool waiting = blocked.get_future().wait_for(10s) == std::future_status::ready;
  // Until the server's acknowledgements are in: then the client has nothing in flight.
  if (waiting) std::this_thread::sleep_for(300ms);
  // When the client did not block there is nothing to test, so no move is made and an error with
  // its own text takes the place of the result.
  auto moved = waiting ? c->rebind(at("127.0.0.3:0")) : std::unexpected(std::string("never blocked"));
  // Set before the assertion, so the handler is not left waiting when the move failed.
  go.set_value();
  ASSERT_TRUE(moved) << moved.error();
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto [got, remote] = fut.get();
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.sha, pattern_sha(7, kSize));
  // The server answers to the new address, although the client had no data it was allowed to send
  // after the move.
  EXPECT_EQ(remote.address().to_string(), "127.0.0.3");
  c->close();
  EXPECT_TRUE(server.router->shutdown());
}

// An exception must not leave the handler's thread. The router keeps its text and closes the
// connection, and shutdown() reports it; this is why the other tests expect shutdown() to succeed.
TEST(Endpoint, AHandlerThatThrowsIsReportedByTheShutdown) {
  Server server = start_server("127.0.0.1:0", [](Connection) { throw std::runtime_error("boom"); });
  auto client = client_endpoint();
  auto c = client->connect(dial(server, "127.0.0.1:0"));
  ASSERT_TRUE(c) << c.error();
  // The connection is closed once its handler ends, however it ends.
  EXPECT_TRUE(c->wait_closed_for(5s));
  auto down = server.router->shutdown();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "connection handler failed: boom");
}

// The text given to shutdown() must come out of whatever call the handler is blocked in, whether
// it waits for data or for credit.
TEST(Endpoint, ShutdownWakesBlockedCallsWithTheFailureText) {
  enum class Block { Reading, Writing };
  struct Row {
    const char* name;
    Block block;
  };
  const Row rows[] = {{"blocked in read", Block::Reading}, {"blocked in write_all", Block::Writing}};
  for (const Row& row : rows) {
    std::promise<void> blocking;
    std::promise<std::string> result;
    Server server = start_server("127.0.0.1:0", [&](Connection c) {
      auto s = c.accept_stream();
      if (!s) return result.set_value(s.error());
      std::vector<std::uint8_t> buf(1);
      // The client's byte shows that the stream works before the blocking call begins.
      s->read_exact(buf).value();
      blocking.set_value();
      if (row.block == Block::Reading) {
        auto n = s->read(buf);
        result.set_value(n ? "read returned" : n.error());
      } else {
        // 100,000,000 bytes that the client does not read: credit and buffers run out and the
        // write has to wait.
        auto w = send_pattern(*s, 7, kBig * 5);  // the client never reads
        result.set_value(w ? "write returned" : w.error());
      }
    });
    auto client = client_endpoint();
    auto c = client->connect(dial(server, "127.0.0.1:0"));
    ASSERT_TRUE(c) << c.error();
    auto s = c->open_stream();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write_all("x"));
    blocking.get_future().wait();
    // The handler signals just before its blocking call, so it is given a moment to get into it.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(server.router->shutdown("handoff was stopped")) << row.name;
    auto fut = result.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready) << row.name;
    EXPECT_EQ(fut.get(), "handoff was stopped") << row.name;
    // The peer learns that the endpoint went away.
    EXPECT_TRUE(c->wait_closed_for(5s)) << row.name;
  }
}

TEST(Endpoint, CancelWakesABlockedReadFromAnotherThread) {
  // The handler hands its stream to the test. The copy acts on the same stream, so cancel() on it
  // wakes a read on it from another thread.
  std::promise<Stream> accepted;
  Server server = start_server("127.0.0.1:0", [&](Connection c) {
    auto s = c.accept_stream();
    if (!s) return;
    accepted.set_value(*s);
    // Stays in the handler, since the connection would be closed if it returned while the test
    // uses the stream.
    c.wait_closed_for(5s);
  });
  auto client = client_endpoint();
  auto c = client->connect(dial(server, "127.0.0.1:0"));
  ASSERT_TRUE(c);
  auto s = c->open_stream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write_all("x"));
  Stream theirs = accepted.get_future().get();
  std::vector<std::uint8_t> one(1);
  // Takes the one byte the client sent, so the next read has nothing to return and blocks.
  ASSERT_TRUE(theirs.read_exact(one));
  std::thread canceller([&] {
    // Lets the read below start waiting before it is cancelled.
    std::this_thread::sleep_for(100ms);
    theirs.cancel("revoked");
  });
  auto n = theirs.read(one);
  canceller.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "revoked");
  // The cancel lasts: calls made after it fail too, until clear_cancel().
  EXPECT_FALSE(theirs.write_all("late"));
  // Once the cancel is undone, the handler can still answer on the same stream.
  theirs.clear_cancel();
  ASSERT_TRUE(theirs.write_all("answer"));
  ASSERT_TRUE(theirs.finish());
  std::vector<std::uint8_t> answer(6);
  ASSERT_TRUE(s->read_exact(answer));
  // The client reads the answer as usual, so the cancel was a local matter and did not reset the
  // stream.
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "answer");
  c->close();
  EXPECT_TRUE(server.router->shutdown());
}

TEST(Endpoint, BindRefusesBadConfigurations) {
  struct Row {
    const char* name;
    std::vector<std::string> alpns;
    std::vector<std::string> listen;
  };
  // Both rows would leave a listening endpoint that no client could name a protocol for.
  const Row rows[] = {
      {"listening without an ALPN", {}, {"127.0.0.1:0"}},
      {"an empty ALPN", {""}, {"127.0.0.1:0"}},
  };
  for (const Row& row : rows) {
    EndpointConfig config;
    config.alpns = row.alpns;
    for (auto& l : row.listen) config.listen.push_back(at(l));
    EXPECT_FALSE(Endpoint::bind(config)) << row.name;
  }
  // A port already taken is a bind failure with the system's text.
  auto first = Endpoint::bind(EndpointConfig{SecretKey::generate(), {kAlpn}, {at("127.0.0.1:0")}, {}});
  // This endpoint stays open to the end of the test, so its port is still taken for the last
  // check.
  ASSERT_TRUE(first);
  // A shut-down endpoint answers at once.
  auto stopped = client_endpoint();
  stopped->shutdown("gone");
  auto late = stopped->connect(ConnectOptions{(*first)->local_addresses().at(0), {}, kAlpn, at("127.0.0.1:0"), 1s});
  ASSERT_FALSE(late);
  // The text given to shutdown() is kept and answers later calls, well before the 1 s timeout of
  // this one.
  EXPECT_EQ(late.error(), "gone");
  // The actual port of the first endpoint, not port 0, so the system has to refuse it.
  auto taken = Endpoint::bind(EndpointConfig{SecretKey::generate(), {kAlpn}, {(*first)->local_addresses().at(0)}, {}});
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("failed to bind"), std::string::npos) << taken.error();
}

namespace {

// A client Initial header with garbage protection, padded to the minimum size: enough for the
// server's address validation, which runs before any decryption.
std::vector<std::uint8_t> fake_initial(const std::vector<std::uint8_t>& token) {
  // Five bytes of header start and version, then two connection ids of eight bytes, each behind
  // its length: 23 bytes.
  std::vector<std::uint8_t> p = {0xc3, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
  if (token.size() < 64) {
    p.push_back(static_cast<std::uint8_t>(token.size()));
  } else {
    // QUIC's variable-length integers take one byte below 64 and two up to 16383, with 0x40
    // marking the two-byte form. A token of 100 bytes is written as 0x40, 0x64.
    p.push_back(static_cast<std::uint8_t>(0x40 | token.size() >> 8));
    p.push_back(static_cast<std::uint8_t>(token.size()));
  }
  p.insert(p.end(), token.begin(), token.end());
  // The bytes left after the two of the length field itself. Without a token 24 bytes stand before
  // it, so the rest is 1174, written as 0x44, 0x96.
  std::size_t rest = 1200 - p.size() - 2;
  p.push_back(static_cast<std::uint8_t>(0x40 | rest >> 8));
  p.push_back(static_cast<std::uint8_t>(rest));
  // Zeros fill the packet up to exactly the length it declares.
  p.resize(1200, 0);
  return p;
}

struct Reply {
  int type = -1;  // long-header packet type: 0 Initial, 3 Retry; -1 none
  std::vector<std::uint8_t> token;
};

// Sends one datagram and reads the first that comes back. Polling available() keeps receive_from
// from blocking, so silence ends after the wait with type -1.
Reply exchange(asio::ip::udp::socket& sock, const Address& to, const std::vector<std::uint8_t>& packet,
               std::chrono::milliseconds wait = 10s) {
  sock.send_to(asio::buffer(packet), to);
  Reply reply;
  std::vector<std::uint8_t> buf(2048);
  for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
    if (sock.available() > 0) {
      Address from;
      std::size_t n = sock.receive_from(asio::buffer(buf), from);
      buf.resize(n);
      // Bits 4 and 5 of the first byte hold the type in a long header.
      reply.type = (buf[0] >> 4) & 3;
      if (reply.type == 3) {
        // Five bytes of header start and version come before the ids. Each id is skipped with its
        // length byte, and the token then runs up to the 16-byte tag at the end.
        std::size_t at = 5;
        at += 1 + buf[at];  // dcid
        at += 1 + buf[at];  // scid
        reply.token.assign(buf.begin() + static_cast<std::ptrdiff_t>(at), buf.end() - 16);
      }
      return reply;
    }
    std::this_thread::sleep_for(10ms);
  }
  return reply;
}

}  // namespace

TEST(Endpoint, ANewAddressIsValidatedWithRetryBeforeAnyConnectionExists) {
  Server server = start_server("127.0.0.1:0", echo_handler);
  asio::io_context io;
  asio::ip::udp::socket phone(io, at("127.0.0.1:0"));
  // A second socket has another port, and that alone makes it a different address for the token.
  asio::ip::udp::socket elsewhere(io, at("127.0.0.1:0"));

  Reply retry = exchange(phone, server.address, fake_initial({}));
  ASSERT_EQ(retry.type, 3) << "an Initial without a token gets a Retry";
  ASSERT_FALSE(retry.token.empty());

  struct Row {
    const char* name;
    asio::ip::udp::socket* from;
    std::vector<std::uint8_t> token;
    int answer;  // 0: CONNECTION_CLOSE in an Initial, 3: another Retry
  };
  // As long as the genuine token, but with other content, so it cannot be refused for its length.
  std::vector<std::uint8_t> forged(retry.token.size(), 0x11);
  forged[0] = 0xb6;
  const Row rows[] = {
      {"a forged retry token", &phone, forged, 0},
      {"a genuine token from another address", &elsewhere, retry.token, 0},
      {"a token that is no retry token", &phone, {0x36, 1, 2, 3}, 3},
  };
  // An answer to the client is allowed at this stage, a connection is not, so the count must be 0
  // after each row.
  for (const Row& row : rows) {
    Reply reply = exchange(*row.from, server.address, fake_initial(row.token));
    EXPECT_EQ(reply.type, row.answer) << row.name;
    EXPECT_EQ(server.router->endpoint().connection_count(), 0u) << row.name;
  }
  // Too short to be a client's first datagram: no answer at all (no amplification).
  auto short_packet = fake_initial({});
  short_packet.resize(600);
  // Silence is the expected result, so a short wait is enough.
  EXPECT_EQ(exchange(phone, server.address, short_packet, 500ms).type, -1);
  EXPECT_TRUE(server.router->shutdown());
}

namespace {

// A UDP relay on 127.0.0.1 between one client and the server: it can delay both ways, lose what
// the server sends, and send the client's latest datagram to the server once more.
class Relay {
 public:
  // The client talks to the front socket and the server to the back one. Both receives are armed
  // before the thread starts, because run() returns at once when it has nothing to do.
  explicit Relay(Address server, std::chrono::milliseconds delay = 0ms)
      : server_(server), delay_(delay), front_(io_, at("127.0.0.1:0")), back_(io_, at("127.0.0.1:0")) {
    receive_front();
    receive_back();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Relay() {
    // Stopping first makes run() return even though receives are pending; without it the join
    // would not end.
    io_.stop();
    thread_.join();
  }
  Address address() const { return front_.local_endpoint(); }
  // Atomic, because the test sets it while the relay's thread reads it. It affects one direction
  // only; what the client sends still goes through.
  void lose_to_client(bool on) { lose_ = on; }
  // Datagrams and bytes the server sent, lost or passed on.
  std::size_t from_server() const { return from_server_; }
  std::size_t bytes_from_server() const { return bytes_from_server_; }
  void replay_to_server() {
    // The last datagram and the sockets are used on the relay's thread, so the resend is handed to
    // that thread.
    asio::post(io_, [this] {
      if (!last_.empty()) back_.send_to(asio::buffer(last_), server_);
    });
  }

 private:
  void later(std::function<void()> fn) {
    // Without a delay the datagram goes on directly, which also keeps the order.
    if (delay_ == 0ms) return fn();
    // The handler holds the timer too, so the timer lives until it has fired.
    auto timer = std::make_shared<asio::steady_timer>(io_, delay_);
    timer->async_wait([timer, fn = std::move(fn)](const std::error_code&) { fn(); });
  }
  void receive_front() {
    // Each datagram stores its sender in client_, which is how the relay learns where to send the
    // server's answers.
    front_.async_receive_from(asio::buffer(buf_front_), client_, [this](const std::error_code& ec, std::size_t n) {
      if (ec) return;
      last_.assign(buf_front_.begin(), buf_front_.begin() + static_cast<std::ptrdiff_t>(n));
      // Sends its own copy, since last_ may hold a newer datagram by the time the delay is over.
      later([this, d = last_] { back_.send_to(asio::buffer(d), server_); });
      // Armed again after each datagram; an error above returns before this and ends the
      // receiving.
      receive_front();
    });
  }
  void receive_back() {
    back_.async_receive_from(asio::buffer(buf_back_), from_, [this](const std::error_code& ec, std::size_t n) {
      if (ec) return;
      // Counted before the loss is decided, so a test can see that the server sent something the
      // client did not get.
      ++from_server_;
      bytes_from_server_ += n;
      if (!lose_) {
        std::vector<std::uint8_t> d(buf_back_.begin(), buf_back_.begin() + static_cast<std::ptrdiff_t>(n));
        later([this, d = std::move(d)] { front_.send_to(asio::buffer(d), client_); });
      }
      receive_back();
    });
  }

  Address server_;
  std::chrono::milliseconds delay_;
  // Declared before the sockets that use it, so it is built before them and destroyed after them.
  asio::io_context io_;
  asio::ip::udp::socket front_;
  asio::ip::udp::socket back_;
  Address client_;
  Address from_;
  // 64 KiB holds any UDP datagram whole.
  std::array<std::uint8_t, 65536> buf_front_;
  std::array<std::uint8_t, 65536> buf_back_;
  std::vector<std::uint8_t> last_;
  std::atomic<bool> lose_{false};
  std::atomic<std::size_t> from_server_{0};
  std::atomic<std::size_t> bytes_from_server_{0};
  // Declared last, so everything the thread uses exists before it starts.
  std::thread thread_;
};

// Polls every 5 ms and asks once more after the deadline, so a condition met during the last pause
// still counts.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

}  // namespace

TEST(Endpoint, OurCloseIsRepeatedToAPeerThatMissedItThenTheConnectionIsForgotten) {
  std::promise<void> header;
  std::promise<void> go;
  std::promise<void> closed;
  Server server = start_server("127.0.0.1:0", [&](Connection c) {
    auto s = c.accept_stream();
    if (!s) return;
    c.end_setup();
    std::uint8_t byte = 0;
    if (!s->read_exact(std::span(&byte, 1))) return;
    header.set_value();
    // Holds the close back until the relay has been told to lose it.
    go.get_future().wait();
    c.close(7, "done here");
    c.wait_closed_for(5s);
    closed.set_value();
  });
  // A slow path, so that the closing period (three probe timeouts) is long enough to watch.
  Relay relay(server.address, 60ms);
  auto client = client_endpoint();
  ConnectOptions options = dial(server, "127.0.0.1:0");
  // Dials the relay, while the pin is still the server's key, because the relay only passes
  // datagrams on.
  options.remote = relay.address();
  auto c = client->connect(options);
  ASSERT_TRUE(c) << c.error();
  auto s = c->open_stream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write_all("x"));
  header.get_future().wait();
  // With its byte acknowledged the client has no data left to send again by itself.
  ASSERT_TRUE(s->wait_acknowledged(5s));

  // The server's close is lost on the way.
  relay.lose_to_client(true);
  // Taken just before the close is let go; any datagram beyond this count was sent after the link
  // was cut.
  std::size_t before = relay.from_server();
  go.set_value();
  closed.get_future().wait();
  ASSERT_TRUE(eventually([&] { return relay.from_server() > before; }));
  // A wait of zero is a plain look: the client must still think the connection open.
  EXPECT_FALSE(c->wait_closed_for(0ms));

  // The client, unaware, sends again: the answer is the same close, so it learns the code.
  relay.lose_to_client(false);
  // Sends the client's last datagram again, up to eight times and 80 ms apart, until the client
  // has heard the close.
  for (int i = 0; i < 8 && !c->wait_closed_for(80ms); ++i) relay.replay_to_server();
  ASSERT_TRUE(c->wait_closed_for(2s));
  EXPECT_EQ(c->wait_closed(), "closed by peer (code 7): done here");

  // Well past three probe timeouts the server has forgotten the connection: nothing answers.
  std::this_thread::sleep_for(3s);
  // The replayed datagram that brought the close before must now leave this count as it is.
  std::size_t quiet = relay.from_server();
  for (int i = 0; i < 4; ++i) relay.replay_to_server();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(relay.from_server(), quiet);
  EXPECT_EQ(server.router->endpoint().connection_count(), 0u);
  EXPECT_TRUE(server.router->shutdown());
}

namespace {

// A long-header packet of `version` with 8-byte connection ids, padded to `size`.
std::vector<std::uint8_t> long_header(std::uint32_t version, std::size_t size) {
  // The destination id is eight ones and the source id eight twos, so an answer shows whether it
  // swapped them.
  std::vector<std::uint8_t> p = {0xc0,
                                 static_cast<std::uint8_t>(version >> 24),
                                 static_cast<std::uint8_t>(version >> 16),
                                 static_cast<std::uint8_t>(version >> 8),
                                 static_cast<std::uint8_t>(version),
                                 8,
                                 1,
                                 1,
                                 1,
                                 1,
                                 1,
                                 1,
                                 1,
                                 1,
                                 8,
                                 2,
                                 2,
                                 2,
                                 2,
                                 2,
                                 2,
                                 2,
                                 2};
  p.resize(size, 0);
  return p;
}

// The first datagram that comes back within `wait`.
std::optional<std::vector<std::uint8_t>> answer(asio::ip::udp::socket& sock, const Address& to,
                                                const std::vector<std::uint8_t>& packet,
                                                std::chrono::milliseconds wait = 500ms) {
  // Like exchange(), but hands back the raw datagram, for tests that look at more than the type.
  // No value means silence.
  sock.send_to(asio::buffer(packet), to);
  std::vector<std::uint8_t> buf(2048);
  for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
    if (sock.available() > 0) {
      Address from;
      // The receive runs first, into the full 2048 bytes, and the buffer is then cut to what came.
      buf.resize(sock.receive_from(asio::buffer(buf), from));
      return buf;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

}  // namespace

TEST(Endpoint, AnUnknownVersionIsAnsweredWithVersionNegotiation) {
  struct Row {
    const char* name;
    std::uint32_t version;
    std::size_t size;
    bool answered;
  };
  // An answer needs both a version the server does not speak and a datagram of at least 1200
  // bytes; the fourth row is one byte short. A packet of version 0 is a negotiation itself, and
  // answering it could make two endpoints answer each other without end.
  const Row rows[] = {
      {"unknown version, full-sized first datagram", 0x1a2a3a4a, 1200, true},
      {"version 2, which we do not speak", 0x6b3343cf, 1300, true},
      {"draft 29, known to ngtcp2 but not offered", 0xff00001d, 1200, true},
      {"unknown version, too short to be answered", 0x1a2a3a4a, 1199, false},
      {"a version negotiation packet itself", 0, 1200, false},
  };
  Server server = start_server("127.0.0.1:0", echo_handler);
  asio::io_context io;
  for (const Row& row : rows) {
    // A socket per row, so a late answer is never taken for the next row's; silence is checked briefly.
    asio::ip::udp::socket phone(io, at("127.0.0.1:0"));
    auto got = answer(phone, server.address, long_header(row.version, row.size), row.answered ? 10s : 300ms);
    ASSERT_EQ(got.has_value(), row.answered) << row.name;
    if (!got) continue;
    const auto& vn = *got;
    // One byte of flags, four of version, two length bytes, two ids of eight bytes and at least
    // one offered version: 27 bytes.
    ASSERT_GE(vn.size(), 7u + 16 + 4) << row.name;
    EXPECT_TRUE(vn[0] & 0x80) << row.name;
    EXPECT_EQ(std::vector<std::uint8_t>(vn.begin() + 1, vn.begin() + 5), (std::vector<std::uint8_t>{0, 0, 0, 0}))
        << row.name;
    // The ids come back swapped: the client's source id is the destination now.
    EXPECT_EQ(std::vector<std::uint8_t>(vn.begin() + 5, vn.begin() + 14),
              (std::vector<std::uint8_t>{8, 2, 2, 2, 2, 2, 2, 2, 2}))
        << row.name;
    EXPECT_EQ(std::vector<std::uint8_t>(vn.begin() + 14, vn.begin() + 23),
              (std::vector<std::uint8_t>{8, 1, 1, 1, 1, 1, 1, 1, 1}))
        << row.name;
    std::vector<std::uint32_t> versions;
    // The list starts after 5 + 9 + 9 bytes and runs to the end of the datagram, four bytes for
    // each version, high byte first.
    for (std::size_t i = 23; i + 4 <= vn.size(); i += 4)
      versions.push_back(std::uint32_t(vn[i]) << 24 | std::uint32_t(vn[i + 1]) << 16 | std::uint32_t(vn[i + 2]) << 8 |
                         vn[i + 3]);
    EXPECT_NE(std::ranges::find(versions, 1u), versions.end()) << row.name;
    // Offering the version that was just refused would contradict the answer.
    EXPECT_EQ(std::ranges::find(versions, row.version), versions.end()) << row.name;
  }
  // Answering strangers must not leave any connection behind.
  EXPECT_EQ(server.router->endpoint().connection_count(), 0u);
  // A real client is still served.
  auto client = client_endpoint();
  auto c = client->connect(dial(server, "127.0.0.1:0"));
  ASSERT_TRUE(c) << c.error();
  c->close();
  EXPECT_TRUE(server.router->shutdown());
}

TEST(Endpoint, AStopSendingForBytesAlreadyInFlightWakesTheWaitingWriterAtOnce) {
  std::promise<void> header;
  std::promise<void> go;
  std::promise<void> written;
  std::promise<std::string> result;
  Server server = start_server("127.0.0.1:0", [&](Connection c) {
    auto s = c.accept_stream();
    if (!s) return;
    c.end_setup();
    std::uint8_t byte = 0;
    if (!s->read_exact(std::span(&byte, 1))) return;
    header.set_value();
    go.get_future().wait();
    std::string reply(1000, 'r');
    // Written and finished in full before the wait, so the server has nothing left to send when
    // the STOP_SENDING comes. No later write could report it.
    if (!s->write_all(reply) || !s->finish()) return result.set_value("write failed");
    written.set_value();
    // Long enough that only a missed STOP_SENDING would end it by timing out.
    auto acked = s->wait_acknowledged(10s);
    // The wait must end with the peer's refusal, not with its own timeout after 10 s.
    result.set_value(acked ? "acknowledged" : acked.error());
    c.wait_closed_for(5s);
  });
  Relay relay(server.address);
  auto client = client_endpoint();
  ConnectOptions options = dial(server, "127.0.0.1:0");
  options.remote = relay.address();
  auto c = client->connect(options);
  ASSERT_TRUE(c) << c.error();
  auto s = c->open_stream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write_all("x"));
  header.get_future().wait();
  // The reply leaves the server whole, and is lost: nothing of it is ever acknowledged.
  relay.lose_to_client(true);
  // Bytes and not datagrams are counted, because an acknowledgement alone would also raise the
  // number of datagrams.
  std::size_t before = relay.bytes_from_server();
  go.set_value();
  written.get_future().wait();
  // At least 1000 bytes more have passed the relay, so the reply had left the server before the
  // client asks it to stop.
  ASSERT_TRUE(eventually([&] { return relay.bytes_from_server() >= before + 1000; }));
  s->stop_sending(6);
  auto fut = result.get_future();
  // Longer than the handler's 10 s, so a missed wake-up arrives as a wrong text instead of a
  // missing result.
  ASSERT_EQ(fut.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "peer stopped reading");
  c->close();
  EXPECT_TRUE(server.router->shutdown());
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes one byte below 64 and otherwise two, which hold values up to 16383. The length 4000
// becomes 0x4f, 0xa0.
void put_varint(Bytes& out, std::uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else {
    out.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<std::uint8_t>(v));
  }
}

// A client Initial of `version` with the given connection ids, token and length field, padded to
// `size` (a padded Initial's length field claims the padding too unless `length` says otherwise).
Bytes initial(std::uint32_t version, const Bytes& dcid, const Bytes& scid, std::size_t size, const Bytes& token = {},
              std::optional<std::uint64_t> length = std::nullopt) {
  Bytes p = {0xc3, static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
             static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)};
  p.push_back(static_cast<std::uint8_t>(dcid.size()));
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.push_back(static_cast<std::uint8_t>(scid.size()));
  p.insert(p.end(), scid.begin(), scid.end());
  put_varint(p, token.size());
  p.insert(p.end(), token.begin(), token.end());
  // What remains after a two-byte length field. With two 8-byte ids and no token 24 bytes stand
  // before it, so 1200 - 24 - 2 = 1174. A header that already fills the size gets 4.
  std::size_t rest = size > p.size() + 2 ? size - p.size() - 2 : 4;
  put_varint(p, length.value_or(rest));
  // Keeps at least four bytes after the header even when the header alone passes the requested
  // size.
  p.resize(std::max(size, p.size() + 4), 0x5a);
  return p;
}

// What came back, as far as the rows need to tell: any stands for some other answer in kind_of(),
// and for no expectation in a row.
enum class Heard { none, version_negotiation, retry, any };

Heard kind_of(const std::optional<Bytes>& got) {
  if (!got) return Heard::none;
  const Bytes& p = *got;
  // Checked before the Retry, because version 0 alone marks a negotiation packet and the low bits
  // of its first byte may hold anything.
  if (p.size() >= 5 && (p[0] & 0x80) && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0)
    return Heard::version_negotiation;
  // The upper four bits all set mean a long header of type 3.
  if (p.size() >= 5 && (p[0] & 0xf0) == 0xf0) return Heard::retry;
  return Heard::any;
}

// A Retry's source connection id and token (the 16-byte integrity tag follows the token).
std::pair<Bytes, Bytes> retry_fields(const Bytes& retry) {
  // Skips the first byte and the version. at() throws on a Retry too short for its own lengths.
  std::size_t at = 5;
  std::size_t dcidlen = retry.at(at++);
  at += dcidlen;
  std::size_t scidlen = retry.at(at++);
  // The id the server chose. The client's next Initial has to carry it as its destination id.
  Bytes scid(retry.begin() + static_cast<long>(at), retry.begin() + static_cast<long>(at + scidlen));
  at += scidlen;
  Bytes token(retry.begin() + static_cast<long>(at), retry.end() - 16);
  return {scid, token};
}

}  // namespace

// Anybody on the network can send the listening endpoint anything; none of it may take it down.
TEST(Endpoint, DegenerateDatagramsAreDroppedAndTheEndpointKeepsServing) {
  // QUIC version 1 allows ids of up to 20 bytes, so 20 and 21 sit on both sides of the limit, and
  // 255 is the most a length byte can say.
  const Bytes eight(8, 0x11), twenty(20, 0x12), long21(21, 0x13), long255(255, 0x14), scid(8, 0x22);
  Bytes unknown_short = {0x40};
  // 59 bytes, so it is long enough to hold an id and is dropped because the id is unknown, not
  // because of its size.
  unknown_short.resize(1 + 18 + 40, 0x33);
  // A client Initial: sent as it stands, or, with `after_retry`, again with the token of the Retry
  // that answered a proper Initial, so the address is validated and it reaches a new connection.
  struct Packet {
    std::uint32_t version = 1;
    Bytes dcid, scid;
    std::size_t size = 1200;
    Bytes token = {};
    std::optional<std::uint64_t> length = std::nullopt;
    bool after_retry = false;
  };
  struct Row {
    const char* name;
    std::variant<Bytes, Packet> datagram;
    // Where this is any, the row checks only that the server survives; the tests after the loop
    // prove it.
    Heard expect;
  };
  const std::vector<Row> rows = {
      {"empty", Bytes{}, Heard::none},
      {"one byte, long form", Bytes{0xc0}, Heard::none},
      {"one byte, short form", Bytes{0x40}, Heard::none},
      {"short header shorter than our connection ids", Bytes{0x40, 1, 2, 3, 4, 5}, Heard::none},
      {"long header cut inside the version", Bytes{0xc0, 0, 0}, Heard::none},
      {"long header cut inside the connection id", Bytes{0xc0, 0, 0, 0, 1, 20, 1, 2, 3}, Heard::none},
      {"short header for an unknown connection id", unknown_short, Heard::none},
      {"Initial with an empty destination id", Packet{.dcid = {}, .scid = scid}, Heard::none},
      {"Initial with empty ids both ways", Packet{.dcid = {}, .scid = {}}, Heard::none},
      {"Initial with a 20-byte destination id", Packet{.dcid = twenty, .scid = scid}, Heard::retry},
      {"Initial with a 21-byte destination id", Packet{.dcid = long21, .scid = scid}, Heard::none},
      {"Initial with a 255-byte destination id", Packet{.dcid = long255, .scid = scid}, Heard::none},
      {"Initial with a 255-byte source id", Packet{.dcid = eight, .scid = long255}, Heard::none},
      {"Initial below 1200 bytes", Packet{.dcid = eight, .scid = scid, .size = 1199}, Heard::none},
      {"unknown version, 21-byte ids", Packet{.version = 0x1a2a3a4a, .dcid = long21, .scid = long21},
       Heard::version_negotiation},
      {"unknown version, 255-byte ids", Packet{.version = 0x1a2a3a4a, .dcid = long255, .scid = long255},
       Heard::version_negotiation},
      {"unknown version, empty ids", Packet{.version = 0x1a2a3a4a, .dcid = {}, .scid = {}}, Heard::version_negotiation},
      {"version negotiation with 255-byte ids", Packet{.version = 0, .dcid = long255, .scid = long255}, Heard::none},
      {"Initial whose length runs past the datagram", Packet{.dcid = eight, .scid = scid, .length = 4000},
       Heard::retry},
      {"Initial with a forged token", Packet{.dcid = eight, .scid = scid, .token = Bytes(40, 0xb6)}, Heard::any},
      {"validated Initial whose length runs past the datagram",
       Packet{.dcid = eight, .scid = scid, .length = 4000, .after_retry = true}, Heard::any},
      {"validated Initial too short for a packet number",
       Packet{.dcid = eight, .scid = scid, .length = 1, .after_retry = true}, Heard::any},
      {"validated Initial of garbage", Packet{.dcid = eight, .scid = scid, .after_retry = true}, Heard::any},
      {"validated Initial with an empty source id", Packet{.dcid = eight, .scid = {}, .after_retry = true}, Heard::any},
  };
  Server server = start_server("127.0.0.1:0", echo_handler);
  asio::io_context io;
  for (const Row& row : rows) {
    // A socket per row: a late answer to one row cannot be taken for another's.
    asio::ip::udp::socket stranger(io, at("127.0.0.1:0"));
    Bytes datagram;
    if (auto* raw = std::get_if<Bytes>(&row.datagram)) {
      datagram = *raw;
    } else {
      const Packet& p = std::get<Packet>(row.datagram);
      datagram = initial(p.version, p.dcid, p.scid, p.size, p.token, p.length);
      if (p.after_retry) {
        // A proper Initial from the same socket, since a token is good only for the address it was
        // given to.
        auto retry = answer(stranger, server.address, initial(1, eight, p.scid, 1200), 10s);
        ASSERT_EQ(kind_of(retry), Heard::retry) << row.name;
        auto [retry_scid, token] = retry_fields(*retry);
        // The Retry's id takes the place of the row's destination id, as a client would do it. The
        // token then passes, so the faulty length or content is met after address validation.
        datagram = initial(p.version, retry_scid, p.scid, p.size, token, p.length);
      }
    }
    // Only what must be answered is waited for at length; silence is checked briefly.
    auto got = answer(stranger, server.address, datagram,
                      row.expect == Heard::retry || row.expect == Heard::version_negotiation ? 10s : 300ms);
    if (row.expect != Heard::any) {
      EXPECT_EQ(kind_of(got), row.expect) << row.name;
    }
    if (kind_of(got) == Heard::version_negotiation) {
      // The ids come back swapped and whole, whatever their length.
      const Bytes& vn = *got;
      // Read from the datagram that was sent: the first length is at byte 5, the second follows
      // the first id.
      const std::size_t dcidlen = datagram[5], scidlen = datagram[6 + dcidlen];
      // Room for both ids and exactly one version. With ids of 255 bytes that is 7 + 510 + 4 =
      // 521.
      ASSERT_EQ(vn.size(), 7 + dcidlen + scidlen + 4) << row.name;
      EXPECT_EQ(vn[5], scidlen) << row.name;
      EXPECT_EQ(vn[6 + scidlen], dcidlen) << row.name;
    }
  }
  // Still alive, and a real client is served end to end.
  auto client = client_endpoint();
  auto c = client->connect(dial(server, "127.0.0.1:0"));
  ASSERT_TRUE(c) << c.error();
  auto s = c->open_stream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(send_pattern(*s, 1, 5000));
  ASSERT_TRUE(s->finish());
  Drained got = drain(*s);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.bytes, 65u + 5000);
  c->close();
  EXPECT_TRUE(server.router->shutdown());
}
