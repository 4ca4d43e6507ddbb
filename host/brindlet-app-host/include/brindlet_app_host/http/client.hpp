// The host's small HTTP/1.1 client for the service: one request per connection
// over plain TCP ("http://") or TLS ("https://"), an optional bearer token, the
// whole answer read until the server closes. Nothing is kept between requests:
// no connection reuse, no cookies, no redirects followed, no retries.
//
// A request runs as a task on the caller's Asio runtime (co_await it).
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::http {

/// One DER-encoded certificate.
using Der = std::vector<std::uint8_t>;

/// The configuration requests are made with; immutable once made, lent to each
/// request, copied freely.
class Client {
 public:
  /// A client for `address` ("http://host[:port]" or "https://host[:port]"),
  /// trailing "/" characters removed, with no extra roots.
  explicit Client(std::string_view address);

  /// A copy: the address and every extra root.
  Client clone() const { return *this; }

  /// The service address, without trailing "/".
  const std::string& base() const { return base_; }

  /// Certificate authorities trusted in addition to the system's.
  const std::vector<Der>& extra_roots() const { return extra_roots_; }
  void set_extra_roots(std::vector<Der> roots) { extra_roots_ = std::move(roots); }

  /// A request that makes no progress (connecting, the TLS handshake, sending
  /// or reading) for this long fails with "timed out".
  std::chrono::milliseconds idle_limit{60000};
  /// A request that has not ended this long after it began fails with "timed
  /// out", however steadily bytes still come: a server dripping its answer
  /// cannot hold a request for ever. The time counts from before the name
  /// lookup; a lookup the system has already begun cannot be interrupted (the
  /// system's own resolver limits bound it) and its result is then not used.
  /// Five minutes leave room to upload a large clip over a slow line.
  std::chrono::milliseconds request_limit{300000};
  /// An answer longer than this many bytes fails with "answer too large".
  std::size_t answer_limit = 64 * 1024 * 1024;

 private:
  std::string base_;
  std::vector<Der> extra_roots_;
};

/// The parts of a client's address that a request uses.
struct Endpoint {
  bool tls = false;
  /// Sent unchanged as the `Host` header.
  std::string authority;
  /// What is resolved and, for TLS, the server name (an IPv6 literal without
  /// its brackets).
  std::string host;
  std::uint16_t port = 0;
};

/// Reads a base address: "not an http(s) address: {base}" unless it begins
/// with "http://" or "https://". A port text that is empty or above 65535 gives
/// 443, for "http" too.
std::expected<Endpoint, std::string> parse_base(std::string_view base);

/// The certificates of a PEM file, in order; other sections are skipped.
/// Errors: the system's error text when the file cannot be opened, the decoder's
/// text for a broken section, "{path}: no certificate" when there is none.
std::expected<std::vector<Der>, std::string> read_server_ca(const std::filesystem::path& path);

/// An answer: the status (0 when the status line has no readable number) and
/// the body.
struct Answer {
  std::uint16_t status = 0;
  std::string body;
};

/// A chunked body decoded as far as it reads.
struct Dechunked {
  std::string data;
  /// True when the last chunk (size 0) was reached; false means the body ended
  /// early or did not read as chunks.
  bool complete = false;
};

/// Decodes a complete chunked body. Never fails: what could be read is the body.
Dechunked dechunk(std::string_view body);

/// The request head, the empty line included. Refuses ("refused: a line break
/// in the request") a method, path, authority, token or content type holding a
/// carriage return or a line feed.
std::expected<std::string, std::string> request_head(std::string_view method, std::string_view path,
                                                     std::string_view authority,
                                                     const std::optional<std::string>& token,
                                                     std::string_view content_type,
                                                     std::size_t content_length);

/// Reads everything the server sent. "no answer" without an empty line after
/// the head. A chunked body is decoded; a body shorter than its Content-Length,
/// or a chunked body without its last chunk, fails with "answer cut short".
std::expected<Answer, std::string> read_answer(std::string_view received);

/// One exchange: (status, body) or an error text. Any status, 4xx and 5xx
/// included, is an answer. "timed out" when the client's idle limit or its
/// request limit passes first. A token is sent over "http://" only when every
/// address the host resolves to is a loopback address; otherwise the request
/// is refused before connecting. `body` must stay alive until the request ends.
boost::asio::awaitable<std::expected<Answer, std::string>> request(
    Client client, std::string method, std::string path, std::optional<std::string> token,
    std::string content_type, std::span<const std::uint8_t> body);

/// An answer of post_json: the status and the body read as JSON (null when
/// empty or not JSON).
struct JsonAnswer {
  std::uint16_t status = 0;
  nlohmann::json body;
};

/// A request with `value` written as compact JSON (an empty body without one),
/// always with the content type "application/json".
boost::asio::awaitable<std::expected<JsonAnswer, std::string>> post_json(
    Client client, std::string method, std::string path, std::optional<std::string> token,
    std::optional<nlohmann::json> value);

}  // namespace brindlet_app_host::http
