#pragma once
// What the media driver needs of one viewer session besides the track table: the
// control messages it sends to the viewer, the close of the session, the state of
// the session's picture track and the session's statistics. The session at the
// doors implements `SessionPeer`; tests use a recording double.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brindlet_netctl/adaptation.hpp"

namespace brindlet_media_host {

/// The viewer is told that one of its tracks closed, with the reason word.
struct TrackClosed {
  std::string track;
  std::uint16_t id = 0;
  std::string reason;
  bool operator==(const TrackClosed&) const = default;
};

/// The viewer is told that a track it asked for cannot be served.
struct TrackRefused {
  std::string track;
  std::uint16_t status = 0;
  std::string error;    ///< snake_case code, e.g. "no_such_track"
  std::string message;  ///< a sentence for people
  bool operator==(const TrackRefused&) const = default;
};

/// The viewer is told that a track now plays from the past, starting at `from_us`.
struct NoticeBehind {
  std::string track;
  std::uint16_t id = 0;
  std::uint64_t from_us = 0;
  bool operator==(const NoticeBehind&) const = default;
};

/// One control message to the viewer.
using ControlMessage = std::variant<TrackClosed, TrackRefused, NoticeBehind>;

/// The state of the session's open picture track (all zero without one).
struct VideoTrackState {
  std::uint32_t encoder_kbps = 0;  ///< what the session's rate controller asks of the picture
  std::uint8_t fec = 0;            ///< FEC percentage of the picture's packets
  bool smooth = false;             ///< packets paced evenly rather than in bursts
  bool trial = false;              ///< the rate controller is trying a higher rate
  bool congested = false;          ///< the rate controller reports congestion on the path
};

/// The session's rate-control state, when it has one.
struct RateState {
  double loss = 0;
  std::optional<double> own_rtt_ms;  ///< the controller's own round-trip estimate, when it keeps one
  bool smooth = false;
  std::uint32_t state_value = 0;     ///< passed through to the status line
  std::uint8_t state_byte = 0;
  std::vector<brindlet_netctl::Adaptation> adaptations;
};

/// The session's statistics, read once per tick.
struct SessionSnapshot {
  std::uint64_t bytes_sent = 0;   ///< monotonic total
  std::uint64_t frames_sent = 0;  ///< monotonic total
  double rtt_seconds = 0;         ///< infinity when unknown
  std::uint64_t dropped_parts = 0;
  std::optional<std::uint32_t> client_lost_pkts;    ///< absent together with the next
  std::optional<std::uint32_t> client_lost_frames;
  std::map<std::string, std::uint64_t> client_behind;  ///< per track name
  std::uint64_t extra_counters[3] = {0, 0, 0};       ///< copied into the status line
  double extra_figure = 0;
  std::optional<RateState> rate;
};

/// Why a control message did not go out.
struct SendFailure {
  std::string text;
};

/// The viewer session as its media driver uses it. Every call comes from the
/// driver's task (one thread at a time); none may block.
class SessionPeer {
 public:
  virtual ~SessionPeer() = default;
  /// Queues one control message to the viewer; a failure means the session is
  /// going away.
  virtual std::expected<void, SendFailure> send(const ControlMessage& message) = 0;
  /// Sends the close frame with `code` and ends the session's transport.
  virtual void close(std::uint8_t code) = 0;
  /// Sends the viewer the configuration of the picture track `track` again.
  virtual void resend_video_config(const std::string& track) = 0;
  /// The state of the open picture track.
  virtual VideoTrackState video_track() const = 0;
  /// The statistics now.
  virtual SessionSnapshot snapshot() const = 0;
};

}  // namespace brindlet_media_host
