/*
 * Maps the reason a session ended to a close code, and tells whether an IP address is reached over
 * the internet or stays on a local network.
 */
#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "brindlet_media_host/driver.hpp"

namespace brindlet_media_host {

std::uint8_t close_code(brindlet_pipeline::EndReason reason) noexcept {
  using R = brindlet_pipeline::EndReason;
  switch (reason) {
    case R::ClientQuit: return 1;
    case R::HostStopped: return 2;
    case R::Kicked: return 3;
    case R::TransportLost: return 2;
    case R::Timeout: return 5;
    case R::ProtocolError: return 4;
    case R::MediaFailure: return 2;
    case R::Refused: return 3;
    case R::NotHosting: return 2;
    case R::Idle: return 5;
  }
  // Covers a value outside the enum, such as one cast from a raw byte.
  return 2;
}

namespace {

bool local_v4(const std::uint8_t a[4]) {
  // The mask keeps the upper half of the second byte: after 172, a 20 gives 16 and is local, while
  // 32 stays 32 and is not.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) || a[0] == 127 ||
         (a[0] == 169 && a[1] == 254);
}

}  // namespace

// Tries IPv4 first, then IPv6. Text that is neither counts as internet.
bool path_internet(const std::string& ip) {
  std::uint8_t v4[4];
  if (inet_pton(AF_INET, ip.c_str(), v4) == 1) return !local_v4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, ip.c_str(), v6.data()) != 1) return true;
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4 address wrapped in IPv6 is judged by its last four bytes.
  if (std::memcmp(v6.data(), mapped, 12) == 0) return !local_v4(v6.data() + 12);
  static constexpr std::array<std::uint8_t, 16> loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (v6 == loopback) return false;
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return false;  // fe80::/10
  static constexpr std::uint8_t overlay[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  // Must come before the fc00::/7 test, which would match this prefix too and call it local.
  if (std::memcmp(v6.data(), overlay, 6) == 0) return true;  // an overlay network's addresses reach over the internet
  if ((v6[0] & 0xfe) == 0xfc) return false;  // fc00::/7
  return true;
}

}  // namespace brindlet_media_host
