#include "brindlet_app_host/session/peer_reach.hpp"

#include <fmt/format.h>

namespace brindlet_app_host::session {

namespace {

PeerReach reach_of_v4(const boost::asio::ip::address_v4& v4) noexcept {
  const auto b = v4.to_bytes();
  if (b[0] == 127) return PeerReach::this_computer;
  if (b[0] == 10) return PeerReach::lan;
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return PeerReach::lan;
  if (b[0] == 192 && b[1] == 168) return PeerReach::lan;
  if (b[0] == 169 && b[1] == 254) return PeerReach::lan;
  if (b[0] == 100 && (b[1] & 0xc0) == 64) return PeerReach::lan;
  return PeerReach::public_net;
}

}  // namespace

PeerReach reach_of(const boost::asio::ip::address& address) noexcept {
  if (address.is_v4()) return reach_of_v4(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return PeerReach::this_computer;
  if (v6.is_v4_mapped()) return reach_of_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return PeerReach::lan;
  if ((b[0] & 0xfe) == 0xfc) return PeerReach::lan;
  return PeerReach::public_net;
}

std::string_view reach_word(PeerReach reach) noexcept {
  switch (reach) {
    case PeerReach::this_computer:
      return "this_computer";
    case PeerReach::lan:
      return "lan";
    case PeerReach::public_net:
      break;
  }
  return "public";
}

std::string_view path_word(PeerReach reach, bool via_relay) noexcept {
  return via_relay ? std::string_view("relay") : reach_word(reach);
}

std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return fmt::format("{}.{}.{}.{}:{}", b[0], b[1], b[2], b[3], endpoint.port());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace brindlet_app_host::session
