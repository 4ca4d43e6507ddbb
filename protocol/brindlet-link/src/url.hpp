// A "ws://" or "wss://" address as the WebSocket client uses it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace brindlet_link::detail {

struct Url {
  bool tls = false;
  std::string host;       ///< resolved and, for TLS, the checked name (IPv6 without brackets)
  std::string port;       ///< "80" / "443" when not given
  std::string authority;  ///< the Host header: host[:port] as written
  std::string target;     ///< the request path, "/" at least
};

/// Reads an address. Errors: "unsupported url scheme", "empty host in url",
/// "invalid port in url", "invalid character in url".
std::expected<Url, std::string> parse_url(std::string_view address);

}  // namespace brindlet_link::detail
