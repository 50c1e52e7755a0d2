// Prints the throughput of a 10-minute 16 kHz mono 16-bit WAV (19,200,044 bytes) sent through the
// QUIC endpoint and through a plain TCP connection, each written to a file as the staging folder
// would hold it; runs alternate QUIC, TCP, TCP, QUIC, ... and the medians are printed.
#include <unistd.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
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

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kBytes = 19'200'044;
constexpr const char* kAlpn = "dividavido/handoff/0";

std::vector<std::uint8_t> make_audio() {
  std::vector<std::uint8_t> audio(kBytes);
  std::uint32_t x = 12345;
  for (auto& b : audio) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return audio;
}

// Seconds from the first byte sent to the receiver's file closed.
double run_quic(dz::p2p::Endpoint& client, const dz::p2p::ConnectOptions& options,
                std::promise<void>*& done_slot, const std::vector<std::uint8_t>& audio) {
  std::promise<void> done;
  done_slot = &done;
  auto c = client.connect(options);
  if (!c) throw std::runtime_error(c.error());
  auto s = c->open_stream().value();
  auto start = steady_clock::now();
  for (std::size_t at = 0; at < audio.size(); at += 256 * 1024) {
    std::size_t n = std::min<std::size_t>(256 * 1024, audio.size() - at);
    if (auto w = s.write_all(std::span(audio.data() + at, n)); !w) throw std::runtime_error(w.error());
  }
  (void)s.finish();
  done.get_future().wait();
  double seconds = duration<double>(steady_clock::now() - start).count();
  c->close();
  return seconds;
}

double run_tcp(const std::vector<std::uint8_t>& audio, const fs::path& file) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    asio::ip::tcp::socket peer(io);
    acceptor.accept(peer);
    std::ofstream out(file, std::ios::binary);
    std::vector<char> buf(64 * 1024);
    std::error_code ec;
    for (;;) {
      std::size_t n = peer.read_some(asio::buffer(buf), ec);
      if (n) out.write(buf.data(), static_cast<std::streamsize>(n));
      if (ec) break;
    }
  });
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  auto start = steady_clock::now();
  asio::write(sock, asio::buffer(audio));
  sock.shutdown(asio::ip::tcp::socket::shutdown_send);
  server.join();
  return duration<double>(steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::atoi(argv[1]) : 5;
  fs::path work = fs::temp_directory_path() / ("dz-bench-handoff-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const auto audio = make_audio();

  dz::p2p::EndpointConfig config;
  config.alpns = {kAlpn};
  config.listen = {dz::p2p::parse_address("127.0.0.1:0").value()};
  auto key = config.key.public_key();
  auto endpoint = dz::p2p::Endpoint::bind(config).value();
  auto address = endpoint->local_addresses().at(0);
  std::promise<void>* done_slot = nullptr;
  dz::p2p::Router router(std::move(endpoint));
  const fs::path quic_file = work / "quic.wav";
  router.add(kAlpn, [&](dz::p2p::Connection c) {
    auto s = c.accept_stream();
    if (!s) return;
    c.end_setup();
    s->widen_window(4 * 1024 * 1024);
    std::ofstream out(quic_file, std::ios::binary);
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
  auto client = dz::p2p::Endpoint::bind({}).value();
  dz::p2p::ConnectOptions options;
  options.remote = address;
  options.pinned = key;
  options.alpn = kAlpn;
  options.local = dz::p2p::parse_address("127.0.0.1:0").value();

  std::vector<double> quic, tcp;
  for (int i = 0; i < pairs; ++i) {
    bool quic_first = i % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == quic_first) {
        quic.push_back(run_quic(*client, options, done_slot, audio));
        if (fs::file_size(quic_file) != kBytes) return std::fprintf(stderr, "QUIC file short\n"), 1;
      } else {
        tcp.push_back(run_tcp(audio, work / "tcp.wav"));
        if (fs::file_size(work / "tcp.wav") != kBytes) return std::fprintf(stderr, "TCP file short\n"), 1;
      }
    }
  }
  double q = kBytes / median(quic) / 1e6, t = kBytes / median(tcp) / 1e6;
  std::printf("handoff: %zu bytes on bare loopback into a file, %d pairs alternated (median)\n", kBytes, pairs);
  std::printf("  QUIC endpoint  %8.1f MB/s  (%.3f s)\n", q, median(quic));
  std::printf("  plain TCP      %8.1f MB/s  (%.3f s)\n", t, median(tcp));
  std::printf("  ratio          %8.2fx\n", q / t);
  (void)router.shutdown();
  fs::remove_all(work);
  return 0;
}
