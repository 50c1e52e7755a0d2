// The relay's servers on loopback for tests and benches: a real coturn ("turnserver -n",
// shared-secret credentials) and dz-rendezvous handing out its credentials. The including target
// defines DZ_TURNSERVER and DZ_RENDEZVOUS (the programs' paths).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_program.hpp"

#if !defined(DZ_TURNSERVER) || !defined(DZ_RENDEZVOUS)
#error "define DZ_TURNSERVER and DZ_RENDEZVOUS"
#endif

namespace dz::test {

inline constexpr const char* kTurnSecret = "relay-test-secret";

inline std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// A STUN binding success for our own request: a TURN server is up on the port. Anything else on
// it (an ICE agent of a test running beside, which took the port first) answers otherwise or not at all.
inline bool stun_answers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  std::uint8_t answer[512];
  bool ok = ::poll(&p, 1, 200) == 1 && ::recv(fd, answer, sizeof answer, 0) >= 20 && answer[0] == 0x01 &&
            answer[1] == 0x01 && std::equal(request + 4, request + 20, answer + 4);
  ::close(fd);
  return ok;
}

// coturn on 127.0.0.1 relaying to loopback peers; returns once it answers STUN. The port is picked
// free and let go before coturn binds it, so a test running beside can take it first: coturn then
// keeps retrying the bind, and a fresh port is tried.
struct Coturn {
  std::string secret;
  ScratchFolder dir;
  std::uint16_t port = 0;
  std::unique_ptr<ChildProgram> child;
  explicit Coturn(std::string shared_secret = kTurnSecret) : secret(std::move(shared_secret)) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = free_udp_port();
      child = std::make_unique<ChildProgram>(
          std::vector<std::string>{DZ_TURNSERVER, "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                   "--listening-port=" + std::to_string(port), "--use-auth-secret",
                                   "--static-auth-secret=" + secret, "--realm=dz-test", "--allow-loopback-peers",
                                   "--no-tls", "--no-dtls", "--no-cli", "--no-tcp-relay", "--relay-threads=1",
                                   "--userdb=" + (dir.path / "turndb").string(),
                                   "--pidfile=" + (dir.path / "pid").string(), "--log-file=stdout", "--simple-log"},
          true);
      // A slow start on a loaded machine is waited for (60 s); a lost port is seen in coturn's log.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      bool lost = false;
      while (!lost && std::chrono::steady_clock::now() < until) {
        if (stun_answers(port)) return;
        lost = child
                   ->wait_line([](const std::string& line) { return line.find("Cannot bind") != std::string::npos; },
                               std::chrono::milliseconds(50))
                   .has_value();
      }
      child->stop();
    }
  }
};

// dz-rendezvous on 127.0.0.1:0 minting TURN credentials for `turn` from `secret` (by default the
// one coturn knows); `url` stays empty when it did not start.
struct RendezvousProgram {
  ScratchFolder dir;
  std::unique_ptr<ChildProgram> child;
  std::string url;
  explicit RendezvousProgram(const Coturn& turn) : RendezvousProgram(turn, turn.secret) {}
  RendezvousProgram(const Coturn& turn, const std::string& secret, const std::string& listen = "127.0.0.1:0",
                    std::vector<std::string> more = {}) {
    auto secret_file = dir.path / "secret";
    std::ofstream(secret_file) << secret << "\n";
    std::vector<std::string> args{DZ_RENDEZVOUS,
                                  "--listen",
                                  listen,
                                  "--turn-secret-file",
                                  secret_file.string(),
                                  "--turn-uri",
                                  "turn:127.0.0.1:" + std::to_string(turn.port)};
    args.insert(args.end(), more.begin(), more.end());
    child = std::make_unique<ChildProgram>(args);
    auto line =
        child->wait_line([](const std::string& l) { return l.starts_with("listening on "); }, std::chrono::seconds(10));
    if (line) url = "http://127.0.0.1:" + line->substr(line->rfind(':') + 1);
  }
};

}  // namespace dz::test
