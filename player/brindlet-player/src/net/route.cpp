/*
 * Labels the route of a connection attempt as relay, relay-tcp, lan, tailscale or public. A relay
 * attempt is labelled by its kind alone; for the others the host text is parsed and held against
 * IPv4 or IPv6 prefixes, and public is the answer when nothing matches.
 */
#include <boost/asio/ip/address.hpp>

#include "brindlet_player/net/connect.hpp"

namespace brindlet_player::net {

namespace {

bool in_v4(const boost::asio::ip::address_v4& a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

bool in_v6(const boost::asio::ip::address_v6& a, std::initializer_list<std::uint8_t> prefix, int bits) {
  const auto b = a.to_bytes();
  auto p = prefix.begin();
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t want = i < static_cast<int>(prefix.size()) ? p[i] : 0;
    // The last byte may count only in part: for 10 bits the second round has 2 left and masks with
    // 0xc0.
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((b[static_cast<std::size_t>(i)] & mask) != (want & mask)) return false;
  }
  return true;
}

std::string v4_label(const boost::asio::ip::address_v4& a) {
  if (in_v4(a, 0x0a000000, 8) || in_v4(a, 0x7f000000, 8) || in_v4(a, 0xa9fe0000, 16) || in_v4(a, 0xac100000, 12) ||
      in_v4(a, 0xc0a80000, 16)) {
    return "lan";
  }
  if (in_v4(a, 0x64400000, 10)) return "tailscale";
  return "public";
}

}  // namespace

std::string route_label(brindlet_reach::race::AttemptKind kind, std::string_view door_host) {
  using brindlet_reach::race::AttemptKind;
  if (kind == AttemptKind::RelayQuic) return "relay";
  if (kind == AttemptKind::RelayWs) return "relay-tcp";
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(door_host), ec);
  // A host name is not resolved here: text that is no literal address counts as public.
  if (ec) return "public";
  if (address.is_v4()) return v4_label(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_loopback() || in_v6(v6, {0xfe, 0x80}, 10)) return "lan";
  if (in_v6(v6, {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0}, 48)) return "tailscale";
  if (in_v6(v6, {0xfd, 0x7a}, 16)) return "public";  // the rest of Tailscale's /16 is not ours to call local
  if (in_v6(v6, {0xfc}, 7)) return "lan";
  return "public";
}

}  // namespace brindlet_player::net
