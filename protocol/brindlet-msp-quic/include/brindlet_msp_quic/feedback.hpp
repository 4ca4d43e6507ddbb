// The client's receiver reports about a video track (`FeedbackReport`, unit
// kind 32, 48 bytes) and the slot of the track that keeps them for the
// session's rate tick: the latest report as received, when it came, the
// client's delays in milliseconds, and running sums the tick takes and resets.
//
// Layout of a report (little-endian), as the Player writes it:
//   0 u16 track   2 u8 kind 32   3 u8 flags (bit 0 pictures dropped, bit 1)
//   4 u16 interval_ms (not 0)   6 u16 mean decode time (100 µs)
//   8 u32 bytes received   12 u32 packets received   16 u32 packets lost
//   20 u32 units completed   24 u32 units abandoned (parity could not repair them)
//   28 u32 keyframes completed   32 u32 round-trip time (µs)   36 u32 peer delay (the
//   arrival jitter, µs)   40 u16 mean present time (100 µs)   42 u16 pictures dropped
//   44 u32 the newest delivered unit
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace brindlet_msp_quic::session {

struct FeedbackReport {
  static constexpr std::size_t size = 48;
  static constexpr std::uint8_t kind = 32;

  std::uint16_t track = 0;
  std::uint8_t flags = 0;
  std::uint16_t interval_ms = 0;
  std::uint16_t decode_100us = 0;
  std::uint32_t received_bytes = 0;
  std::uint32_t packets_received = 0;
  std::uint32_t packets_lost = 0;
  std::uint32_t units_completed = 0;
  std::uint32_t units_abandoned = 0;
  std::uint32_t keyframes = 0;
  std::uint32_t rtt_us = 0;
  std::uint32_t peer_delay_us = 0;
  std::uint16_t present_100us = 0;
  std::uint16_t dropped_pictures = 0;
  std::uint32_t newest_unit = 0;

  bool first_flag() const { return (flags & 0x01) != 0; }
  bool second_flag() const { return (flags & 0x02) != 0; }

  /// Reads a report: nothing when `in` is shorter than 48 bytes, its kind is
  /// not 32 or its `interval_ms` is 0. Bytes past 48 are ignored.
  static std::optional<FeedbackReport> read(std::span<const std::uint8_t> in);

  bool operator==(const FeedbackReport&) const = default;
};

/// What a video track keeps of its reports. Guarded by the track's own lock.
struct FeedbackSlot {
  std::optional<FeedbackReport> latest;
  std::optional<std::chrono::steady_clock::time_point> arrived;
  /// The client's round-trip time; kept only on a TCP carrier, and only when
  /// the report's was not 0 (on QUIC the connection measures its own).
  std::optional<double> client_rtt_ms;
  std::optional<double> peer_delay_ms;

  // Sums since the rate tick last took them. The feedback total is the
  // packets the client accounted for (received and lost), the feedback count
  // the packets lost among them; unrepaired counts the units given up.
  std::uint64_t received_bytes = 0;
  std::uint64_t feedback_total = 0;
  std::uint32_t feedback_count = 0;
  std::uint32_t unrepaired = 0;
  std::uint32_t interval_ms = 0;
  /// Reports with the second flag set; the tick does not reset it.
  std::uint64_t second_flag_reports = 0;

  /// Takes in `report`, arrived at `now`; `carrier`: the session runs on the
  /// TCP carrier.
  void add(const FeedbackReport& report, std::chrono::steady_clock::time_point now, bool carrier);
};

}  // namespace brindlet_msp_quic::session
