// Addresses, header lookup and the request's bytes.
#include "brindlet_update/http.hpp"

#include "brindlet_update/manifest.hpp"

#include "text.hpp"

#include <algorithm>

namespace brindlet_update {

// The limit passed is the largest value of std::uint16_t, which the narrowing cast below relies
// on.
std::optional<std::uint16_t> parse_number(std::string_view text) {
  const auto value = text::plus_decimal(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace brindlet_update

namespace brindlet_update::http {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Compares whole spellings, with the IPv6 form unbracketed, as parse_url stores it.
bool is_this_computer(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::expected<Url, std::string> parse_url(std::string_view address) {
  const auto refuse = [&] {
    return std::unexpected("not an address this client speaks to: " + std::string(address));
  };
  const std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return refuse();
  const std::string_view scheme = address.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return refuse();
  Url url;
  url.https = scheme == "https";
  url.port = url.https ? 443 : 80;

  const std::string_view rest = address.substr(scheme_end + 3);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return refuse();

  std::string_view port_text;
  bool has_port = false;
  // Brackets set an IPv6 host apart from the port, since both use colons: `[::1]:8080` gives host
  // `::1` and port 8080.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse();
    url.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse();
      port_text = after.substr(1);
      has_port = true;
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    url.host = std::string(authority.substr(0, colon));
    port_text = authority.substr(colon + 1);
    has_port = true;
  } else {
    url.host = std::string(authority);
  }
  if (url.host.empty()) return refuse();
  if (has_port) {
    const auto port = parse_number(port_text);
    if (!port) return refuse();
    url.port = *port;
  }

  // An address without a path asks for `/`. A query after the path stays in it, while a fragment
  // is cut off, since it is not part of a request.
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  path = path.substr(0, path.find('#'));
  // The path goes into the request line as it stands, where a space or a line break would split
  // it. The unsigned cast lets bytes from 0x80 up pass even where char is signed.
  if (!std::ranges::all_of(path, [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F; })) {
    return refuse();
  }
  url.path = std::string(path);
  // Checked last because it needs the host with brackets and port taken off.
  if (!url.https && !is_this_computer(url.host)) {
    return std::unexpected("plain http only to this computer: " + std::string(address));
  }
  return url;
}

// Undoes the split made by parse_url: a host with a colon gets its brackets back, and the port is
// written only when it differs from the scheme's default.
std::string request_bytes(const Url& url, std::uint64_t offset) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != (url.https ? 443 : 80)) host += ":" + std::to_string(url.port);
  std::string out = "GET " + url.path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: brindlet/" +
                    std::string(program_version()) + "\r\nAccept-Encoding: identity\r\n";
  // An offset of 500 asks for `bytes=500-`, from byte 500 to the end; an offset of 0 leaves the
  // header out and so asks for the whole body.
  if (offset > 0) out += "Range: bytes=" + std::to_string(offset) + "-\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

// Names match without regard to ASCII case and the first match wins. The view does not own its
// bytes, so what `headers` holds must outlive it.
std::optional<std::string_view> header(const Headers& headers, std::string_view name) {
  for (const auto& [n, value] : headers) {
    if (n.size() == name.size() && std::ranges::equal(n, name, {}, lower, lower)) return value;
  }
  return std::nullopt;
}

}  // namespace brindlet_update::http
