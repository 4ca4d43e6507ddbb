// Per-peer transport settings.
#include <gtest/gtest.h>

#include "brindlet_msp_quic/transport.hpp"

using namespace brindlet_msp_quic;
using boost::asio::ip::make_address;

TEST(TransportFor, MtuUpperBoundDependsOnThePeer) {
  const std::pair<const char*, int> cases[] = {
      {"100.100.1.1", 1252},        {"100.64.0.0", 1252},       {"100.127.255.255", 1252},
      {"::ffff:100.100.1.1", 1252}, {"100.128.0.1", 1452},      {"100.63.255.255", 1452},
      {"192.168.1.2", 1452},        {"::ffff:192.168.1.2", 1452}, {"64:ff9b::6464:101", 1452},
  };
  for (const auto& [peer, bound] : cases) {
    SCOPED_TRACE(peer);
    EXPECT_EQ(server::transport_for(nullptr, make_address(peer)).mtu_upper_bound, bound);
  }
  EXPECT_EQ(server::transport_for(nullptr, std::nullopt).mtu_upper_bound, 1452);
}

TEST(TransportFor, SettingsOfEveryConnection) {
  auto rate = std::make_shared<brindlet_netctl::SharedSendRate>();
  const auto t = server::transport_for(rate, make_address("192.0.2.1"));
  EXPECT_EQ(t.rate, rate);
  EXPECT_EQ(t.idle_timeout, std::chrono::seconds(10));
  EXPECT_EQ(t.keep_alive, std::chrono::seconds(2));
  EXPECT_EQ(t.initial_rtt, std::chrono::milliseconds(50));
  EXPECT_EQ(t.initial_mtu, 1232);
  EXPECT_EQ(t.max_bidi_streams, 1u);
  EXPECT_EQ(t.max_uni_streams, 64u);
  EXPECT_EQ(t.datagram_receive_buffer, 4'194'304u);
  EXPECT_EQ(t.datagram_send_buffer, 2'097'152u);
  EXPECT_EQ(t.stream_receive_window, 1'250'000u);
  EXPECT_EQ(t.send_window, 10'000'000u);
}
