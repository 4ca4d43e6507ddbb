// `AudioShared`: what the sound playout shares with the run, on its own so
// that the run's shared record can hold it without the playout's other types.
#pragma once

#include <atomic>
#include <cstdint>

namespace brindlet_player::audio {

/// What the playout shares with the run. Counters only grow; gauges are
/// overwritten on every render call; `muted` is written by the run (`--mute`)
/// and read on every call. Frame counts are at 48 kHz.
struct AudioShared {
  std::atomic<std::uint64_t> underruns{0};
  /// Of the underruns, those of the device's own: a callback later than its
  /// buffer lasts, which the machine's scheduling decides, not the queue.
  std::atomic<std::uint64_t> late_calls{0};
  std::atomic<std::uint64_t> trimmed_frames{0};
  std::atomic<std::uint64_t> concealed{0};
  std::atomic<std::uint64_t> decoded{0};
  std::atomic<std::uint64_t> played_frames{0};
  std::atomic<std::int64_t> queue_ms{0};
  std::atomic<std::int64_t> target_ms{20};
  std::atomic<std::int64_t> jitter_ms{0};
  std::atomic<std::int64_t> speed_ppm{0};
  std::atomic<bool> muted{false};
  /// Evidence the tap could not take because its ring was full: log entries,
  /// and whole device buffers.
  std::atomic<std::uint64_t> log_skipped{0};
  std::atomic<std::uint64_t> tap_skipped{0};
};

}  // namespace brindlet_player::audio
