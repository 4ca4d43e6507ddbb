// The page server's reading of a request head and the answers it writes, as
// plain functions over text. The server (server.hpp) does the socket work; these
// decide what is said.
//
// The page answers every method alike and looks only at the request target, the
// `Host` line (for the offer) and the `Range` line (for clips). One request per
// connection; every answer ends with "Connection: close".
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_app_host::page {

/// A head with no empty line after this many received bytes is given up.
inline constexpr std::size_t head_limit = 16384;

/// The host program's version, as the offer names it.
inline constexpr std::string_view host_version = "0.3.8";

/// The content security policy of every general answer (253 bytes).
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self'; connect-src 'self' https:; "
    "worker-src 'self' blob:; media-src 'self' blob:; frame-ancestors 'self'; "
    "base-uri 'none'; form-action 'none'";

/// The fixed answer for an unknown, expired or malformed clip id (64 bytes).
inline constexpr std::string_view clip_not_found =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

/// Offset just past the first CR LF CR LF in `received`, or none.
std::optional<std::size_t> find_head_end(std::string_view received);

/// What the server takes from a request head.
struct Request {
  /// The received bytes as UTF-8 (invalid sequences replaced by U+FFFD).
  std::string head;
  /// The request target up to its first "?" or "#"; not percent-decoded.
  std::string path;
  /// The text after the target's first "?link=", up to the next "&" or "#".
  std::optional<std::string> link;
};

/// Reads the received head bytes: the second white-space-separated word is the
/// target ("/" when there are fewer than two words); the method is not looked at.
Request parse_request(std::string_view received);

/// The content type of a page file, by the text after the last "." of its path
/// (case-sensitive); "application/octet-stream" for anything unknown.
std::string_view mime_type(std::string_view relative_path);

/// The host named by the head's `Host` line: for "[…]…" the bracketed text,
/// otherwise the text before the first ":". None when the line is missing or the
/// result is empty or holds anything but ASCII letters, digits, "-", ".", ":",
/// "[" and "]".
std::optional<std::string> host_from_head(std::string_view head);

/// `host`, or "127.0.0.1" when absent.
std::string host_or_loopback(const std::optional<std::string>& host);

/// True when `text` holds a carriage return or a line feed.
bool has_line_break(std::string_view text);

/// True when `text` holds an ASCII control byte (0x00 to 0x1F, or 0x7F). Such a
/// path names no file and is never copied into a header: a NUL would cut the
/// file name short where the system reads it, and CR or LF would end a header.
bool has_control_byte(std::string_view text);

/// The fixed members of /offer.json: `app`, `cert_sha256`, `host_version`,
/// `model`, `msp`, `not_after`, `url`. The object keeps keys in byte order.
nlohmann::json offer(std::string_view url, std::string_view cert_sha256, std::uint64_t not_after);

/// The WebTransport address the offer names: "https://" + host + ":" + port + "/msp".
std::string offer_url(const std::optional<std::string>& host, std::uint16_t webtransport_port);

/// An inclusive byte range of a clip.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const ByteRange&) const = default;
};

/// The byte range the head's first `Range` line asks of a clip of `total`
/// bytes, or none (the whole clip is then sent). Never an error: a range that
/// cannot be met gives none.
std::optional<ByteRange> parse_range(std::string_view head, std::uint64_t total);

/// The link id of a clip path ("/clip/{id}.mp4"): all leading "/clip/" and all
/// trailing ".mp4" removed. None unless it is at most 64 hexadecimal digits.
std::optional<std::string> clip_id(std::string_view path);

/// Where a request goes.
struct Route {
  enum class Kind {
    to_next,      ///< "/": 302 to "/next/"
    clip,         ///< a clip by its share link
    to_view,      ///< 302 to the view base followed by the path
    offer,        ///< /offer.json
    file,         ///< a file of the page folder
  };
  Kind kind;
  /// For `to_view` the Location; for `file` the path relative to the page folder.
  std::string target;
};

/// Routes a request path; `view_base` is the prefix of view links, when known.
/// A "/v/" path holding a control byte is not redirected (it gets the watch
/// page like any "/v/" path when the view base is unknown).
Route route(std::string_view path, const std::optional<std::string>& view_base);

/// The relative path made safe: empty components dropped, joined by "/". None
/// when a component is ".." or begins with ".", or when the path holds a
/// control byte.
std::optional<std::string> safe_relative_path(std::string_view relative);

/// Head of a general answer (files, the offer, "/"), the empty line included.
std::string general_head(std::string_view status, std::string_view content_type,
                         std::uint64_t content_length,
                         std::optional<std::string_view> location = std::nullopt);

/// Head of a view-link redirect to `location`, the empty line included.
std::string view_redirect_head(std::string_view location);

/// The "404 Not Found" answer for a refused or unreadable page file.
std::string file_not_found();

/// The "503 Service Unavailable" answer (an empty body) for a page file that
/// could not be opened or read for lack of descriptors or memory: the file may
/// well be there, so the answer must not say it is not.
std::string service_unavailable();

/// Head of a clip answer for a clip of `total` bytes: 206 with Content-Range
/// for a range, else 200 for the whole clip. The empty line is included.
std::string clip_head(std::optional<ByteRange> range, std::uint64_t total);

}  // namespace brindlet_app_host::page
