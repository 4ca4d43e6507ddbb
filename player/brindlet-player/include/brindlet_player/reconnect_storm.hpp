// `ReconnectStorm`: counts the net thread's reconnects in a sliding window and
// files one problem report when too many fall into it, even though each
// reconnect succeeded. One per stream run, on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "brindlet_player/problem_report.hpp"

namespace brindlet_player {

class ReconnectStorm {
 public:
  using Clock = std::chrono::steady_clock;
  /// How far back a reconnect still counts.
  static constexpr std::chrono::seconds window{600};
  /// Reconnects inside the window that make a storm.
  static constexpr std::size_t threshold = 5;

  /// Notes one reconnect at `now` (a monotonic instant). Entries 600 s old or
  /// older are dropped first (an entry later than `now` counts as age 0);
  /// when the window then holds `threshold` or more, it is emptied and their
  /// number returned: a storm. Otherwise nothing.
  std::optional<std::uint32_t> note(Clock::time_point now);

  /// Files the storm report through `filer`: kind "reconnect_storm", reason
  /// "player_link", `count`, and `join_to_first_frame_ms` from
  /// `first_clock_ms` when there is one. What becomes of it is not looked at.
  static void file_report(std::uint32_t count, std::optional<std::uint64_t> first_clock_ms, ReportFiler& filer);

  /// The reconnects inside the window, oldest first.
  const std::deque<Clock::time_point>& recent() const { return recent_; }

 private:
  std::deque<Clock::time_point> recent_;
};

}  // namespace brindlet_player
