#include "brindlet_media/clock.hpp"

#include <time.h>

#include <chrono>

namespace brindlet_media {
namespace {

struct Reading {
  std::int64_t sec;
  std::int64_t nsec;
};

Reading read_monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec)};
}

}  // namespace

std::uint64_t now_us() {
  const Reading now = read_monotonic();
  // Initialised once, after the first caller's own reading: that caller lands on 1.
  static const Reading origin = read_monotonic();
  const std::int64_t elapsed_ns = (now.sec - origin.sec) * 1'000'000'000 + (now.nsec - origin.nsec);
  if (elapsed_ns < 0) return 1;
  return static_cast<std::uint64_t>(elapsed_ns / 1'000) + 1;
}

WallReading wall_and_now_us() {
  WallReading best;
  std::uint64_t best_gap = UINT64_MAX;
  // Readings 20 µs apart are as close as these uses need; five tries find such
  // a pair unless the machine is starved throughout.
  for (int attempt = 0; attempt < 5 && best_gap > 20; ++attempt) {
    const std::uint64_t before = now_us();
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::uint64_t after = now_us();
    if (after - before < best_gap) {
      best_gap = after - before;
      best = {static_cast<std::uint64_t>(wall.count()), before + (after - before) / 2};
    }
  }
  return best;
}

}  // namespace brindlet_media
