/*
 * Checks the text form of a UDP endpoint, address and port joined by a colon with IPv6 addresses
 * in brackets, both from the call that returns a string and from the one that overwrites a string
 * the caller passes in.
 */
#include "brindlet_app_host/session/peer_reach.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlet_app_host::session {
namespace {

TEST(EndpointText, EveryDigitCountOfAnAddressAndPort) {
  struct Case {
    std::string ip;
    std::uint16_t port;
    std::string text;
  };
  const std::vector<Case> cases{
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"255.255.255.255", 65535, "255.255.255.255:65535"},
      {"10.9.100.99", 10000, "10.9.100.99:10000"},
      {"1.20.200.7", 9, "1.20.200.7:9"},
      {"::1", 443, "[::1]:443"},
      {"2001:db8::ff", 65535, "[2001:db8::ff]:65535"},
  };
  for (const auto& c : cases) {
    const boost::asio::ip::udp::endpoint endpoint{boost::asio::ip::make_address(c.ip), c.port};
    EXPECT_EQ(endpoint_text(endpoint), c.text);
  }
}

TEST(EndpointText, WritingOverALongerTextLeavesNothingOfIt) {
  // The 100 characters outlast both results, so the exact matches prove the string shrinks to 9
  // characters and then grows to 11.
  std::string text(100, 'x');
  write_endpoint_text(text, {boost::asio::ip::make_address("1.2.3.4"), 5});
  EXPECT_EQ(text, "1.2.3.4:5");
  write_endpoint_text(text, {boost::asio::ip::make_address("fe80::1"), 6});
  EXPECT_EQ(text, "[fe80::1]:6");
}

}  // namespace
}  // namespace brindlet_app_host::session
