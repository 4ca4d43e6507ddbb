/*
 * Turns the bytes of a request into a routing decision and builds response heads, working on text
 * alone. The answer task gets its head cut by find_head_end, parses it with parse_request and
 * hands the path to route. For a clip, clip_id and parse_range then read the target and the head;
 * for a file, safe_relative_path and mime_type read the target. Input that does not fit gives an
 * empty optional or a fallback value.
 */
#include "brindlet_app_host/page/request.hpp"

#include "brindlet_app_host/http/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace brindlet_app_host::page {

namespace {

bool starts_with_ascii_ci(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  return http::ascii_lower(text.substr(0, lower_prefix.size())) == lower_prefix;
}

// The first line (split at line feed) of at least `min_len` bytes that begins
// with `lower_prefix` in any ASCII case.
std::optional<std::string_view> header_line(std::string_view head, std::string_view lower_prefix,
                                            std::size_t min_len) {
  std::size_t start = 0;
  while (start <= head.size()) {
    const std::size_t nl = head.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? head.size() : nl;
    // The view points into the caller's text and keeps a carriage return at the line's end;
    // callers trim the value they cut out of it.
    const std::string_view line = head.substr(start, end - start);
    if (line.size() >= min_len && starts_with_ascii_ci(line, lower_prefix)) return line;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

// An unsigned 64-bit decimal number, a leading "+" allowed; none for empty text,
// any other character, or overflow.
std::optional<std::uint64_t> read_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Returns the offset just past the empty line, relative to the view given. read_head passes only
// the new bytes plus up to three before them, since the separator can be split across two reads,
// and adds the start back.
std::optional<std::size_t> find_head_end(std::string_view received) {
  const std::size_t at = received.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

// For "GET /j?link=ab&x=1 HTTP/1.1" the path is "/j" and the link "ab". A link is found only
// directly after a question mark, and nothing is percent-decoded here. With fewer than two words
// the target becomes "/".
Request parse_request(std::string_view received) {
  Request request;
  request.head = http::utf8_lossy(received);
  const auto words = http::split_unicode_space(request.head);
  const std::string_view target = words.size() >= 2 ? words[1] : std::string_view("/");
  request.path = std::string(target.substr(0, target.find_first_of("?#")));
  if (const std::size_t at = target.find("?link="); at != std::string_view::npos) {
    const std::string_view rest = target.substr(at + 6);
    request.link = std::string(rest.substr(0, rest.find_first_of("&#")));
  }
  return request;
}

// The match is case-sensitive, so "JS" gets the default type. general_head sends nosniff, so
// browsers will not guess a better one: a new kind of page file needs its own line here.
std::string_view mime_type(std::string_view relative_path) {
  const std::size_t dot = relative_path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = relative_path.substr(dot + 1);
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  if (ext == "wasm") return "application/wasm";
  if (ext == "woff2") return "font/woff2";
  if (ext == "ttf") return "font/ttf";
  return "application/octet-stream";
}

std::optional<std::string> host_from_head(std::string_view head) {
  const auto line = header_line(head, "host:", 6);
  if (!line) return std::nullopt;
  const std::string_view value = http::trim_unicode_space(line->substr(5));
  std::string host;
  // A bracketed IPv6 address has colons of its own, so it is cut at the bracket, which is then put
  // back: "[::1]:8443" gives "[::1]", while "localhost:8443" gives "localhost".
  if (!value.empty() && value.front() == '[') {
    host = std::string(value.substr(0, value.find(']'))) + "]";
  } else {
    host = std::string(value.substr(0, value.find(':')));
  }
  if (host.empty()) return std::nullopt;
  // The host ends up in the URL of the offer, so any other character discards it and offer_url
  // falls back to the loopback address.
  const bool allowed = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
  });
  if (!allowed) return std::nullopt;
  return host;
}

std::string host_or_loopback(const std::optional<std::string>& host) {
  return host ? *host : std::string("127.0.0.1");
}

bool has_line_break(std::string_view text) { return http::has_line_break(text); }

bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative and count
    // as control bytes.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

nlohmann::json offer(std::string_view url, std::string_view cert_sha256, std::uint64_t not_after) {
  nlohmann::json object = nlohmann::json::object();
  object["app"] = "brindlet";
  object["cert_sha256"] = std::string(cert_sha256);
  object["host_version"] = std::string(host_version);
  object["model"] = {{"oldest", 1}, {"version", 1}};
  object["msp"] = 2;
  object["not_after"] = not_after;
  object["url"] = std::string(url);
  return object;
}

std::string offer_url(const std::optional<std::string>& host, std::uint16_t webtransport_port) {
  return fmt::format("https://{}:{}/msp", host_or_loopback(host), webtransport_port);
}

std::optional<ByteRange> parse_range(std::string_view head, std::uint64_t total) {
  // An empty clip has no last byte, and total - 1 would wrap around.
  if (total == 0) return std::nullopt;
  const auto line = header_line(head, "range:", 6);
  if (!line) return std::nullopt;
  const std::size_t eq = line->find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view spec = http::trim_unicode_space(line->substr(eq + 1));
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = read_u64(http::trim_unicode_space(spec.substr(0, dash)));
  const auto end = read_u64(http::trim_unicode_space(spec.substr(dash + 1)));
  const std::uint64_t last = total - 1;
  // With 1000 bytes, "900-2000" gives 900 to 999, "900-" gives the same, and "-200", which asks
  // for the final 200 bytes, gives 800 to 999. Without a range, clip_head announces the whole clip
  // with status 200.
  if (start) {
    if (end) {
      if (*end < *start) return std::nullopt;
      return ByteRange{std::min(*start, last), std::min(*end, last)};
    }
    if (*start <= last) return ByteRange{*start, last};
    return std::nullopt;
  }
  if (end && *end > 0) return ByteRange{*end > total ? 0 : total - *end, last};
  return std::nullopt;
}

std::optional<std::string> clip_id(std::string_view path) {
  constexpr std::string_view prefix = "/clip/";
  constexpr std::string_view suffix = ".mp4";
  while (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  while (path.ends_with(suffix)) path.remove_suffix(suffix.size());
  // Checked after the stripping, so "/clip/ab12.mp4" passes as "ab12". An empty rest passes too,
  // since all_of holds for no characters.
  if (path.size() > 64 || !std::all_of(path.begin(), path.end(), is_hex)) return std::nullopt;
  return std::string(path);
}

// The order of the tests matters. Without a view_base, a "/v/" path falls through to the watch
// page, and that test must stand before the trailing slash rule, or "/v/x/" would become
// "v/x/index.html". File targets are not checked here; answer passes them through
// safe_relative_path.
Route route(std::string_view path, const std::optional<std::string>& view_base) {
  auto without_leading_slashes = [](std::string_view p) {
    while (p.starts_with('/')) p.remove_prefix(1);
    return std::string(p);
  };
  if (path == "/") return {Route::Kind::to_next, "/next/"};
  if (path.starts_with("/clip/")) return {Route::Kind::clip, std::string(path)};
  if (path.starts_with("/v/") && !has_control_byte(path) && view_base) {
    return {Route::Kind::to_view, *view_base + std::string(path)};
  }
  if (path == "/offer.json") return {Route::Kind::offer, {}};
  if (path.starts_with("/v/") || path == "/j") return {Route::Kind::file, "next/watch.html"};
  if (path.ends_with('/')) return {Route::Kind::file, without_leading_slashes(path) + "index.html"};
  return {Route::Kind::file, without_leading_slashes(path)};
}

// Empty parts are dropped, so "next//a.js" gives "next/a.js". A part starting with a dot refuses
// the whole path, which covers "..", "." and hidden files. Slashes alone give an empty string,
// which open_page_file answers with not_here.
std::optional<std::string> safe_relative_path(std::string_view relative) {
  if (has_control_byte(relative)) return std::nullopt;
  std::string joined;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
    const std::string_view part = relative.substr(start, end - start);
    if (!part.empty()) {
      if (part.front() == '.') return std::nullopt;
      if (!joined.empty()) joined.push_back('/');
      joined.append(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return joined;
}

// content_length must match the bytes sent after the head. The location is inserted as it is, so
// it must hold no line break, which would start another header.
std::string general_head(std::string_view status, std::string_view content_type,
                         std::uint64_t content_length, std::optional<std::string_view> location) {
  std::string head = fmt::format("HTTP/1.1 {}\r\n", status);
  if (location) head += fmt::format("Location: {}\r\n", *location);
  head += fmt::format(
      "Content-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: {}\r\n"
      "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n",
      content_type, content_length, content_security_policy);
  return head;
}

std::string view_redirect_head(std::string_view location) {
  return fmt::format(
      "HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\nCache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n",
      location);
}

std::string file_not_found() {
  // The 8 is the length of "not here"; the two must change together.
  return general_head("404 Not Found", "text/plain", 8) + "not here";
}

std::string service_unavailable() {
  return general_head("503 Service Unavailable", "text/plain", 0);
}

std::string clip_head(std::optional<ByteRange> range, std::uint64_t total) {
  std::string head;
  std::uint64_t length = 0;
  if (range) {
    head = fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\n"
                       "Accept-Ranges: bytes\r\nContent-Range: bytes {}-{}/{}\r\n",
                       range->first, range->last, total);
    // Both ends are inclusive: 800 to 999 is 200 bytes. answer slices the clip by the same
    // formula, so head and body agree.
    length = range->last - range->first + 1;
  } else {
    head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\n";
    length = total;
  }
  head += fmt::format(
      "Content-Length: {}\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
      "Access-Control-Allow-Origin: *\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n",
      length);
  return head;
}

}  // namespace brindlet_app_host::page
