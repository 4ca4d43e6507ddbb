// The updater's HTTP/1.1 client: GET only, one request per connection, plain
// http only to this computer and https everywhere else, a time limit on every
// step, at most three redirects followed, and an optional byte offset to resume
// a download from. It knows nothing of updates: callers judge the status and
// read the body piece by piece.
//
// Every failure is a message; callers do not tell kinds of HTTP errors apart.
#pragma once

#include <utility>  // before Asio: Boost 1.74's awaitable.hpp uses std::exchange

#include "brindlet_update/stop.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_update {

/// A port or status number: decimal digits with an optional leading "+";
/// empty, a lone sign or a value above 65535 fail.
std::optional<std::uint16_t> parse_number(std::string_view text);

}  // namespace brindlet_update

namespace brindlet_update::http {

/// The client's settings.
struct Options {
  /// DER certificates trusted beside the system's roots; the updater passes none.
  std::vector<std::vector<std::uint8_t>> extra_roots;
  /// The limit of each step: connecting, the TLS handshake, sending, each read.
  std::chrono::milliseconds time_limit{std::chrono::seconds(30)};
  /// When raised, every step under way gives up at once with "stopped": a
  /// connection is closed and a name lookup in flight is abandoned (its answer,
  /// when it comes, goes nowhere). None: steps end only by their limit.
  std::shared_ptr<StopSignal> stop;
  /// Looks a host name up, blocking: its addresses as text, in the order to
  /// try them, or the failure's text. The system's lookup (`system_lookup`)
  /// when empty. It runs on a thread of its own that a stop or the time limit
  /// abandons, so it may outlive the request, its runtime and the caller.
  std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)> lookup;
};

/// The system's name lookup (getaddrinfo, stream sockets, only the address
/// families this computer has configured), as `Options::lookup` answers.
std::expected<std::vector<std::string>, std::string> system_lookup(const std::string& host);

/// A parsed address.
struct Url {
  std::string host;        ///< name or address; an IPv6 address without its brackets
  std::string path;        ///< from the first "/" after the host, query kept, fragment cut; "/" when none
  std::uint16_t port = 0;  ///< as given, else 443 for https and 80 for http
  bool https = false;

  friend bool operator==(const Url&, const Url&) = default;
};

/// Header lines in received order, duplicates kept: (name, value), both trimmed.
using Headers = std::vector<std::pair<std::string, std::string>>;

/// Where a body's bytes come from: one connection (plain or TLS), or in tests
/// and fuzzing, bytes held in memory.
class Connection {
 public:
  virtual ~Connection() = default;
  /// Reads some bytes into `room` (at least one byte of room). 0 means the peer
  /// closed the connection; a failure (the time limit included) is its message.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::string>> read_some(
      std::span<std::uint8_t> room) = 0;
};

/// The rest of an answer after its head, read on demand. Owns the connection,
/// the bytes received beyond the head, and one of three modes: a counted
/// length, the chunked coding, or until the server closes.
class Body {
 public:
  enum class Mode : std::uint8_t { length, chunked, until_close };

  /// `buffered` holds the bytes already received beyond the head; `length` is
  /// the count of bytes due in the length mode.
  Body(std::unique_ptr<Connection> connection, std::vector<std::uint8_t> buffered, Mode mode,
       std::uint64_t length = 0);
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  ~Body();

  Mode mode() const { return mode_; }

  /// The next piece of the body as soon as some of its bytes are available
  /// (bytes already received first, then one read of at least 64 KiB of room);
  /// nothing at the end of the body; or a message. The piece stays valid until
  /// the next call. Call until the end or a failure; after either, calls keep
  /// giving the same.
  boost::asio::awaitable<std::expected<std::optional<std::span<const std::uint8_t>>, std::string>> next_chunk();

 private:
  enum class Chunked : std::uint8_t { size_line, data, data_end, trailers, done };

  boost::asio::awaitable<std::expected<std::size_t, std::string>> fill();
  boost::asio::awaitable<std::expected<std::string, std::string>> line();
  // Makes sure some bytes are buffered when more are due: the failure, else nothing.
  boost::asio::awaitable<std::optional<std::string>> some_due();
  std::span<const std::uint8_t> take(std::uint64_t most);

  std::unique_ptr<Connection> connection_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;  ///< first byte not yet handed out
  std::size_t end_ = 0;    ///< end of the received bytes
  Mode mode_;
  std::uint64_t due_ = 0;  ///< length mode: bytes still due; chunked: left in this chunk
  Chunked chunked_ = Chunked::size_line;
  std::optional<std::string> failed_;
};

/// One answer: the status of the last answer (redirects followed), its
/// headers, and its body.
struct Response {
  std::uint16_t status = 0;
  Headers headers;
  Body body;
};

/// Reads an address. "not an address this client speaks to: {address}" for
/// another scheme than http or https, an empty authority, user information, a
/// bad port or IPv6 literal, or a path byte at or below 0x20 or 0x7F;
/// "plain http only to this computer: {address}" for http to another host.
std::expected<Url, std::string> parse_url(std::string_view address);

/// GET of `address`. An `offset` above 0 asks for the bytes from that offset
/// on ("Range: bytes={offset}-"). Redirects (301, 302, 303, 307, 308) are
/// followed up to three times, never from https to http; any other status,
/// 206 and errors included, comes back as the response. Each step fails with
/// its own message when it passes `options.time_limit`.
boost::asio::awaitable<std::expected<Response, std::string>> get(Options options, std::string address,
                                                                 std::uint64_t offset);

/// Reads an answer's head (at most 16,384 bytes) from `connection` and hands
/// back the response whose body reads the rest. Used by `get`; open to tests.
boost::asio::awaitable<std::expected<Response, std::string>> read_response(std::unique_ptr<Connection> connection);

/// The exact bytes of the request for `url`, asking from `offset` on.
std::string request_bytes(const Url& url, std::uint64_t offset);

/// The value of the first header named `name`, ignoring ASCII case.
std::optional<std::string_view> header(const Headers& headers, std::string_view name);

/// True for exactly "127.0.0.1", "localhost" and "::1".
bool is_this_computer(std::string_view host);

}  // namespace brindlet_update::http
