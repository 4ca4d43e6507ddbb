// The plain UDP socket the QUIC layer sends through.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "brindlet_msp_quic/datagram_socket.hpp"

#ifndef UDP_SEGMENT
// Lets the code build with headers that lack the name; whether the kernel knows the option shows
// at run time, in send_one.
#define UDP_SEGMENT 103
#endif

namespace brindlet_msp_quic {

UdpSocket::UdpSocket(boost::asio::io_context& io) : socket_(io) {}

// Asio has to be told the protocol of a descriptor it takes over, so the address family is asked
// of the socket itself. release() hands ownership to socket_.
void UdpSocket::assign(OwnedFd fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  socket_.assign(ss.ss_family == AF_INET6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), fd.release());
  // sendmsg must report a full buffer at once, as WouldBlock, instead of stalling the thread.
  socket_.non_blocking(true);
}

SendStatus UdpSocket::send(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data,
                           std::size_t segment) {
  return send_one(to.data(), to.size(), data, segment);
}

SendStatus UdpSocket::send_one(const void* name, std::size_t name_length, std::span<const std::uint8_t> data,
                               std::size_t segment) {
  if (!socket_.is_open()) return SendStatus::Sent;
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = const_cast<void*>(name);
  msg.msg_namelen = static_cast<socklen_t>(name_length);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  // With a segment of 1200, 3000 bytes are a batch of 1200, 1200 and 600, while 1200 bytes are a
  // single datagram. A segment of 0 sends everything as one datagram.
  const bool batch = segment != 0 && data.size() > segment;
  if (batch && gso_) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  }
  const int fd = socket_.native_handle();
  for (;;) {
    if (batch && !gso_) {
      // No segmentation offload: one datagram per call.
      for (std::size_t at = 0; at < data.size(); at += segment) {
        // Passing the piece's own size as the segment makes batch false in the inner call, so the
        // recursion goes one level deep.
        const auto piece = data.subspan(at, std::min(segment, data.size() - at));
        const SendStatus s = send_one(name, name_length, piece, piece.size());
        if (s == SendStatus::WouldBlock) return s;
      }
      return SendStatus::Sent;
    }
    const ssize_t n = ::sendmsg(fd, &msg, 0);
    if (n >= 0) return SendStatus::Sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SendStatus::WouldBlock;
    if (batch && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
      // These errors are taken to mean that segmentation is refused. The next turn of the loop
      // sends the same data piece by piece, and later calls start that way too.
      gso_ = false;
      msg.msg_control = nullptr;
      msg.msg_controllen = 0;
      continue;
    }
    return SendStatus::Failed;
  }
}

// Waits once; the handler gets false when the wait fails or is cancelled.
void UdpSocket::wait_writable(std::function<void(bool)> handler) {
  socket_.async_wait(boost::asio::socket_base::wait_write,
                     [h = std::move(handler)](const boost::system::error_code& ec) { h(!ec); });
}

}  // namespace brindlet_msp_quic
