// What a session keeps of each of its open video tracks and shares with the
// media threads that feed it: the configuration last sent for it, the picture
// parameters the sink packetises with, the rate decision the sink and pacer
// follow, the counters they keep, the viewer's latest feedback, a paused mark,
// the highest temporal layer the client asked for, and the track's rate
// controller. The session's control reader, `ControlSender`, the media sink,
// the pacer and the rate tick all reach one track through this record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "brindlet_msp/track_config.hpp"
#include "brindlet_msp_quic/sink_stats.hpp"
#include "brindlet_netctl/controller.hpp"

namespace brindlet_msp_quic::sink {
class UnitChannel;
}

namespace brindlet_msp_quic::session {

/// One pacing decision: what the rate controller chose for a video track.
struct Decision {
  /// The pacer's smooth-mode rate is the bitrate (with parity) times the gain.
  double gain = 3.0;
  std::uint32_t bitrate_kbps = 0;
  std::uint8_t fec_percent = 0;
  /// Bit 0 `smooth` (clear: burst sending); bits 1 and 2 the controller's
  /// second and third decision flags (a running trial, congestion).
  std::uint8_t flags = 0;

  bool smooth() const { return (flags & 1u) != 0; }
  bool operator==(const Decision&) const = default;
};

/// The current rate decision of one video track, written by the rate tick and
/// the session link and read lock-free from other threads: the sequence
/// counter is odd while a write is under way, so a reader retries until it
/// reads an even counter that did not change across its read. Starts at
/// sequence 2, gain 3.0, bitrate 0, FEC 0, flags 0.
class DecisionCell {
 public:
  /// One writer at a time. Keeps gain and flags.
  void store(std::uint32_t bitrate_kbps, std::uint8_t fec_percent);
  /// A consistent (bitrate_kbps, fec_percent) pair.
  std::pair<std::uint32_t, std::uint8_t> load() const;
  /// Publishes a whole decision. One writer at a time.
  void publish(const Decision& decision);
  /// A consistent copy of the whole decision.
  Decision read() const;
  /// Even between writes; grows by 2 with every write.
  std::uint64_t sequence() const { return seq_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> seq_{2};
  std::atomic<std::uint64_t> gain_bits_{0x4008000000000000ull};  // 3.0
  std::atomic<std::uint32_t> bitrate_kbps_{0};
  std::atomic<std::uint8_t> fec_percent_{0};
  std::atomic<std::uint8_t> flags_{0};
};

/// The picture parameters the sink packetises with, as the session link last
/// published them. Width 0: not configured yet (the sink drops every piece).
struct PictureConfig {
  struct Region {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Region&) const = default;
  };
  double fps = 60.0;
  std::optional<Region> region;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool hdr = false;
  /// 1 H.264, 2 HEVC, 3 AV1.
  std::uint8_t codec = 2;
  bool operator==(const PictureConfig&) const = default;
};

/// The viewer's feedback on one video track since the last rate tick, filled
/// by the session's datagram reader and taken by the rate tick (both under the
/// track's mutex).
struct FeedbackSlot {
  /// When the latest feedback report arrived, if one has.
  std::optional<std::chrono::steady_clock::time_point> latest_at;
  /// The client's round-trip time in ms (kept only on a carrier link).
  std::optional<double> client_rtt_ms;
  /// The peer's delay in ms, taken by the next tick.
  std::optional<double> peer_delay_ms;
  std::uint64_t received_bytes = 0;
  std::uint64_t feedback_total = 0;
  std::uint32_t feedback_count = 0;
  std::uint64_t interval_ms = 0;
  /// Totals used when no fresh report came (0 while nothing fills them).
  std::uint64_t other_total = 0;
  std::uint32_t other_count_a = 0;
  std::uint32_t other_count_b = 0;
};

/// The shared state of one open video track (see the file comment).
struct VideoTrackState {
  VideoTrackState(std::string track_name, std::uint16_t track_number)
      : name(std::move(track_name)), number(track_number) {}

  const std::string name;
  const std::uint16_t number;
  /// Guards `config`, `picture`, `feedback` and `controller`.
  std::mutex mutex;
  /// The `TrackConfig` last sent for the track, once it has been configured.
  std::optional<brindlet_msp::TrackConfig> config;
  /// The published picture parameters, and their version: the writer adds 1
  /// after every change (after unlocking), so the sink compares versions
  /// without the lock and copies under it only when they differ.
  PictureConfig picture;
  std::atomic<std::uint64_t> picture_version{0};
  FeedbackSlot feedback;
  /// Made when the track opens; absent before.
  std::unique_ptr<brindlet_netctl::RateControl> controller;

  DecisionCell decision;
  sink::SinkStats stats;
  /// 1e9 / fps in ns (integer division), read by the pacer per wait.
  std::atomic<std::uint64_t> frame_interval_ns{16'666'667};
  /// While set, the sink drops the track's pictures.
  std::atomic<bool> paused{false};
  /// Pictures whose temporal layer is not below this are dropped; 255 until the
  /// client asks for fewer layers.
  std::atomic<std::uint8_t> max_temporal_layer{255};
  /// Set when the pipeline marks a keyframe; taken by the next frame start.
  std::atomic<bool> keyframe_mark{false};
  /// The share of the connection's send rate (B/s) added when the track
  /// opened; taken away again when it reopens or its sink goes.
  std::atomic<std::uint64_t> rate_share{0};
  /// In stream mode, where the sink hands whole frames; absent otherwise.
  std::shared_ptr<sink::UnitChannel> stream_sender;
};

}  // namespace brindlet_msp_quic::session
