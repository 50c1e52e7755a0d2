// A datagram path other than a UDP socket of our own (the selected pair of an ICE agent), which the
// endpoint sends and receives QUIC packets through.
#pragma once

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <span>

namespace dz::p2p {

class PacketPath {
 public:
  using Receiver = std::function<void(std::span<const std::uint8_t>)>;
  virtual ~PacketPath() = default;
  // One datagram to the far end; may be called from any thread and must not block.
  virtual void send(std::span<const std::uint8_t> datagram) = 0;
  // Where received datagrams go (from the path's own thread); an empty receiver detaches.
  virtual void set_receiver(Receiver receiver) = 0;
  // The two ends as QUIC sees them; they stay the same for the path's life.
  virtual asio::ip::udp::endpoint local() const = 0;
  virtual asio::ip::udp::endpoint remote() const = 0;
};

}  // namespace dz::p2p
