// `SessionLimits`: one session's guards against a flooding peer (input events,
// subscriptions, key frame and range recoveries, session-wide pauses) and their
// counters. One record per session, behind the session's limits lock; every
// check here is made under that lock by its caller and takes the current
// monotonic instant as `now`, so the record itself needs no clock.
//
// A one-second window runs from its start until a whole second has passed; a
// window whose start lies after `now` counts as still running.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include "brindlet_msp_quic/door_config.hpp"

namespace brindlet_msp_quic::session {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

/// A granted key frame recovery.
struct Keyframe {
  bool operator==(const Keyframe&) const = default;
};

/// A granted range recovery: units `first` to `last`, both included.
struct Range {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool operator==(const Range&) const = default;
};

/// A recovery handed to the track that asked for it.
using Recovery = std::variant<Keyframe, Range>;

/// Spaces out key frame and range recoveries. A request that comes too soon is
/// held back (key frames) or merged into one pending range, and handed out by
/// `take_due` once its interval has passed.
struct RecoveryThrottle {
  std::optional<std::chrono::milliseconds> keyframe_interval;  ///< also the pause guard's interval
  std::optional<std::chrono::milliseconds> range_interval;
  std::optional<Instant> last_keyframe;
  std::optional<Instant> last_range;
  bool pending_keyframe = false;
  bool pending_range = false;
  std::uint32_t pending_first = 0;
  std::uint32_t pending_last = 0;
  std::uint64_t keyframes_suppressed = 0;
  std::uint64_t ranges_suppressed = 0;

  /// A key frame request at `now`: granted (true; the last grant becomes `now`
  /// and both pending recoveries are cleared) or held back as pending (false).
  bool request_keyframe(Instant now);
  /// A range request `first`..`last` (first <= last) at `now`: granted (true),
  /// dropped (while a key frame is pending or within the key frame interval),
  /// or merged into the pending range (within the range interval).
  bool request_range(Instant now, std::uint32_t first, std::uint32_t last);
  /// The held-back recovery that is due at `now`, if any: a pending key frame
  /// first (it also cancels a pending range), else a pending range. At most one
  /// per call; what it hands out is no longer pending and counts as granted now.
  std::optional<Recovery> take_due(Instant now);
};

/// The limits and counters of one session (see the file comment).
struct SessionLimits {
  /// From the door's limits; every window empty and every counter 0.
  explicit SessionLimits(const DoorLimits& limits);

  std::optional<std::uint32_t> input_limit;  ///< unset: no input budget at all
  std::uint32_t stream_allowance = 0;        ///< further events/s for records read from a stream
  std::optional<std::uint32_t> subscribe_limit;
  RecoveryThrottle recovery;

  std::optional<Instant> input_window;
  std::uint32_t input_count = 0;
  std::optional<Instant> stream_window;
  std::uint32_t stream_count = 0;
  std::optional<Instant> subscribe_window;
  std::uint32_t subscribe_count = 0;
  std::optional<Instant> resumed_at;

  std::uint64_t input_dropped = 0;
  std::uint64_t subscribes_dropped = 0;
  std::uint64_t pauses_ignored = 0;

  /// Whether an input record of `events` events may pass at `now`. Every event
  /// is counted against the input window (then, for a record read from a
  /// stream, against the stream allowance); one refused event refuses the whole
  /// record, while the events that fitted keep their budget used.
  bool admit_input(std::uint32_t events, bool from_stream, Instant now);
  /// Whether one `Subscribe` may pass at `now`; a refused one is counted.
  bool admit_subscribe(Instant now);
  /// Whether a session-wide pause at `now` counts: not within the key frame
  /// interval after the last session-wide resume (an ignored one is counted).
  bool admit_pause(Instant now);
  /// A session-wide resume at `now` (starts the pause guard).
  void note_resume(Instant now) { resumed_at = now; }
};

}  // namespace brindlet_msp_quic::session
