// How long the start took, from the start breadcrumbs, once the host serves:
// the "serving {} ms after the start: {…}" line and, for a start of 5 s or
// more, the `slow_start` problem report naming the slowest step.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <brindlet_reports/folder.hpp>

namespace brindlet_app_host::run {

/// The start's figures.
struct StartTiming {
  std::uint64_t total_ms = 0;
  /// Milliseconds per step word (a word noted twice sums), in byte order.
  std::map<std::string, std::uint64_t> steps;
};

/// The figures of the noted steps (each a word and the milliseconds since the
/// mark before); `ready_ms` (the time since the last mark) is added as "ready".
StartTiming start_timing(const std::vector<std::pair<std::string, std::uint64_t>>& noted, std::uint64_t ready_ms);

/// "serving {total} ms after the start: {"a": 1, "b": 2}".
std::string serving_line(const StartTiming& timing);

/// The `slow_start` report when the start took 5000 ms or more: reason
/// "over_5s", step the slowest step (on a tie the later word), durations
/// start_to_ready_ms and the steps (their words cleaned); none for a quicker start.
std::optional<brindlet_reports::ReportDraft> slow_start_report(const StartTiming& timing);

}  // namespace brindlet_app_host::run
