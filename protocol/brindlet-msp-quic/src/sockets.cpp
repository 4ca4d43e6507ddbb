/*
 * Opens the UDP socket and the listening TCP socket of a server and reports failures as text. Both
 * go through to_sockaddr, which fills the address and gives the length that bind needs. The UDP
 * path then raises the kernel buffers, and the TCP path reads back the port it was given.
 * Descriptors are held in OwnedFd from the moment they are opened.
 */
#include "brindlet_msp_quic/sockets.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace brindlet_msp_quic {

// Setting the descriptor to -1 makes a second reset do nothing, so a number the system has since
// reused is not closed by mistake.
void OwnedFd::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

namespace server {
namespace {

// Reads errno, so it has to run before another system call can change it.
std::string os_text() { return std::error_code(errno, std::generic_category()).message(); }

socklen_t to_sockaddr(const boost::asio::ip::address& address, std::uint16_t port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (address.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  const auto v6 = address.to_v6();
  const auto bytes = v6.to_bytes();
  std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
  // Link-local IPv6 addresses need the scope to tell which interface they belong to.
  sin6->sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
  return sizeof(sockaddr_in6);
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // The present flags are read first and kept, as F_SETFL replaces the whole set.
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Raises one buffer to the door's minimum unless it is there already, then
// reads it back: under `Require` a buffer that stays below fails.
std::expected<void, std::string> raise_buffer(int fd, int option, const char* what, BufferRule rule) {
  int size = 0;
  socklen_t len = sizeof size;
  if (::getsockopt(fd, SOL_SOCKET, option, &size, &len) != 0) return std::unexpected(os_text());
  if (size >= min_socket_buffer) return {};
  const int wanted = min_socket_buffer;
  if (::setsockopt(fd, SOL_SOCKET, option, &wanted, sizeof wanted) != 0) return std::unexpected(os_text());
  len = sizeof size;
  if (::getsockopt(fd, SOL_SOCKET, option, &size, &len) != 0) return std::unexpected(os_text());
  // Linux cuts a request above its system limit without an error, so only the size read back shows
  // it. Under any other rule a small buffer is accepted.
  if (size < min_socket_buffer && rule == BufferRule::Require) {
    return std::unexpected(fmt::format("the {} buffer stays at {} bytes (below {})", what, size, min_socket_buffer));
  }
  return {};
}

}  // namespace

// Asks the kernel for the port, which matters when port 0 was requested and the kernel chose one.
// A socket that is neither IPv4 nor IPv6 gives an error.
std::expected<std::uint16_t, std::string> bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::unexpected(os_text());
  if (ss.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  }
  if (ss.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  }
  return std::unexpected(std::string("invalid argument"));
}

std::expected<OwnedFd, ServeError> bind_udp(const boost::asio::ip::address& address, std::uint16_t port,
                                            BufferRule rule) {
  sockaddr_storage ss{};
  const socklen_t len = to_sockaddr(address, port, ss);
  OwnedFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(ServeError::endpoint(os_text()));
  if (address.is_v6()) {
    // Turning this off lets a socket bound to the IPv6 wildcard address take IPv4 traffic too. It
    // has to be done before bind, and its result is ignored, so bind goes on either way.
    const int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return std::unexpected(ServeError::endpoint(os_text()));
  }
  if (auto ok = raise_buffer(fd.get(), SO_RCVBUF, "receive", rule); !ok) {
    return std::unexpected(ServeError::endpoint(ok.error()));
  }
  if (auto ok = raise_buffer(fd.get(), SO_SNDBUF, "send", rule); !ok) {
    return std::unexpected(ServeError::endpoint(ok.error()));
  }
  return fd;
}

std::expected<std::pair<OwnedFd, std::uint16_t>, std::string> listen_page(const boost::asio::ip::address& address,
                                                                        std::uint16_t port) {
  sockaddr_storage ss{};
  const socklen_t len = to_sockaddr(address, port, ss);
  OwnedFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(fmt::format("page :{}: {}", port, os_text()));
  const int on = 1;
  // SO_REUSEADDR must be set before bind; it lets a restarted server bind while old connections on
  // the port are still in TIME_WAIT. The chain stops at the first failing call, so errno belongs
  // to that one.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 128) != 0) {
    return std::unexpected(fmt::format("page :{}: {}", port, os_text()));
  }
  if (!set_nonblocking(fd.get())) return std::unexpected(os_text());
  // The port returned is the one really bound, which differs from the argument when that is 0.
  auto bound = bound_port(fd.get());
  if (!bound) return std::unexpected(bound.error());
  return std::pair<OwnedFd, std::uint16_t>(std::move(fd), *bound);
}

}  // namespace server
}  // namespace brindlet_msp_quic
