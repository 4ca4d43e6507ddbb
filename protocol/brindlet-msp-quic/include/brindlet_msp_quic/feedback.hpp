// The client's receiver reports about a video track (`FeedbackReport`, unit
// kind 32, 48 bytes) and the slot of the track that keeps them for the
// session's rate tick: the latest report as received, when it came, the
// client's delays in milliseconds, and running sums the tick takes and resets.
//
// Layout of a report (little-endian):
//   0 u16 track   2 u8 kind 32   3 u8 flags (bit 0, bit 1)   4 u16 interval_ms (not 0)
//   6 u16 a   8 u32 received bytes   12 u32 b   16 u32 feedback total   20 u32 c
//   24 u32 feedback count   28 u32 d   32 u32 round-trip time (µs)   36 u32 peer delay (µs)
//   40 u16 e   42 u16 f   44 u32 g
// The fields named by a letter are kept as they came.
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
  std::uint16_t a = 0;
  std::uint32_t received_bytes = 0;
  std::uint32_t b = 0;
  std::uint32_t feedback_total = 0;
  std::uint32_t c = 0;
  std::uint32_t feedback_count = 0;
  std::uint32_t d = 0;
  std::uint32_t rtt_us = 0;
  std::uint32_t peer_delay_us = 0;
  std::uint16_t e = 0;
  std::uint16_t f = 0;
  std::uint32_t g = 0;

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

  // Sums since the rate tick last took them.
  std::uint64_t received_bytes = 0;
  std::uint64_t feedback_total = 0;
  std::uint32_t feedback_count = 0;
  std::uint32_t interval_ms = 0;
  /// Reports with the second flag set; the tick does not reset it.
  std::uint64_t second_flag_reports = 0;

  /// Takes in `report`, arrived at `now`; `carrier`: the session runs on the
  /// TCP carrier.
  void add(const FeedbackReport& report, std::chrono::steady_clock::time_point now, bool carrier);
};

}  // namespace brindlet_msp_quic::session
