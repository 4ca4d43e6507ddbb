/*
 * Splits a WebSocket URL into the parts needed to connect and to send the opening request. The
 * scheme sets TLS and the default port, then the rest is cut into authority and target, and the
 * authority into host and port. The first problem found returns an error text, so a result is only
 * given when every check has passed.
 */
#include "url.hpp"

#include <charconv>

namespace brindlet_reach::detail {

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  WsUrl out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.tls = true;
    out.port = 443;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    out.port = 80;
    rest = url.substr(5);
  } else {
    return std::unexpected(std::string("URL scheme not supported: use ws:// or wss://"));
  }
  const std::size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  // `substr` throws when started at `npos`, so a URL without a path is handled apart.
  std::string_view target = path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
  // A fragment is not part of a request: "/a?b#c" becomes "/a?b".
  if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(std::string("URL with user information not supported"));
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    // The address has colons of its own, so the port is looked for only after the bracket:
    // "[::1]:8080" gives "::1" and "8080".
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid URL: unclosed IPv6 address"));
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(std::string("invalid URL: bad authority"));
      port = after.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(std::string("URL names no host"));
  for (char c : host) {
    if (c <= ' ' || c == 0x7f) return std::unexpected(std::string("invalid URL: bad host"));
  }
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a number, so "80x" is refused, as are 0 and 70000.
    if (ec != std::errc{} || p != port.data() + port.size() || value == 0 || value > 65535) {
      return std::unexpected(std::string("invalid URL: bad port"));
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host = std::string(host);
  out.authority = std::string(authority);
  if (target.empty()) {
    out.target = "/";
  } else if (target[0] == '?') {
    // A request target starts with a slash: "?a=1" becomes "/?a=1".
    out.target = "/" + std::string(target);
  } else {
    out.target = std::string(target);
  }
  return out;
}

}  // namespace brindlet_reach::detail
