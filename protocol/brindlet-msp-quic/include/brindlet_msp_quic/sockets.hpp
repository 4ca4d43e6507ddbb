// Sockets of the native door: its UDP socket, and the page's TCP listener bound
// to the same port number so that one number names both.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "brindlet_msp_quic/errors.hpp"

namespace brindlet_msp_quic {

/// An owned file descriptor, closed when dropped.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  /// Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

namespace server {

/// Smallest socket buffers of a door, in each direction (4 MiB).
inline constexpr int min_socket_buffer = 4'194'304;

/// What a socket buffer that stays below 4 MiB after raising means.
enum class BufferRule {
  Require,     ///< a failure: a door cannot serve at its rates with less
  BestEffort,  ///< accepted as it is: a client goes on with what the system gives
};

/// A UDP socket bound to (`address`, `port`; 0: any free port), non-blocking,
/// with its receive and send buffers raised to 4 MiB where they are smaller
/// (buffers already larger are kept). Errors are `ServeError::Endpoint` with the
/// operating system's text, or the buffer that stayed small under `Require`.
std::expected<OwnedFd, ServeError> bind_udp(const boost::asio::ip::address& address, std::uint16_t port,
                                            BufferRule rule = BufferRule::Require);

/// The port a bound socket has, or the operating system's error text.
std::expected<std::uint16_t, std::string> bound_port(int fd);

/// The page's TCP listener: address reuse, bound to (`address`, `port`), backlog
/// 128, non-blocking; with the port it got. Errors: "page :{port}: {reason}" for
/// the socket, bind and listen; the bare reason for the later steps.
std::expected<std::pair<OwnedFd, std::uint16_t>, std::string> listen_page(const boost::asio::ip::address& address,
                                                                        std::uint16_t port);

/// Binds the page listener and opens a door on the same port number through
/// `open_door(port)`. With `page_port` 0 a pair of free TCP and UDP ports of one
/// number is searched, up to 17 tries, every failure of the door retried; with a
/// fixed port the first door failure is final. A door failure is reported as
/// "native door :{port}: {reason}".
template <class Door>
std::expected<std::tuple<Door, OwnedFd, std::uint16_t>, std::string> bind_page_and_door(
    std::uint16_t page_port, const boost::asio::ip::address& address,
    const std::function<std::expected<Door, ServeError>(std::uint16_t)>& open_door) {
  for (int attempt = 0;; ++attempt) {
    auto page = listen_page(address, page_port);
    if (!page) return std::unexpected(page.error());
    auto [listener, port] = std::move(*page);
    auto door = open_door(port);
    if (door) return std::tuple<Door, OwnedFd, std::uint16_t>(std::move(*door), std::move(listener), port);
    listener.reset();
    if (page_port != 0 || attempt >= 16) {
      return std::unexpected(fmt::format("native door :{}: {}", port, door.error().text()));
    }
  }
}

}  // namespace server
}  // namespace brindlet_msp_quic
