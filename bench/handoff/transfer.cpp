/*
 * Builds the test recording and times its trip into a file over QUIC or TCP. A FileReceiver's
 * constructor installs a stream handler on its router; `send` hands that handler a promise through
 * `done_`, writes the recording on a new stream and waits until the handler has closed the file.
 * Read and write errors travel back in `failure_` under its mutex. `tcp_copy` does the same with a
 * plain socket and a local thread, and both then check the file's size.
 */
#include "bench/handoff/transfer.hpp"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace dz::bench {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// Writes the low `bytes` bytes of `value`, least significant first, as WAV headers need: 16000
// (0x3E80) in four bytes becomes 80 3E 00 00.
void put_le(std::uint8_t* at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Compares the size only, not the content. A file that can't be examined is reported as holding 0
// bytes.
void check_whole(const fs::path& file, const char* what) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec || size != kRecordingBytes)
    throw std::runtime_error(std::string(what) + ": the received file holds " + std::to_string(ec ? 0 : size) +
                             " bytes");
}

}  // namespace

std::vector<std::uint8_t> make_recording() {
  std::vector<std::uint8_t> audio(kRecordingBytes);
  constexpr std::uint32_t data = kRecordingBytes - 44;
  std::memcpy(audio.data(), "RIFF", 4);
  // The RIFF size leaves out its own 8-byte chunk head: 36 + 19,200,000 = 19,200,036, the file's
  // 19,200,044 bytes less 8.
  put_le(audio.data() + 4, 36 + data, 4);
  std::memcpy(audio.data() + 8, "WAVEfmt ", 8);
  put_le(audio.data() + 16, 16, 4);
  put_le(audio.data() + 20, 1, 2);          // PCM
  put_le(audio.data() + 22, 1, 2);          // mono
  put_le(audio.data() + 24, 16000, 4);      // sample rate
  put_le(audio.data() + 28, 16000 * 2, 4);  // byte rate
  put_le(audio.data() + 32, 2, 2);          // block align
  put_le(audio.data() + 34, 16, 2);         // bits per sample
  std::memcpy(audio.data() + 36, "data", 4);
  put_le(audio.data() + 40, data, 4);
  // Noise, so nothing on the way can shrink it.
  std::uint32_t x = 12345;
  // The seed is fixed, so each call returns the same bytes. The unsigned product wraps at 2^32,
  // and bits 16 to 23 are taken because the lowest bits of such a generator repeat after short
  // periods.
  for (std::size_t i = 44; i < audio.size(); ++i) {
    x = x * 1103515245 + 12345;
    audio[i] = static_cast<std::uint8_t>(x >> 16);
  }
  return audio;
}

FileReceiver::FileReceiver(const std::string& listen, fs::path file) : file_(std::move(file)) {
  p2p::EndpointConfig config;
  config.alpns = {kHandoffAlpn};
  config.key = key_;
  config.listen = {p2p::parse_address(listen).value()};
  auto endpoint = p2p::Endpoint::bind(config);
  if (!endpoint) throw std::runtime_error(endpoint.error());
  // With port 0 in `listen` the real port exists only after the bind, so it is read here, before
  // the endpoint moves into the router.
  address_ = (*endpoint)->local_addresses().at(0);
  router_ = std::make_unique<p2p::Router>(std::move(*endpoint));
  router_->add(kHandoffAlpn, [this](p2p::Connection c) {
    auto s = c.accept_stream();
    if (!s) return;
    c.end_setup();
    s->widen_window(4 * 1024 * 1024);
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    std::vector<std::uint8_t> buf(64 * 1024);
    // An error ends the loop like the end of the stream does, so the handler still reaches the
    // promise and `send` needn't sit out its timeout.
    for (;;) {
      auto n = s->read(buf);
      if (!n) {
        std::lock_guard lock(failure_mu_);
        failure_ = n.error();
      }
      if (!n || *n == 0) break;
      out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(*n));
    }
    // Closing flushes the last buffered bytes, so a full disk may show only now; hence the stream
    // is tested after the close.
    out.close();
    if (!out) {
      std::lock_guard lock(failure_mu_);
      failure_ = "writing " + file_.string() + " failed (disk full?)";
    }
    // Must come after the close and after `failure_` is set, since `send` reads both the file and
    // the failure once it wakes. The exchange lets one handler at most complete a given promise.
    if (auto* done = done_.exchange(nullptr)) done->set_value();
    (void)s->finish();
    c.wait_closed_for(5s);
  });
  router_->spawn();
}

// Shuts down in the body, while the handler's members still exist: `done_`, `failure_mu_` and
// `failure_` are declared after `router_` and would be destroyed before it.
FileReceiver::~FileReceiver() { (void)router_->shutdown(); }

p2p::ConnectOptions FileReceiver::direct(const std::string& local) const {
  p2p::ConnectOptions options;
  options.remote = address_;
  options.pinned = key_.public_key();
  options.alpn = kHandoffAlpn;
  options.local = p2p::parse_address(local).value();
  return options;
}

double FileReceiver::send(p2p::Connection& c, const std::vector<std::uint8_t>& audio) {
  std::promise<void> done;
  {
    std::lock_guard lock(failure_mu_);
    failure_.clear();
  }
  // Published before the stream opens, so that the handler finds the promise when it finishes.
  done_ = &done;
  auto s = c.open_stream();
  if (!s) throw std::runtime_error(s.error());
  auto start = steady_clock::now();
  // Pieces of 256 KiB: 73 full ones and a last one of 63,532 bytes.
  for (std::size_t at = 0; at < audio.size(); at += 256 * 1024) {
    std::size_t n = std::min<std::size_t>(256 * 1024, audio.size() - at);
    if (auto w = s->write_all(std::span(audio.data() + at, n)); !w) throw std::runtime_error(w.error());
  }
  (void)s->finish();
  if (done.get_future().wait_for(120s) != std::future_status::ready) throw std::runtime_error("QUIC: no end in 120 s");
  // Taken before the connection closes, so the teardown isn't counted.
  double seconds = duration<double>(steady_clock::now() - start).count();
  c.close();
  (void)c.wait_closed_for(5s);
  {
    std::lock_guard lock(failure_mu_);
    if (!failure_.empty()) throw std::runtime_error("QUIC: the receiver: " + failure_);
  }
  check_whole(file_, "QUIC");
  return seconds;
}

double tcp_copy(const std::string& host, const std::vector<std::uint8_t>& audio, const fs::path& file) {
  asio::io_context io;
  // The acceptor listens from here on, so the connect below can succeed before the thread reaches
  // `accept`. Port 0 lets the system choose a free one.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address(host), 0});
  auto port = acceptor.local_endpoint().port();
  bool written = false;
  std::thread server([&] {
    asio::ip::tcp::socket peer(io);
    acceptor.accept(peer);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<char> buf(64 * 1024);
    std::error_code ec;
    for (;;) {
      std::size_t n = peer.read_some(asio::buffer(buf), ec);
      // Bytes are written before the error is looked at; the end of the stream arrives as an error
      // too and ends the loop.
      if (n) out.write(buf.data(), static_cast<std::streamsize>(n));
      if (ec) break;
    }
    out.close();
    written = bool(out);
  });
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address(host), port});
  auto start = steady_clock::now();
  asio::write(sock, asio::buffer(audio));
  // Gives the reader its end of stream; without it the join would wait forever.
  sock.shutdown(asio::ip::tcp::socket::shutdown_send);
  // The join puts the file's close inside the measured time and makes `written` readable without a
  // lock.
  server.join();
  double seconds = duration<double>(steady_clock::now() - start).count();
  if (!written) throw std::runtime_error("TCP: writing " + file.string() + " failed (disk full?)");
  check_whole(file, "TCP");
  return seconds;
}

void alternate(int pairs, const std::function<void()>& a, const std::function<void()>& b) {
  for (int i = 0; i < pairs; ++i) {
    if (i % 2 == 0) {
      a();
      b();
    } else {
      b();
      a();
    }
  }
}

// Sorts its own copy, so the caller's order stays. An even count averages the middle two: 1, 2, 3,
// 10 gives 2.5; an empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace dz::bench
