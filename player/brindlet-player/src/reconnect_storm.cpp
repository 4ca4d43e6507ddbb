/*
 * Counts reconnects within a sliding time window; note returns the count when it reaches the
 * threshold, and file_report files such a count.
 */
#include "brindlet_player/reconnect_storm.hpp"

#include <algorithm>

namespace brindlet_player {

std::optional<std::uint32_t> ReconnectStorm::note(Clock::time_point now) {
  std::erase_if(recent_, [&](Clock::time_point at) {
    // A time later than now counts as age zero and stays in the list.
    const auto age = std::max(now - at, Clock::duration::zero());
    return age >= window;
  });
  recent_.push_back(now);
  if (recent_.size() < threshold) return std::nullopt;
  const auto count = static_cast<std::uint32_t>(recent_.size());
  // Starting afresh means the next count needs a full threshold of new reconnects.
  recent_.clear();
  return count;
}

void ReconnectStorm::file_report(std::uint32_t count, std::optional<std::uint64_t> first_clock_ms,
                                 ReportFiler& filer) {
  Report report;
  report.kind = "reconnect_storm";
  report.reason = "player_link";
  report.count = count;
  report.join_to_first_frame_ms = first_clock_ms;
  filer.file(report);
}

}  // namespace brindlet_player
