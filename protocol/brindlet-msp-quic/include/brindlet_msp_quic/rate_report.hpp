// What a video track's rate controller is told on each session tick, and what
// it answers. The session loop builds the report from what the track sent and
// what the client reported; the answer steers the track's encoder, parity and
// pacing, and both reach the program as session events.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace brindlet_msp_quic::session {

/// One tick's measurements of one video track.
struct RateReport {
  std::optional<double> rtt_ms;             ///< round-trip time
  std::optional<double> received_kbps;      ///< what the client reports having received
  std::optional<double> sending_kbps;       ///< what the host sent since the last tick
  std::optional<double> peer_delay_ms;      ///< the client's reported delay
  std::chrono::steady_clock::time_point now{};
  std::chrono::microseconds queue_delay{};  ///< longest wait of a batch in the pacer queue
  std::uint64_t packets_sent = 0;           ///< since the last tick
  std::uint64_t feedback_total = 0;        ///< packets the client accounted for
  std::uint32_t feedback_count = 0;        ///< packets lost among them
  std::uint32_t unrepaired = 0;            ///< units the client gave up
  bool operator==(const RateReport&) const = default;
};

/// A rate controller's answer.
struct RateDecision {
  double gain = 0.0;
  std::uint32_t bitrate_kbps = 0;
  std::uint8_t fec_percent = 0;
  bool smooth = false;  ///< false: frames go out in bursts
  std::uint8_t flag2 = 0;
  std::uint8_t flag3 = 0;
  bool operator==(const RateDecision&) const = default;
};

}  // namespace brindlet_msp_quic::session
