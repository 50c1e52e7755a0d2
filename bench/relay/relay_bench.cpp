// Prints the throughput of a 10-minute 16 kHz mono 16-bit WAV (19,200,044 bytes) sent through the
// QUIC endpoint directly and over an ICE pair relayed by coturn (both ends forced to relay), each
// written to a file; runs alternate direct, relayed, relayed, direct, ... and the medians are printed,
// with the time to set a relayed connection up (rendezvous, TURN allocations, checks, handshake).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/ice.hpp"
#include "tests/support/child_program.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kBytes = 19'200'044;
constexpr const char* kAlpn = "dividavido/handoff/0";
constexpr const char* kSecret = "bench-relay-secret";

std::vector<std::uint8_t> make_audio() {
  std::vector<std::uint8_t> audio(kBytes);
  std::uint32_t x = 12345;
  for (auto& b : audio) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return audio;
}

std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

bool stun_answers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  bool ok = ::poll(&p, 1, 200) == 1;
  ::close(fd);
  return ok;
}

// Seconds from the first byte sent to the receiver's file closed.
double send_all(dz::p2p::Connection& c, std::promise<void>*& done_slot, const std::vector<std::uint8_t>& audio) {
  std::promise<void> done;
  done_slot = &done;
  auto s = c.open_stream().value();
  auto start = steady_clock::now();
  for (std::size_t at = 0; at < audio.size(); at += 256 * 1024) {
    std::size_t n = std::min<std::size_t>(256 * 1024, audio.size() - at);
    if (auto w = s.write_all(std::span(audio.data() + at, n)); !w) throw std::runtime_error(w.error());
  }
  (void)s.finish();
  done.get_future().wait();
  double seconds = duration<double>(steady_clock::now() - start).count();
  c.close();
  (void)c.wait_closed_for(5s);
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::atoi(argv[1]) : 3;
  dz::test::ScratchFolder work;
  const auto audio = make_audio();

  std::uint16_t turn_port = free_udp_port();
  dz::test::ChildProgram turn(
      {DZ_TURNSERVER, "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
       "--listening-port=" + std::to_string(turn_port), "--use-auth-secret",
       std::string("--static-auth-secret=") + kSecret, "--realm=dz-bench", "--allow-loopback-peers", "--no-tls",
       "--no-dtls", "--no-cli", "--no-tcp-relay", "--relay-threads=1", "--userdb=" + (work.path / "turndb").string(),
       "--pidfile=" + (work.path / "pid").string(), "--log-file=stdout", "--simple-log"},
      true);
  for (int i = 0; i < 100 && !stun_answers(turn_port); ++i) std::this_thread::sleep_for(50ms);
  std::ofstream(work.path / "secret") << kSecret << "\n";
  dz::test::ChildProgram rendezvous({DZ_RENDEZVOUS, "--listen", "127.0.0.1:0", "--turn-secret-file",
                                     (work.path / "secret").string(), "--turn-uri",
                                     "turn:127.0.0.1:" + std::to_string(turn_port)});
  auto line = rendezvous.wait_line([](const std::string& l) { return l.starts_with("listening on "); }, 10s);
  if (!line) return std::fprintf(stderr, "dz-rendezvous did not start\n"), 1;
  dz::p2p::RelaySettings settings;
  settings.rendezvous_url = "http://127.0.0.1:" + line->substr(line->rfind(':') + 1);
  settings.ice.local_addresses = {"127.0.0.1"};
  settings.ice.force_relay = true;

  dz::p2p::EndpointConfig config;
  config.alpns = {kAlpn};
  config.listen = {dz::p2p::parse_address("127.0.0.1:0").value()};
  auto key = config.key;
  auto endpoint = dz::p2p::Endpoint::bind(config).value();
  auto address = endpoint->local_addresses().at(0);
  std::promise<void>* done_slot = nullptr;
  dz::p2p::Router router(std::move(endpoint));
  const fs::path file = work.path / "received.wav";
  router.add(kAlpn, [&](dz::p2p::Connection c) {
    auto s = c.accept_stream();
    if (!s) return;
    c.end_setup();
    s->widen_window(4 * 1024 * 1024);
    std::ofstream out(file, std::ios::binary);
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = s->read(buf);
      if (!n || *n == 0) break;
      out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(*n));
    }
    out.close();
    done_slot->set_value();
    (void)s->finish();
    c.wait_closed_for(5s);
  });
  router.spawn();
  auto listener = dz::p2p::RelayListener::start(router.endpoint(), key, settings);
  if (!listener) return std::fprintf(stderr, "%s\n", listener.error().c_str()), 1;

  auto client = dz::p2p::Endpoint::bind({}).value();
  dz::p2p::ConnectOptions direct;
  direct.remote = address;
  direct.pinned = key.public_key();
  direct.alpn = kAlpn;
  direct.local = dz::p2p::parse_address("127.0.0.1:0").value();

  std::vector<double> plain, relayed, setup;
  for (int i = 0; i < pairs; ++i) {
    bool direct_first = i % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == direct_first) {
        auto c = client->connect(direct);
        if (!c) return std::fprintf(stderr, "direct: %s\n", c.error().c_str()), 1;
        plain.push_back(send_all(*c, done_slot, audio));
      } else {
        auto start = steady_clock::now();
        auto r = dz::p2p::connect_via_relay(*client, {settings, key.public_key(), kAlpn});
        if (!r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
        if (!r->pair.relayed()) return std::fprintf(stderr, "the pair is not relayed\n"), 1;
        setup.push_back(duration<double>(steady_clock::now() - start).count());
        relayed.push_back(send_all(r->connection, done_slot, audio));
      }
      if (fs::file_size(file) != kBytes) return std::fprintf(stderr, "received file short\n"), 1;
    }
  }
  double d = kBytes / median(plain) / 1e6, r = kBytes / median(relayed) / 1e6;
  std::printf("relay: %zu bytes on loopback into a file, %d pairs alternated (median)\n", kBytes, pairs);
  std::printf("  QUIC direct          %8.1f MB/s  (%.3f s)\n", d, median(plain));
  std::printf("  QUIC via coturn      %8.1f MB/s  (%.3f s)\n", r, median(relayed));
  std::printf("  ratio                %8.2fx\n", r / d);
  std::printf("  relayed setup        %8.3f s (rendezvous, TURN, ICE checks, handshake)\n", median(setup));
  listener->reset();
  (void)router.shutdown();
  return 0;
}
