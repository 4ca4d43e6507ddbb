#include "brindlet_media/clock.hpp"

#include <time.h>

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

}  // namespace brindlet_media
