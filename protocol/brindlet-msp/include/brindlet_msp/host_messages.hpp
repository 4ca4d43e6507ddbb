// Readers of the fixed-layout messages the host sends a Player: sound
// datagrams, the header that opens every reassembled video unit, and the
// host's sending status and timing frames. Each reader takes the bytes as they
// arrived and gives the fields or a `WireError`; nothing a peer sends makes one
// stop the process. A message that runs out of bytes is `Truncated` with the
// end offset of the first field that does not fit as `needed`.
//
// All multi-byte fields are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "brindlet_msp/wire.hpp"

namespace brindlet_msp {

// One sound datagram (unit kind 3):
//   0 u16 track, 2 u8 kind 3, 3 u8 flags, 4 u16 sequence, 6 u64 time (µs),
//   14 u16 n, 16 the primary payload (n bytes), then per redundant payload
//   (flags bits 0-1 of them, at most 2) u16 length and its bytes: first the
//   packet one before, then the one two before. Bytes after the last payload
//   are ignored.
struct SoundDatagram {
  static constexpr std::uint8_t kind = 3;

  std::uint16_t track = 0;
  std::uint16_t sequence = 0;  // of the primary payload
  std::uint64_t time_us = 0;   // of the primary payload
  bool flag_bit2 = false;      // flags bit 2, passed on
  std::span<const std::uint8_t> primary;
  std::optional<std::span<const std::uint8_t>> previous;         // the packet one before
  std::optional<std::span<const std::uint8_t>> before_previous;  // the packet two before

  // The payloads borrow `bytes`. Errors, in the order checked: `Truncated`
  // 2, 3, 4; `Unknown` "audio datagram kind"; `Invalid` "redundancy" "more than
  // 2" (flags bits 0-1 = 3); `Truncated` 6, 14, 16, then 16 + n, then each
  // redundant payload's length field and bytes.
  static std::expected<SoundDatagram, WireError> parse(std::span<const std::uint8_t> bytes);
};

// The header at the start of every reassembled video unit, as the host's video
// sink writes it before a frame's bytes:
//   0 u8 header length h (≥ 24; the unit's data starts at h), 1 u8 codec (1-3),
//   2 u8 flags, 3 u8 layer, 4 u32 picture size, 8 u64 host time (µs),
//   16 u64 timing, 24 extension items up to h (skipped here).
struct VideoUnitHeader {
  static constexpr std::size_t fixed_size = 24;

  std::uint8_t header_len = 0;
  std::uint8_t codec = 0;          // 1 h264, 2 hevc, 3 av1
  std::uint8_t flags = 0;          // bits 0-5 passed on (keyframe, … as the host sets them)
  std::uint8_t layer = 0;          // passed on: the temporal layer
  std::uint32_t picture_size = 0;  // passed on: width u16 then height u16
  std::uint64_t host_time_us = 0;  // when the host captured the picture
  std::uint64_t timing = 0;        // passed on: the encode delay u32, then the input stamp u32

  // Errors, in the order checked: `Truncated` 1 for an empty unit; `Invalid`
  // "hdr_len" "shorter than the fixed header" for h < 24; `Truncated` h for a
  // unit shorter than its header; `Unknown` "codec" outside 1..3.
  static std::expected<VideoUnitHeader, WireError> parse(std::span<const std::uint8_t> unit);
};

// The host's sending status (control frame kind 8), body:
//   0 u16 track, 2 u8 version 1, 3 u8 flags (bit 0 smooth pacing), 4 i8 pacing,
//   5 i8 FEC share (%), 6 u32 sending rate, 10 u32 allowed rate (kbit/s),
//   14 u16 loss (1/100 %), 16 u16 round trip, 18 u8 adaptation kind,
//   19 u8 adaptation reason, 20 not read, 21 u8 t, 22 t bytes of UTF-8 text.
struct SendingStatus {
  static constexpr std::uint8_t frame_kind = 8;

  std::uint16_t track = 0;
  std::uint8_t flags = 0;  // bits 0-3; bit 0 is `smooth()`
  std::int8_t pacing = 0;
  std::int8_t fec_percent = 0;
  std::uint32_t send_kbps = 0;
  std::uint32_t allowed_kbps = 0;
  std::uint16_t loss_hundredths = 0;  // loss in hundredths of a percent
  std::uint16_t round_trip = 0;       // passed on
  std::uint8_t adaptation_kind = 0;   // passed on
  std::uint8_t adaptation_reason = 0; // passed on
  std::string text;                   // the host's words on its pacing; may be empty

  // Whether the host paces smoothly (else it sends in bursts).
  bool smooth() const { return (flags & 1) != 0; }

  // Errors, in the order checked: `Truncated` 2, 3; `UnsupportedVersion`;
  // `Truncated` 4, 5, 6, 10, 14, 16, 18, 19, 20, 21, 22, then 22 + t;
  // `Invalid` "status text" "not UTF-8".
  static std::expected<SendingStatus, WireError> parse(std::span<const std::uint8_t> body);
};

// The host's timing report (control frame kind 12), body of at least 42 bytes:
//   0 u16 track, 2 u8 version 1, 3 u8 flags (bit 0 passed on), 4 u16 frames,
//   6 nine u32 durations: the span the figures cover (the host writes it in
//   ms), then the average and the longest (µs) of the capture wait, the
//   encoding, the first send and the send span.
struct HostTiming {
  static constexpr std::uint8_t frame_kind = 12;

  std::uint16_t track = 0;
  std::uint8_t flags = 0;
  std::uint16_t frames = 0;
  std::array<std::uint32_t, 9> durations{};

  // What the statistics overlay shows: the host's capture, encode and send times.
  std::uint32_t capture_us() const { return durations[1]; }
  std::uint32_t encode_us() const { return durations[3]; }
  std::uint64_t send_us() const { return std::uint64_t{durations[5]} + durations[7]; }

  // Errors, in the order checked: `Truncated` 2, 3; `UnsupportedVersion`;
  // `Truncated` 4, 6, 10, 14, …, 42.
  static std::expected<HostTiming, WireError> parse(std::span<const std::uint8_t> body);
};

}  // namespace brindlet_msp
