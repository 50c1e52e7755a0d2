// Prints the throughput of a 10-minute 16 kHz mono 16-bit WAV (19,200,044 bytes) sent through the
// QUIC endpoint against a plain TCP copy, each written to a file as the staging folder would hold
// it, on three paths: bare loopback; loopback shaped to 100 Mbit/s (tbf, mtu 1500) in a private
// network namespace, where the program runs itself again; and QUIC over an ICE pair relayed by a
// real coturn (TCP there is the bare loopback copy: coturn relays no TCP here).
//
//   bench_handoff [pairs] [--latency MS]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/handoff/transfer.hpp"
#include "platform/p2p/ice.hpp"
#include "tests/support/relay_servers.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dz::bench::alternate;
using dz::bench::FileReceiver;
using dz::bench::median;
using dz::bench::rate;
using dz::bench::tcp_copy;

namespace {

constexpr const char* kInside = "--shaped-inside";

struct Row {
  std::vector<double> quic, tcp;
};

// QUIC to a receiver on `host` against TCP on `host`, alternated.
Row direct_row(const std::string& host, int pairs, const std::vector<std::uint8_t>& audio, const fs::path& work) {
  FileReceiver receiver(host + ":0", work / "quic.wav");
  auto client = dz::p2p::Endpoint::bind({}).value();
  auto options = receiver.direct(host + ":0");
  Row row;
  alternate(
      pairs,
      [&] {
        auto c = client->connect(options);
        if (!c) throw std::runtime_error("connect: " + c.error());
        row.quic.push_back(receiver.send(*c, audio));
      },
      [&] { row.tcp.push_back(tcp_copy(host, audio, work / "tcp.wav")); });
  return row;
}

int run(const std::vector<std::string>& argv) {
  auto result = dz::test::ChildProgram(argv, true);
  return result.wait_exit();
}

// Inside the namespace: lo up with mtu 1500, shaped by tbf, then the row; printed on one line
// for the parent with the qdisc's drops.
int shaped_inside(int pairs, const std::string& latency) {
  if (run({"/usr/sbin/ip", "link", "set", "lo", "up", "mtu", "1500"}) != 0 ||
      run({"/usr/sbin/tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "100mbit", "burst", "256kb", "latency",
           latency + "ms"}) != 0)
    return std::fprintf(stderr, "could not shape lo\n"), 1;
  dz::test::ScratchFolder work;
  auto row = direct_row("127.0.0.1", pairs, dz::bench::make_recording(), work.path);
  dz::test::ChildProgram stats({"/usr/sbin/tc", "-s", "qdisc", "show", "dev", "lo"});
  auto dropped = stats.wait_line([](const std::string& l) { return l.find("dropped") != std::string::npos; }, 5s);
  long drops = -1;
  if (dropped) drops = std::atol(dropped->substr(dropped->find("dropped") + 8).c_str());
  std::printf("shaped %.6f %.6f %ld\n", median(row.quic), median(row.tcp), drops);
  return 0;
}

void print_row(const char* path, double quic, double tcp, const std::string& note = {}) {
  std::printf("  %-34s %8.1f MB/s %8.1f MB/s %8.2fx%s\n", path, rate(quic), rate(tcp), quic > 0 ? tcp / quic : 0,
              note.c_str());
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc == 4 && std::string(argv[1]) == kInside) return shaped_inside(std::atoi(argv[2]), argv[3]);
  int pairs = 5;
  std::string latency = "50";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--latency" && i + 1 < argc)
      latency = argv[++i];
    else
      pairs = std::atoi(argv[i]);
  }
  if (pairs < 1) return std::fprintf(stderr, "usage: bench_handoff [pairs] [--latency MS]\n"), 2;
  const auto audio = dz::bench::make_recording();
  dz::test::ScratchFolder work;

  std::printf("handoff: %zu bytes into a file, %d pairs alternated per path (medians)\n", dz::bench::kRecordingBytes,
              pairs);
  std::printf("  %-34s %13s %13s %9s\n", "path", "QUIC", "TCP", "QUIC/TCP");
  std::fflush(stdout);

  auto bare = direct_row("127.0.0.1", pairs, audio, work.path);
  print_row("bare loopback", median(bare.quic), median(bare.tcp));
  std::fflush(stdout);

  // The shaped row in a private network namespace: the program again, inside `unshare -n`.
  {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    dz::test::ChildProgram inside({"/usr/bin/unshare", "-n", self, kInside, std::to_string(pairs), latency});
    auto line = inside.wait_line([](const std::string& l) { return l.starts_with("shaped "); }, 15min);
    double quic = 0, tcp = 0;
    long drops = -1;
    if (line && std::sscanf(line->c_str(), "shaped %lf %lf %ld", &quic, &tcp, &drops) == 3)
      print_row(("100 Mbit/s tbf, mtu 1500, " + latency + " ms").c_str(), quic, tcp,
                "  (goal >= 0.80x; tbf drops " + std::to_string(drops) + ")");
    else
      std::printf("  100 Mbit/s tbf: not measured (the run in the namespace failed: its error is above)\n");
    std::fflush(stdout);
  }

  {
    dz::test::Coturn turn("bench-handoff-secret");
    dz::test::RendezvousProgram rendezvous(turn);
    if (rendezvous.url.empty()) return std::fprintf(stderr, "dz-rendezvous did not start\n"), 1;
    const auto settings = dz::bench::forced_relay(rendezvous.url);
    FileReceiver receiver("127.0.0.1:0", work.path / "relayed.wav");
    auto listener = dz::p2p::RelayListener::start(receiver.endpoint(), receiver.key(), settings);
    if (!listener) return std::fprintf(stderr, "%s\n", listener.error().c_str()), 1;
    auto client = dz::p2p::Endpoint::bind({}).value();
    Row row;
    alternate(
        pairs,
        [&] {
          auto r =
              dz::p2p::connect_via_relay(*client, {settings, receiver.key().public_key(), dz::bench::kHandoffAlpn});
          if (!r) throw std::runtime_error(r.error());
          if (!r->pair.relayed()) throw std::runtime_error("the pair is not relayed");
          row.quic.push_back(receiver.send(r->connection, audio));
        },
        [&] { row.tcp.push_back(tcp_copy("127.0.0.1", audio, work.path / "tcp.wav")); });
    print_row("via coturn (TCP: bare loopback)", median(row.quic), median(row.tcp));
    listener->reset();
  }
  double load[3] = {};
  if (::getloadavg(load, 3) == 3) std::printf("  load %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_handoff: %s\n", e.what());
  return 1;
}
