/*
 * Sorts a peer's address into this computer, local network or public by its leading bytes, and
 * writes endpoints as text. IPv6 addresses that wrap an IPv4 one go through the IPv4 rules, so
 * both forms get the same answer.
 */
#include "brindlet_app_host/session/peer_reach.hpp"

#include <fmt/format.h>

#include <array>

namespace brindlet_app_host::session {

namespace {

PeerReach reach_of_v4(const boost::asio::ip::address_v4& v4) noexcept {
  const auto b = v4.to_bytes();
  if (b[0] == 127) return PeerReach::this_computer;
  if (b[0] == 10) return PeerReach::lan;
  // The mask keeps the top four bits, covering 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0
  // is 32.
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return PeerReach::lan;
  if (b[0] == 192 && b[1] == 168) return PeerReach::lan;
  if (b[0] == 169 && b[1] == 254) return PeerReach::lan;
  // Covers 100.64 to 100.127, the shared range used behind carrier NAT: 127 & 0xc0 is 64, but 128
  // & 0xc0 is 128.
  if (b[0] == 100 && (b[1] & 0xc0) == 64) return PeerReach::lan;
  return PeerReach::public_net;
}

// Writes `value` in decimal at `out`; answers the end of what it wrote.
char* put_decimal(char* out, unsigned value) noexcept {
  // Five digits are enough for 65535, the largest port; a larger value could overrun the array.
  // Digits come out last first and are copied back in reverse.
  std::array<char, 5> digits{};
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

}  // namespace

PeerReach reach_of(const boost::asio::ip::address& address) noexcept {
  if (address.is_v4()) return reach_of_v4(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return PeerReach::this_computer;
  if (v6.is_v4_mapped()) return reach_of_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  // Link-local fe80::/10, then unique local fc00::/7, which takes in both fc and fd.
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
  std::string text;
  write_endpoint_text(text, endpoint);
  return text;
}

void write_endpoint_text(std::string& out, const boost::asio::ip::udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) {
    // Every join's address passes here: digits by hand, no format string to read.
    const auto b = address.to_v4().to_bytes();
    // The sizeof counts the terminating null, so the 21 characters of the longest text fit with
    // one to spare.
    std::array<char, sizeof "255.255.255.255:65535"> text{};
    char* end = text.data();
    for (std::size_t i = 0; i < b.size(); ++i) {
      end = put_decimal(end, b[i]);
      *end++ = i + 1 < b.size() ? '.' : ':';
    }
    end = put_decimal(end, endpoint.port());
    out.assign(text.data(), end);
    return;
  }
  if (address.is_v6()) {
    // Brackets keep the port's colon apart from those in the address.
    out = fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return;
  }
  out = fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace brindlet_app_host::session
