// Prints the throughput of a 10-minute 16 kHz mono 16-bit WAV (19,200,044 bytes) sent through the
// QUIC endpoint directly and over an ICE pair relayed by coturn (both ends forced to relay), each
// written to a file; runs alternate direct, relayed, relayed, direct, ... and the medians are printed,
// with the time to set a relayed connection up (rendezvous, TURN allocations, checks, handshake).
#include <cstdio>
#include <cstdlib>

#include "bench/handoff/transfer.hpp"
#include "platform/p2p/ice.hpp"
#include "tests/support/relay_servers.hpp"

using namespace std::chrono;
using dz::bench::median;
using dz::bench::rate;

int main(int argc, char** argv) try {
  int pairs = argc > 1 ? std::atoi(argv[1]) : 3;
  dz::test::ScratchFolder work;
  const auto audio = dz::bench::make_recording();

  dz::test::Coturn turn("bench-relay-secret");
  dz::test::RendezvousProgram rendezvous(turn);
  if (rendezvous.url.empty()) return std::fprintf(stderr, "dz-rendezvous did not start\n"), 1;
  const auto settings = dz::bench::forced_relay(rendezvous.url);

  dz::bench::FileReceiver receiver("127.0.0.1:0", work.path / "received.wav");
  auto listener = dz::p2p::RelayListener::start(receiver.endpoint(), receiver.key(), settings);
  if (!listener) return std::fprintf(stderr, "%s\n", listener.error().c_str()), 1;
  auto client = dz::p2p::Endpoint::bind({}).value();
  auto direct = receiver.direct("127.0.0.1:0");

  std::vector<double> plain, relayed, setup;
  dz::bench::alternate(
      pairs,
      [&] {
        auto c = client->connect(direct);
        if (!c) throw std::runtime_error("direct: " + c.error());
        plain.push_back(receiver.send(*c, audio));
      },
      [&] {
        auto start = steady_clock::now();
        auto r = dz::p2p::connect_via_relay(*client, {settings, receiver.key().public_key(), dz::bench::kHandoffAlpn});
        if (!r) throw std::runtime_error(r.error());
        if (!r->pair.relayed()) throw std::runtime_error("the pair is not relayed");
        setup.push_back(duration<double>(steady_clock::now() - start).count());
        relayed.push_back(receiver.send(r->connection, audio));
      });
  double d = rate(median(plain)), r = rate(median(relayed));
  std::printf("relay: %zu bytes on loopback into a file, %d pairs alternated (median)\n", dz::bench::kRecordingBytes,
              pairs);
  std::printf("  QUIC direct          %8.1f MB/s  (%.3f s)\n", d, median(plain));
  std::printf("  QUIC via coturn      %8.1f MB/s  (%.3f s)\n", r, median(relayed));
  std::printf("  ratio                %8.2fx\n", r / d);
  std::printf("  relayed setup        %8.3f s (rendezvous, TURN, ICE checks, handshake)\n", median(setup));
  listener->reset();
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_relay: %s\n", e.what());
  return 1;
}
