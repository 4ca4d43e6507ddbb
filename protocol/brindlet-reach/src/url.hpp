// The WebSocket URLs the carrier opens: "ws://" or "wss://", a host (a DNS name,
// an IPv4 literal or an IPv6 literal in brackets), an optional port, a path and
// query.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brindlet_reach::detail {

struct WsUrl {
  bool tls = false;
  std::string host;       // without brackets
  std::uint16_t port = 0; // 443 for wss, 80 for ws unless given
  std::string authority;  // the Host header: host as written, with ":port" when given
  std::string target;     // path and query, "/" when the URL has none
};

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

}  // namespace brindlet_reach::detail
