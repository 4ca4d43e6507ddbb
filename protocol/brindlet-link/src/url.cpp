/*
 * Splits a WebSocket address into the parts needed to connect and to write the upgrade request.
 * The text is consumed from the left: scheme, then authority up to the path, then host and port
 * within the authority. The first rule that fails ends the parse with its error text.
 */
#include "url.hpp"

#include <cctype>
#include <charconv>

namespace brindlet_link::detail {

namespace {
// The prefix must be given in lower case, since only text is lowered.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}
}  // namespace

std::expected<Url, std::string> parse_url(std::string_view address) {
  for (const char c : address) {
    const auto b = static_cast<unsigned char>(c);
    // Rejects spaces, line breaks and other control characters up front, so none can reach the
    // Host header or the request path.
    if (b <= 0x20 || b == 0x7f) return std::unexpected(std::string("invalid character in url"));
  }
  Url url;
  if (starts_with_nocase(address, "wss://")) {
    url.tls = true;
    address.remove_prefix(6);
  } else if (starts_with_nocase(address, "ws://")) {
    address.remove_prefix(5);
  } else {
    return std::unexpected(std::string("unsupported url scheme"));
  }
  const std::size_t end = address.find_first_of("/?#");
  std::string_view authority = address.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : address.substr(end);
  // A fragment is cut off because it is not part of an HTTP request.
  if (const auto fragment = rest.find('#'); fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  if (authority.find('@') != std::string_view::npos) return std::unexpected(std::string("invalid character in url"));
  url.authority = std::string(authority);

  std::string_view host = authority;
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:8443" gives host "::1"
  // and port "8443".
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("empty host in url"));
    const auto after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::unexpected(std::string("invalid port in url"));
      port = after.substr(1);
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::unexpected(std::string("empty host in url"));
  url.host = std::string(host);
  if (port.empty()) {
    url.port = url.tls ? "443" : "80";
  } else {
    unsigned value = 0;
    const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is not a digit, so "80a" is caught by comparing
    // p with the end.
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return std::unexpected(std::string("invalid port in url"));
    }
    // Written back from the number, so "0080" becomes "80"; authority keeps the original spelling.
    url.port = std::to_string(value);
  }
  // A query without a path gets its slash here: "?a=1" becomes "/?a=1".
  url.target = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  return url;
}

}  // namespace brindlet_link::detail
