// The transfer benches' shared set-up: a 10-minute recording's bytes, a receiving endpoint that
// writes a stream into a file as the staging folder would hold it, the timed send, a plain TCP
// copy for comparison, and pairs run alternated.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/ice.hpp"

namespace dz::bench {

inline constexpr const char* kHandoffAlpn = "dividavido/handoff/0";

// A 10-minute 16 kHz mono 16-bit WAV: 44-byte header and noise samples, 19,200,044 bytes.
inline constexpr std::size_t kRecordingBytes = 44 + 10 * 60 * 16000 * 2;
std::vector<std::uint8_t> make_recording();

// An endpoint on `listen` whose handler widens the stream's window as after authorization and
// writes what arrives into `file`.
class FileReceiver {
 public:
  FileReceiver(const std::string& listen, std::filesystem::path file);
  ~FileReceiver();

  const p2p::SecretKey& key() const { return key_; }
  const p2p::Address& address() const { return address_; }
  p2p::Endpoint& endpoint() { return router_->endpoint(); }
  const std::filesystem::path& file() const { return file_; }

  // Seconds from the first byte written on a new stream of `c` to the receiver's file closed;
  // throws when the file is not whole.
  double send(p2p::Connection& c, const std::vector<std::uint8_t>& audio);

  // A connection to this receiver from `client`, bound to `local`.
  p2p::ConnectOptions direct(const std::string& local) const;

 private:
  p2p::SecretKey key_ = p2p::SecretKey::generate();
  p2p::Address address_;
  std::filesystem::path file_;
  std::unique_ptr<p2p::Router> router_;
  std::atomic<std::promise<void>*> done_{nullptr};
  std::mutex failure_mu_;
  std::string failure_;
};

// Seconds from the first byte sent over TCP from `host` to `host` to the receiver's file closed;
// throws when the file is not whole.
double tcp_copy(const std::string& host, const std::vector<std::uint8_t>& audio, const std::filesystem::path& file);

// Runs `a` and `b` in `pairs` pairs alternated (a b, b a, a b, ...): timings from either side are
// taken under the same load.
void alternate(int pairs, const std::function<void()>& a, const std::function<void()>& b);

double median(std::vector<double> v);

// Both ends relayed by TURN through the rendezvous at `url`, gathering on 127.0.0.1 only.
inline p2p::RelaySettings forced_relay(const std::string& url) {
  p2p::RelaySettings settings;
  settings.rendezvous_url = url;
  settings.ice.local_addresses = {"127.0.0.1"};
  settings.ice.force_relay = true;
  return settings;
}

// MB/s of a whole recording sent in `seconds`.
inline double rate(double seconds) { return static_cast<double>(kRecordingBytes) / seconds / 1e6; }

}  // namespace dz::bench
