// The small HTTP/3 layer under the WebTransport door: QUIC variable-length
// integers, HTTP/3 frames and unidirectional stream types, SETTINGS, header
// blocks (QPACK without a dynamic table), capsules, and the prefixes that tie
// WebTransport streams and datagrams to their session.
//
// Everything here is pure: readers take bytes as they come and never trust a
// length they have not checked against their limit. Browsers of today speak
// WebTransport over HTTP/3 in its "draft-02" form; the constants below are
// the ones they send and expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlet_msp_quic::h3 {

// ---- variable-length integers (QUIC) ----

/// Largest value a variable-length integer carries (2^62 - 1).
inline constexpr std::uint64_t max_varint = (std::uint64_t{1} << 62) - 1;

/// Bytes that `value` takes: 1 below 64, 2 below 16384, 4 below 2^30, else 8.
std::size_t varint_size(std::uint64_t value);
/// Appends `value` (at most `max_varint`) in its shortest form.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value);
/// Reads one integer at `pos` and moves `pos` past it; nothing (and `pos`
/// unchanged) when the bytes end first.
std::optional<std::uint64_t> get_varint(std::span<const std::uint8_t> in, std::size_t& pos);

// ---- frames, streams, settings ----

/// Frame types this layer reads or writes.
namespace frame {
inline constexpr std::uint64_t data = 0x00;
inline constexpr std::uint64_t headers = 0x01;
inline constexpr std::uint64_t settings = 0x04;
inline constexpr std::uint64_t goaway = 0x07;
/// Opens a client's bidirectional WebTransport stream: the type, then the
/// session id, then the stream's own bytes (no length: it runs to the end).
inline constexpr std::uint64_t webtransport_stream = 0x41;
}  // namespace frame

/// Types of unidirectional streams (the first integer on the stream).
namespace stream_type {
inline constexpr std::uint64_t control = 0x00;
inline constexpr std::uint64_t qpack_encoder = 0x02;
inline constexpr std::uint64_t qpack_decoder = 0x03;
/// A WebTransport stream: the type, the session id, then the stream's bytes.
inline constexpr std::uint64_t webtransport = 0x54;
}  // namespace stream_type

/// Settings identifiers.
namespace setting {
inline constexpr std::uint64_t qpack_max_table_capacity = 0x01;
inline constexpr std::uint64_t max_field_section_size = 0x06;
inline constexpr std::uint64_t qpack_blocked_streams = 0x07;
inline constexpr std::uint64_t enable_connect_protocol = 0x08;
inline constexpr std::uint64_t h3_datagram = 0x33;
/// Without this one and `h3_datagram`, a browser never sends its session request.
inline constexpr std::uint64_t enable_webtransport = 0x2b603742;
inline constexpr std::uint64_t webtransport_max_sessions = 0xc671706a;
}  // namespace setting

using Settings = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

/// The door's own settings: no dynamic QPACK table, extended CONNECT, HTTP/3
/// datagrams, WebTransport on, one WebTransport session per connection.
const Settings& server_settings();

/// One whole frame.
struct Frame {
  std::uint64_t type = 0;
  std::vector<std::uint8_t> payload;
};

/// Appends a frame of `type` around `payload`.
void put_frame(std::vector<std::uint8_t>& out, std::uint64_t type, std::span<const std::uint8_t> payload);
/// The payload of a SETTINGS frame.
std::vector<std::uint8_t> encode_settings(const Settings& settings);
/// Reads a SETTINGS payload. Errors: "settings: truncated", "settings: {id}
/// given twice".
std::expected<Settings, std::string> decode_settings(std::span<const std::uint8_t> payload);

/// Cuts frames out of one stream's bytes as they arrive. A frame whose
/// declared payload is larger than the limit is an error (nothing of it is
/// buffered), as is any later call after an error.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_payload = 65'536) : max_payload_(max_payload) {}
  /// Adds bytes.
  void feed(std::span<const std::uint8_t> bytes);
  /// The next whole frame, nothing when more bytes are needed, or the error
  /// "frame {type}: {n} bytes, above the limit of {max}".
  std::expected<std::optional<Frame>, std::string> next();
  /// Bytes fed and not yet taken as frames.
  std::size_t buffered() const { return buffer_.size() - pos_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t max_payload_;
  std::optional<std::string> error_;
};

// ---- header blocks ----

/// One header field (pseudo-headers keep their colon).
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

/// A header block encoded with QPACK's static table and literals only (no
/// dynamic table, so it never refers to encoder-stream state).
std::expected<std::vector<std::uint8_t>, std::string> encode_headers(const Headers& headers);
/// Decodes a header block that uses no dynamic table. Errors: "qpack: {reason}"
/// (a block referring to a dynamic table is one: the door offers none).
std::expected<Headers, std::string> decode_headers(std::span<const std::uint8_t> block);
/// The value of `name` in `headers`, or nothing.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// ---- capsules (on a session's request stream, inside DATA frames) ----

namespace capsule {
/// The peer ends the session: a 32-bit code and a reason text.
inline constexpr std::uint64_t close_webtransport_session = 0x2843;
}  // namespace capsule

struct Capsule {
  std::uint64_t type = 0;
  std::vector<std::uint8_t> payload;
};

/// Cuts capsules out of the DATA payloads of a request stream, as
/// `FrameReader` does for frames (same limit rule and error form, "capsule
/// {type}: ...").
class CapsuleReader {
 public:
  explicit CapsuleReader(std::size_t max_payload = 65'536) : frames_(max_payload) {}
  void feed(std::span<const std::uint8_t> bytes) { frames_.feed(bytes); }
  std::expected<std::optional<Capsule>, std::string> next();

 private:
  FrameReader frames_;  // capsules are framed exactly as frames are
};

/// The code and reason of a CLOSE_WEBTRANSPORT_SESSION capsule. Error:
/// "close capsule: {n} bytes" when shorter than the 4-byte code.
std::expected<std::pair<std::uint32_t, std::string>, std::string> decode_close(std::span<const std::uint8_t> payload);
/// A whole CLOSE_WEBTRANSPORT_SESSION capsule.
std::vector<std::uint8_t> encode_close(std::uint32_t code, std::string_view reason);

// ---- WebTransport prefixes ----

/// What opens every datagram of the session whose request came on
/// `session_stream`: the quarter stream id (`session_stream / 4`) as a
/// variable-length integer (stream 0: `00`; stream 256: `40 40`).
std::vector<std::uint8_t> datagram_prefix(std::uint64_t session_stream);
/// What opens a WebTransport stream of the session on `session_stream`:
/// bidirectional `40 41 <sid>` (the type always in its 2-byte form, as
/// browsers write it), unidirectional `40 54 <sid>`.
std::vector<std::uint8_t> stream_prefix(bool bidirectional, std::uint64_t session_stream);

}  // namespace brindlet_msp_quic::h3
