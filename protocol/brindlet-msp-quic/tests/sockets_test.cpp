// The page's TCP listener and the door's UDP socket on one port number.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "brindlet_msp_quic/sockets.hpp"

using namespace brindlet_msp_quic;
using boost::asio::ip::make_address;

namespace {

// The counter goes up before the bind, so failed attempts count too. It is held by pointer and
// must outlive the returned function.
std::function<std::expected<OwnedFd, ServeError>(std::uint16_t)> udp_door(int* calls) {
  return [calls](std::uint16_t port) {
    ++*calls;
    return server::bind_udp(make_address("127.0.0.1"), port);
  };
}

// If the option cannot be read, the size stays 0 and the caller's minimum check fails.
int buffer(int fd, int option) {
  int size = 0;
  socklen_t len = sizeof size;
  ::getsockopt(fd, SOL_SOCKET, option, &size, &len);
  return size;
}

}  // namespace

// The system picks the TCP port, and the door is then asked for the same number.
TEST(DoorSockets, PortZeroGivesEqualTcpAndUdpPorts) {
  int calls = 0;
  auto bound = server::bind_page_and_door<OwnedFd>(0, make_address("127.0.0.1"), udp_door(&calls));
  ASSERT_TRUE(bound) << bound.error();
  auto& [udp, tcp, port] = *bound;
  EXPECT_NE(port, 0);
  EXPECT_EQ(server::bound_port(udp.get()), port);
  EXPECT_EQ(server::bound_port(tcp.get()), port);
  EXPECT_GE(buffer(udp.get(), SO_RCVBUF), server::min_socket_buffer);
  EXPECT_GE(buffer(udp.get(), SO_SNDBUF), server::min_socket_buffer);
}

// The port differs on each try, so only the two ends of the message can be compared.
TEST(DoorSockets, PortZeroRetriesEveryDoorFailureSeventeenTimes) {
  int calls = 0;
  auto bound = server::bind_page_and_door<int>(0, make_address("127.0.0.1"), [&](std::uint16_t) {
    ++calls;
    return std::expected<int, ServeError>(std::unexpected(ServeError::endpoint("no")));
  });
  ASSERT_FALSE(bound);
  EXPECT_EQ(calls, 17);
  EXPECT_TRUE(bound.error().starts_with("native door :")) << bound.error();
  EXPECT_TRUE(bound.error().ends_with(": endpoint: no")) << bound.error();
}

// A fixed port leaves no other number to try, hence one call. `busy` has to stay alive to keep the
// port taken.
TEST(DoorSockets, FixedPortWithBusyUdpTwinFailsAtOnce) {
  auto busy = server::bind_udp(make_address("127.0.0.1"), 0);
  ASSERT_TRUE(busy);
  const std::uint16_t port = *server::bound_port(busy->get());
  int calls = 0;
  auto bound = server::bind_page_and_door<OwnedFd>(port, make_address("127.0.0.1"), udp_door(&calls));
  ASSERT_FALSE(bound);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(bound.error(), "native door :" + std::to_string(port) + ": endpoint: Address already in use");
}

// The page's listener is bound first; when that fails, the door is never tried, which the zero
// count shows.
TEST(DoorSockets, BusyPagePortIsReportedWithItsPort) {
  auto first = server::listen_page(make_address("127.0.0.1"), 0);
  ASSERT_TRUE(first);
  int calls = 0;
  auto bound = server::bind_page_and_door<OwnedFd>(first->second, make_address("127.0.0.1"), udp_door(&calls));
  ASSERT_FALSE(bound);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(bound.error(), "page :" + std::to_string(first->second) + ": Address already in use");
}
