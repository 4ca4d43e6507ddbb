// What a session keeps of each of its open video tracks and shares with the
// media threads that feed it: the configuration last sent for it, the rate
// decision the sink and pacer follow, a paused mark and the highest temporal
// layer the client asked for. The media sink adds its own parts later; the
// session's control reader and `ControlSender` use only these.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "brindlet_msp/track_config.hpp"
#include "brindlet_msp_quic/feedback.hpp"

namespace brindlet_msp_quic::session {

/// The current rate decision of one video track, written by the rate tick and
/// read lock-free from other threads: the sequence counter is odd while a
/// write is under way, so a reader retries until it reads an even counter that
/// did not change across its read.
class DecisionCell {
 public:
  /// One writer at a time.
  void store(std::uint32_t bitrate_kbps, std::uint8_t fec_percent);
  /// A consistent (bitrate_kbps, fec_percent) pair.
  std::pair<std::uint32_t, std::uint8_t> load() const;

 private:
  std::atomic<std::uint32_t> seq_{0};
  std::atomic<std::uint32_t> bitrate_kbps_{0};
  std::atomic<std::uint8_t> fec_percent_{0};
};

/// The shared state of one open video track (see the file comment).
struct VideoTrackState {
  VideoTrackState(std::string track_name, std::uint16_t track_number)
      : name(std::move(track_name)), number(track_number) {}

  const std::string name;
  const std::uint16_t number;
  /// Guards `config` and `feedback`.
  std::mutex mutex;
  /// The `TrackConfig` last sent for the track, once it has been configured.
  std::optional<brindlet_msp::TrackConfig> config;
  /// The client's reports about this track.
  FeedbackSlot feedback;
  DecisionCell decision;
  /// While set, the sink drops the track's pictures.
  std::atomic<bool> paused{false};
  /// Pictures whose temporal layer is not below this are dropped; 255 until the
  /// client asks for fewer layers.
  std::atomic<std::uint8_t> max_temporal_layer{255};
};

}  // namespace brindlet_msp_quic::session
