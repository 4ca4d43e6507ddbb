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

}  // namespace brindlet_media
