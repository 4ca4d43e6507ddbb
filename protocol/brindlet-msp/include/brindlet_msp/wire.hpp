// Byte-level building blocks shared by every reader and writer of the media
// stream protocol: the protocol error `WireError`, the 4-byte `UnitHeader` that
// opens every datagram and stream of a session, and the media packet header.
//
// All multi-byte fields on the wire are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>

namespace brindlet_msp {

// The protocol error of every message reader and writer of the media stream
// protocol. `message()` renders the fixed text of the variant; the texts are part
// of the system's behaviour (sessions put them into their own errors), so they
// never change. No secret ever goes into `what` or `detail`.
struct WireError {
  enum class Kind : std::uint8_t {
    Truncated,           // "message truncated: needed {} bytes, had {}"
    BufferTooSmall,      // "output buffer too small: needed {} bytes, had {}"
    Unknown,             // "unknown {} {}"            (what, value)
    UnsupportedVersion,  // "unsupported version {}"   (value)
    Invalid,             // "invalid {}: {}"           (what, detail)
    TooLarge,            // "message too large: {} bytes" (needed = size)
    Json,                // "json: {}"                 (detail = the JSON error)
  };

  Kind kind = Kind::Invalid;
  std::uint64_t needed = 0;  // Truncated/BufferTooSmall: bytes needed; TooLarge: the size
  std::uint64_t had = 0;     // Truncated/BufferTooSmall: bytes there were
  std::uint32_t value = 0;   // Unknown: the value; UnsupportedVersion: the version
  std::string what;          // Unknown, Invalid: what was read
  std::string detail;        // Invalid: why; Json: the JSON reader's or writer's text

  static WireError truncated(std::uint64_t needed, std::uint64_t had);
  static WireError buffer_too_small(std::uint64_t needed, std::uint64_t had);
  static WireError unknown(std::string what, std::uint32_t value);
  static WireError unsupported_version(std::uint8_t version);
  static WireError invalid(std::string what, std::string detail);
  static WireError too_large(std::uint64_t size);
  static WireError json(std::string detail);

  // The variant's text, for example "message too large: 16383 bytes".
  std::string message() const;

  bool operator==(const WireError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const WireError& e);

// Unit kinds of the byte that follows the track id in a `UnitHeader`.
namespace unit_kind {
inline constexpr std::uint8_t media_data = 1;       // a media data packet
inline constexpr std::uint8_t media_parity = 2;     // a media parity packet
inline constexpr std::uint8_t record = 4;           // a record (the first 4 bytes of its header)
inline constexpr std::uint8_t prefixed_stream = 5;  // a stream whose units carry a 12-byte prefix
inline constexpr std::uint8_t track_stream = 6;     // a track stream of length-prefixed records
}  // namespace unit_kind

// The 4 bytes that open every datagram and every stream of a session:
// track id (u16 LE), kind byte, flags byte. On a sealed session these 4 bytes stay
// plain and are the associated data of the seal.
struct UnitHeader {
  static constexpr std::size_t size = 4;

  std::uint16_t track = 0;
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;

  // Reads the first 4 bytes of `in`; fewer than 4 is `Truncated` (4, had).
  // The kind is not checked: the caller knows which kinds it accepts.
  static std::expected<UnitHeader, WireError> read(std::span<const std::uint8_t> in);

  // Writes the 4 bytes at the start of `out`; a shorter buffer is
  // `BufferTooSmall` (4, had). Returns 4.
  std::expected<std::size_t, WireError> write(std::span<std::uint8_t> out) const;

  bool operator==(const UnitHeader&) const = default;
};

// The header of a media packet, 22 bytes, all fields little-endian. On a sealed
// session only its first 4 bytes (the unit header) stay plain; the counter and
// tag of the seal bring header and seal to 46 bytes per packet.
struct MediaPacketHeader {
  static constexpr std::size_t size = 22;
  static constexpr std::size_t sealed_size = 46;

  UnitHeader unit;             // kind media_data or media_parity
  std::uint8_t group = 0;      // the FEC group counter
  std::uint8_t index = 0;      // data 0..k-1, parity k..k+m-1
  std::uint16_t k = 0;         // data packets in the group
  std::uint16_t m = 0;         // parity packets in the group
  std::uint32_t frame = 0;     // the frame field
  std::uint32_t packet = 0;    // the packet counter
  std::uint32_t group_bytes = 0;  // B, the group's byte count

  // Reads the first 22 bytes of `in`; fewer is `Truncated` (22, had).
  static std::expected<MediaPacketHeader, WireError> read(std::span<const std::uint8_t> in);
  // Writes 22 bytes at the start of `out`; a shorter buffer is `BufferTooSmall` (22, had).
  std::expected<std::size_t, WireError> write(std::span<std::uint8_t> out) const;

  bool operator==(const MediaPacketHeader&) const = default;
};

// Little-endian helpers for the protocol's byte formats. The caller guarantees
// the bytes are there.
inline std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_u32(p)) | (static_cast<std::uint64_t>(load_u32(p + 4)) << 32);
}
inline void store_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace brindlet_msp
