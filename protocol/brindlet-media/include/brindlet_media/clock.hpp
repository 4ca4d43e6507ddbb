#pragma once
// The media clock: one time base for every capture time, stage heartbeat,
// runner transition, ring entry and record time stamp of the media pipelines.

#include <cstdint>

namespace brindlet_media {

/// Microseconds since a process-wide origin on CLOCK_MONOTONIC (which does not
/// advance while the computer sleeps), plus 1. The origin is read lazily at the
/// first call, after that call's own reading, so the first call answers exactly 1
/// and no call ever answers 0: callers may use 0 as "no time yet". Thread-safe,
/// never blocks beyond the one-time origin initialisation.
std::uint64_t now_us();

/// One moment on two clocks: microseconds since the Unix epoch and `now_us`.
struct WallReading {
  std::uint64_t wall_us = 0;
  std::uint64_t media_us = 0;
};

/// The wall clock read between two `now_us` readings, whose midpoint it is
/// paired with; of a few tries, the one with the readings closest together.
/// A thread preempted between two plain readings would otherwise put one
/// clock a whole time slice (milliseconds) off the other.
WallReading wall_and_now_us();

}  // namespace brindlet_media
