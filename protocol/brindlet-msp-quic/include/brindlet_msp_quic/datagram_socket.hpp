// `DatagramSocket`: what the QUIC layer writes its UDP datagrams to. The plain
// form (`UdpSocket`) is a UDP socket on the endpoint's `io_context`; network
// impairment (`ImpairedSocket`, impair.hpp) wraps one and sits under any door
// without the layer above knowing.
//
// Threading: a socket belongs to one single-threaded `io_context`; `send` and
// `wait_writable` are called on that thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brindlet_msp_quic/sockets.hpp"

namespace brindlet_msp_quic {

/// What became of one send.
enum class SendStatus {
  Sent,        ///< handed on (or, under impairment, taken and maybe dropped on purpose)
  WouldBlock,  ///< the socket's buffer is full: wait until it is writable and send again
  Failed,      ///< the system refused the datagram; it is lost (loss recovery resends)
};

/// A sink for outgoing UDP datagrams.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  /// Sends `data` to `to`. With `segment` smaller than `data.size()` the bytes
  /// are several datagrams of `segment` bytes each, the last possibly shorter.
  /// On `WouldBlock` the datagrams of this call not yet sent are not sent; the
  /// caller may wait (`wait_writable`) and send them again.
  virtual SendStatus send(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data,
                          std::size_t segment) = 0;

  /// Calls `handler` once the socket can take more (true), or with false when
  /// the wait was abandoned (the socket closed).
  virtual void wait_writable(std::function<void(bool)> handler) = 0;
};

/// The plain UDP socket: `sendmsg`, with segmentation offload (UDP_SEGMENT) for
/// several datagrams in one call while the kernel takes it.
class UdpSocket final : public DatagramSocket {
 public:
  /// An unopened socket on `io`; `assign` gives it its descriptor.
  explicit UdpSocket(boost::asio::io_context& io);
  /// Takes a bound UDP descriptor and makes it non-blocking.
  void assign(OwnedFd fd);

  SendStatus send(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data,
                  std::size_t segment) override;
  void wait_writable(std::function<void(bool)> handler) override;

  /// The Asio socket, for receiving.
  boost::asio::ip::udp::socket& asio() { return socket_; }

 private:
  SendStatus send_one(const void* name, std::size_t name_length, std::span<const std::uint8_t> data,
                      std::size_t segment);
  boost::asio::ip::udp::socket socket_;
  bool gso_ = true;  // cleared when the kernel refuses segmentation offload
};

}  // namespace brindlet_msp_quic
