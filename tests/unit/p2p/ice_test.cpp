// QUIC over ICE (libnice) through a real coturn and dz-rendezvous, all on 127.0.0.1.
#include "platform/p2p/ice.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/p2p/endpoint.hpp"
#include "tests/support/relay_servers.hpp"

using namespace std::chrono_literals;
namespace rv = dz::p2p::rendezvous;
using dz::p2p::Address;
using dz::p2p::Connection;
using dz::p2p::Endpoint;
using dz::p2p::EndpointConfig;
using dz::p2p::IceAgent;
using dz::p2p::IceConfig;
using dz::p2p::RelayConnectOptions;
using dz::p2p::RelayListener;
using dz::p2p::RelaySettings;
using dz::p2p::Router;
using dz::p2p::SecretKey;

namespace {

// Both ends must use the same value: the desktop registers its handler under it and the phone
// names it when it connects, directly or through the relay.
constexpr const char* kIceAlpn = "dividavido/handoff/0";
using dz::test::Coturn;
using dz::test::RendezvousProgram;
// Passed on where a test gives the rendezvous further arguments, and used to sign a TURN password
// by hand.
constexpr const char* kSecret = dz::test::kTurnSecret;

// The digest fills all 32 bytes of out, and len, set by EVP_Digest, bounds what is turned into
// hex.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char out[32];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  return dz::p2p::to_hex(std::span(out, len));
}

// The desktop: a router whose handler answers the SHA-256 of the whole request.
struct Desktop {
  // One key serves twice: it is the identity the phone pins and the key the relay listener is
  // started with.
  SecretKey key = SecretKey::generate();
  std::unique_ptr<Router> router;
  Address address;
  Desktop() {
    EndpointConfig config;
    config.key = key;
    config.alpns = {kIceAlpn};
    config.listen = {dz::p2p::parse_address("127.0.0.1:0").value()};
    auto endpoint = Endpoint::bind(config).value();
    // The listen port was 0, so the real port is known only after bind. It is read here because
    // the next line moves the endpoint into the router.
    address = endpoint->local_addresses().at(0);
    router = std::make_unique<Router>(std::move(endpoint));
    router->add(kIceAlpn, [](Connection c) {
      auto s = c.accept_stream();
      if (!s) return;
      c.end_setup();
      // 4 * 1024 * 1024 is 4,194,304 bytes, more than four times the largest payload sent here
      // (1,000,000 bytes).
      s->widen_window(4 * 1024 * 1024);
      std::vector<std::uint8_t> all;
      std::vector<std::uint8_t> buffer(64 * 1024);
      for (;;) {
        auto n = s->read(buffer);
        // An error ends the loop just as the end of the stream does. A transfer cut short is then
        // answered with the hash of the part that arrived, which the phone's comparison catches.
        if (!n || *n == 0) break;
        // Only the first *n bytes belong to this read; the rest of the buffer may still hold bytes
        // of an earlier one.
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      (void)s->write_all(sha256_hex(all) + "\n");
      (void)s->finish();
      // Keeps the handler and its connection alive until the phone closes, or for 10 s, so that
      // the phone has time to read the hash line.
      c.wait_closed_for(10s);
    });
    // Started last, when the handler is already registered.
    router->spawn();
  }
};

// Desktop and phone both take their settings from here. ICE is given only the loopback address,
// and with force_relay set even that direct route between the two must not be used.
RelaySettings relay_settings(const std::string& url, bool force_relay) {
  RelaySettings settings;
  settings.rendezvous_url = url;
  settings.ice.local_addresses = {"127.0.0.1"};
  settings.ice.force_relay = force_relay;
  settings.connect_timeout = 15s;
  return settings;
}

// Sends `bytes` on a new stream and reads back the desktop's SHA-256 line.
std::expected<std::string, std::string> send_and_hash(Connection& connection, std::span<const std::uint8_t> bytes) {
  auto s = connection.open_stream();
  if (!s) return std::unexpected(s.error());
  if (auto w = s->write_all(bytes); !w) return std::unexpected(w.error());
  // The desktop hashes only once it sees the end of the stream. Without finish it would go on
  // reading while this side waits for the reply.
  if (auto f = s->finish(); !f) return std::unexpected(f.error());
  std::string reply;
  std::vector<std::uint8_t> buffer(256);
  for (;;) {
    auto n = s->read(buffer);
    if (!n) return std::unexpected(n.error());
    // The reply carries no length; a read of zero bytes marks its end.
    if (*n == 0) break;
    reply.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return reply;
}

// A xorshift generator with a fixed start value: each run gets the same bytes, and a shorter
// result is a prefix of a longer one. The start value must not be zero, because shifts and xors
// would keep it zero for ever.
std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::uint64_t x = 0x243f6a8885a308d3ULL;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

TEST(Relay, OnlyThroughCoturnTheMegabyteArrivesIntactOnARelayedPair) {
  Coturn turn;
  RendezvousProgram rendezvous(turn);
  ASSERT_FALSE(rendezvous.url.empty()) << rendezvous.child->output();
  Desktop desktop;
  // The listener comes before the phone's attempt, since the phone finds the desktop through the
  // rendezvous. The string that start returns on failure is the reason shown.
  auto listener = RelayListener::start(desktop.router->endpoint(), desktop.key, relay_settings(rendezvous.url, true));
  ASSERT_TRUE(listener) << listener.error();

  auto phone = Endpoint::bind(EndpointConfig{}).value();
  RelayConnectOptions options{relay_settings(rendezvous.url, true), desktop.key.public_key(), kIceAlpn};
  auto relayed = dz::p2p::connect_via_relay(*phone, options);
  ASSERT_TRUE(relayed) << relayed.error() << " / desktop: " << (*listener)->last_failure() << "\n"
                       << turn.child->output();
  EXPECT_EQ(relayed->pair.local_type, "relayed");
  EXPECT_EQ(relayed->pair.remote_type, "relayed");
  // Both relayed addresses are coturn's.
  EXPECT_EQ(relayed->pair.local.address().to_string(), "127.0.0.1");

  auto payload = random_bytes(1'000'000);
  auto hash = send_and_hash(relayed->connection, payload);
  ASSERT_TRUE(hash) << hash.error();
  EXPECT_EQ(*hash, sha256_hex(payload) + "\n");
  // The desktop's view of the same path: one phone has connected, so one pair is listed.
  auto pairs = (*listener)->pairs();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_TRUE(pairs[0].relayed());
  // Closing first also ends the wait of the desktop's handler, which would otherwise last up to 10
  // s.
  relayed->connection.close();
  relayed->connection.wait_closed_for(5s);
}

TEST(Relay, RendezvousDownFailsTheRelayClearlyWhileTheDirectPathWorks) {
  // A port where nothing listens any more.
  std::string url;
  {
    Coturn turn;
    RendezvousProgram gone(turn);
    // Copied out, because the end of the block destroys the rendezvous and then coturn.
    url = gone.url;
  }
  ASSERT_FALSE(url.empty());
  Desktop desktop;
  // start reports an unreachable rendezvous as its own failure, unlike keep, which the later tests
  // use.
  auto listener = RelayListener::start(desktop.router->endpoint(), desktop.key, relay_settings(url, false));
  ASSERT_FALSE(listener);
  // Only the beginning is compared; the text that may follow the url is left open.
  EXPECT_TRUE(listener.error().starts_with("relay unavailable: rendezvous unreachable at " + url)) << listener.error();

  auto phone = Endpoint::bind(EndpointConfig{}).value();
  auto relayed = dz::p2p::connect_via_relay(*phone, {relay_settings(url, false), desktop.key.public_key(), kIceAlpn});
  ASSERT_FALSE(relayed);
  EXPECT_TRUE(relayed.error().starts_with("relay failed: rendezvous unreachable at " + url)) << relayed.error();

  // This dial needs no rendezvous: address and key are given directly. It uses the same phone
  // endpoint, so it also shows that the failed relay attempt left the endpoint usable.
  dz::p2p::ConnectOptions direct;
  direct.remote = desktop.address;
  direct.pinned = desktop.key.public_key();
  direct.alpn = kIceAlpn;
  direct.timeout = 5s;
  auto connection = phone->connect(direct);
  ASSERT_TRUE(connection) << connection.error();
  auto payload = random_bytes(1000);
  auto hash = send_and_hash(*connection, payload);
  ASSERT_TRUE(hash) << hash.error();
  EXPECT_EQ(*hash, sha256_hex(payload) + "\n");
}

TEST(Relay, UnknownEndpointAtTheRendezvousFailsBeforeAnyIce) {
  Coturn turn;
  RendezvousProgram rendezvous(turn);
  ASSERT_FALSE(rendezvous.url.empty());
  auto phone = Endpoint::bind(EndpointConfig{}).value();
  // This key is never published, so the lookup has nothing to find, although the rendezvous itself
  // answers.
  auto stranger = SecretKey::generate();
  auto relayed =
      dz::p2p::connect_via_relay(*phone, {relay_settings(rendezvous.url, true), stranger.public_key(), kIceAlpn});
  ASSERT_FALSE(relayed);
  EXPECT_EQ(relayed.error(), "relay failed: the rendezvous knows no endpoint " + stranger.id());
}

// Port 0 lets the system choose. The acceptor closes on return, which frees the number for the
// program that is to listen on it.
std::uint16_t free_tcp_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Connects through the rendezvous, trying again for a while (the listener republishes in the background).
std::expected<dz::p2p::RelayedConnection, std::string> connect_within(Endpoint& phone,
                                                                      const RelayConnectOptions& options,
                                                                      std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto relayed = dz::p2p::connect_via_relay(phone, options);
    // The clock is checked after an attempt, so there is at least one, and the last may end later
    // than the limit. On giving up, the caller gets the error of that last attempt.
    if (relayed || std::chrono::steady_clock::now() > until) return relayed;
    std::this_thread::sleep_for(200ms);
  }
}

// The desktop keeps trying: a rendezvous that comes up late, and one that restarts and forgets
// every record, both end with the endpoint reachable again.
TEST(Relay, AKeptListenerPublishesOnceTheRendezvousIsUpAndAgainAfterItRestarts) {
  Coturn turn;
  // The address is fixed beforehand because the listener must know the url before a rendezvous
  // runs, and the second rendezvous must come back at the same one.
  const std::string listen = "127.0.0.1:" + std::to_string(free_tcp_port());
  const std::string url = "http://" + listen;
  Desktop desktop;
  // Declared before the listener so that they outlive it: its callback holds references to both.
  // The mutex is there because reports can arrive while the test thread is busy elsewhere.
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> changes;
  RelaySettings settings = relay_settings(url, false);
  settings.on_change = [&](bool reachable, const std::string& why) {
    std::lock_guard lock(mu);
    changes.emplace_back(reachable, why);
  };
  // keep succeeds although nothing answers at the url yet. A url it does not accept is still
  // refused at once, as the next check shows.
  auto listener = RelayListener::keep(desktop.router->endpoint(), desktop.key, settings);
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_FALSE(
      RelayListener::keep(desktop.router->endpoint(), desktop.key, relay_settings("http://192.0.2.1:9", false)))
      << "plain http off loopback";
  // Time for the listener to fail while nothing is there, so that the first reported change is
  // "down".
  std::this_thread::sleep_for(1500ms);
  auto phone = Endpoint::bind(EndpointConfig{}).value();
  RelayConnectOptions options{relay_settings(url, false), desktop.key.public_key(), kIceAlpn};
  // Each round's rendezvous ends with the loop body. The second one starts without the first one's
  // records, so the phone can succeed only if the listener has published again.
  for (const char* stage : {"up late", "restarted"}) {
    RendezvousProgram rendezvous(turn, kSecret, listen);
    ASSERT_EQ(rendezvous.url, url) << stage << ": " << rendezvous.child->output();
    auto relayed = connect_within(*phone, options, 15s);
    ASSERT_TRUE(relayed) << stage << ": " << relayed.error() << " / desktop: " << (*listener)->last_failure();
    auto payload = random_bytes(1000);
    auto hash = send_and_hash(relayed->connection, payload);
    ASSERT_TRUE(hash) << stage << ": " << hash.error();
    EXPECT_EQ(*hash, sha256_hex(payload) + "\n") << stage;
    relayed->connection.close();
    relayed->connection.wait_closed_for(5s);
    // A failure from the time without a rendezvous must not linger once publishing works again.
    EXPECT_EQ((*listener)->last_failure(), "") << stage;
  }
  // (Ending the second rendezvous was one more change.)
  std::lock_guard lock(mu);
  ASSERT_GE(changes.size(), 4u);
  EXPECT_FALSE(changes[0].first);
  EXPECT_TRUE(changes[0].second.starts_with("relay unavailable: rendezvous unreachable at " + url))
      << changes[0].second;
  // Down, up, down (the restart), up: each change told once, however often the same failure repeats.
  std::vector<bool> seen;
  // Neighbouring equal states are folded together: false, false, true becomes false, true. Two
  // reports of "down" with different reasons thus count as one.
  for (auto& [reachable, why] : changes)
    if (seen.empty() || seen.back() != reachable) seen.push_back(reachable);
  // The end of the second rendezvous may or may not have been reported by now, so a fifth entry is
  // cut off. A list shorter than four stays short and fails the comparison.
  seen.resize(std::min<std::size_t>(seen.size(), 4));
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true}));
}

// The rendezvous forgets a record that is not published again within its lifetime: the desktop's
// listener keeps its own fresh, and a phone still finds it and connects through TURN long after.
TEST(Relay, TheListenerKeepsItsRecordAliveWhereRecordsExpire) {
  Coturn turn;
  // A lifetime of 3 s is short enough for the test to watch a record expire.
  RendezvousProgram rendezvous(turn, kSecret, "127.0.0.1:0", {"--record-ttl", "3"});
  ASSERT_FALSE(rendezvous.url.empty()) << rendezvous.child->output();
  auto client = rv::Client::create(rendezvous.url).value();
  auto forgotten = SecretKey::generate();
  // publish answers the lifetime granted, which confirms that the option took effect. This record
  // is published once and never again.
  ASSERT_EQ(client.publish(forgotten, {forgotten.id(), 1, {}}).value(), 3s);
  Desktop desktop;
  auto listener = RelayListener::keep(desktop.router->endpoint(), desktop.key, relay_settings(rendezvous.url, true));
  ASSERT_TRUE(listener) << listener.error();
  // Until the record nobody publishes again is gone: then three lifetimes have passed, at least.
  auto until = std::chrono::steady_clock::now() + 30s;
  // The 30 s limit keeps a record that never expires from hanging the test; the check below then
  // fails.
  while (client.lookup(forgotten.public_key()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  // The control: unless an abandoned record really goes away, finding the desktop's record would
  // prove nothing.
  ASSERT_FALSE(client.lookup(forgotten.public_key())) << "a record expires";
  // 6 s is two more lifetimes of 3 s. A record published only at the start would have gone by now.
  std::this_thread::sleep_for(6s);
  auto record = client.lookup(desktop.key.public_key());
  ASSERT_TRUE(record) << record.error() << " / desktop: " << (*listener)->last_failure();
  auto phone = Endpoint::bind(EndpointConfig{}).value();
  auto relayed =
      dz::p2p::connect_via_relay(*phone, {relay_settings(rendezvous.url, true), desktop.key.public_key(), kIceAlpn});
  ASSERT_TRUE(relayed) << relayed.error() << " / desktop: " << (*listener)->last_failure();
  EXPECT_TRUE(relayed->pair.relayed());
  auto payload = random_bytes(1000);
  auto hash = send_and_hash(relayed->connection, payload);
  ASSERT_TRUE(hash) << hash.error();
  EXPECT_EQ(*hash, sha256_hex(payload) + "\n");
  relayed->connection.close();
}

// The credentials a rendezvous hands out are the ones coturn accepts, and only those.
TEST(Relay, CoturnGivesARelayAddressOnlyForCredentialsFromTheSharedSecret) {
  Coturn turn;
  RendezvousProgram right(turn);
  RendezvousProgram wrong(turn, "another-secret");
  ASSERT_FALSE(right.url.empty());
  ASSERT_FALSE(wrong.url.empty());
  // Makes a new key for each call, publishes it and then asks for TURN credentials in its name.
  auto issued = [](const std::string& url) {
    auto client = rv::Client::create(url).value();
    auto key = SecretKey::generate();
    client.publish(key, {key.id(), 1, {}}).value();
    return client.turn_credentials(key, "abc123").value();
  };
  rv::TurnCredentials expired = issued(right.url);
  // In the usual shared-secret scheme for TURN the part before the colon is the expiry in Unix
  // seconds; 1000 is 16 minutes 40 seconds into 1970.
  expired.username = "1000:abc123";
  // Signed again with the right secret for the changed name, so that the expiry alone is wrong
  // with it.
  expired.password = rv::turn_password(kSecret, expired.username);
  struct Case {
    const char* name;
    rv::TurnCredentials credentials;
    // Whether coturn is expected to hand out a relay address for these credentials.
    bool relayed;
  } cases[] = {
      {"from the rendezvous", issued(right.url), true},
      {"from a rendezvous with another secret", issued(wrong.url), false},
      {"expired", expired, false},
  };
  for (auto& row : cases) {
    IceConfig config;
    config.local_addresses = {"127.0.0.1"};
    config.turn = dz::p2p::turn_server(row.credentials).value();
    config.gather_timeout = 10s;
    auto agent = IceAgent::create(config, true).value();
    auto sdp = agent->local_description();
    EXPECT_EQ(sdp.has_value(), row.relayed) << row.name << (sdp ? "" : ": " + sdp.error());
    // The count must agree with the description: above zero for the accepted row, zero for the
    // refused ones.
    EXPECT_EQ(agent->relayed_candidates() > 0, row.relayed) << row.name;
    // The second condition matters when a refused row got a description after all: there is no
    // error to read then, and the check above has already failed.
    if (!row.relayed && !sdp) {
      EXPECT_NE(sdp.error().find("gave no relay address"), std::string::npos) << row.name << ": " << sdp.error();
    }
  }
}

}  // namespace
