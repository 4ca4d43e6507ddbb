/*
 * Adds up how long the steps of a start took, and turns the sums into a log line and, for a slow
 * start, a report draft.
 */
#include "brindlet_app_host/run/start_timing.hpp"

#include "brindlet_app_host/services.hpp"

#include <fmt/format.h>

namespace brindlet_app_host::run {

// A word noted twice is summed: doors 40, doors 60 and a ready time of 10 give doors 100, ready 10
// and a total of 110.
StartTiming start_timing(const std::vector<std::pair<std::string, std::uint64_t>>& noted, std::uint64_t ready_ms) {
  StartTiming out;
  for (const auto& [word, ms] : noted) {
    out.steps[word] += ms;
    out.total_ms += ms;
  }
  out.steps["ready"] += ready_ms;
  out.total_ms += ready_ms;
  return out;
}

std::string serving_line(const StartTiming& timing) {
  std::string map = "{";
  bool first = true;
  for (const auto& [word, ms] : timing.steps) {
    if (!first) map += ", ";
    first = false;
    map += fmt::format("\"{}\": {}", word, ms);
  }
  map += "}";
  return fmt::format("serving {} ms after the start: {}", timing.total_ms, map);
}

std::optional<brindlet_reports::ReportDraft> slow_start_report(const StartTiming& timing) {
  // The limit itself counts as slow: 4999 ms makes no report, 5000 ms does.
  if (timing.total_ms < 5000) return std::nullopt;
  const std::pair<const std::string, std::uint64_t>* slowest = nullptr;
  // Byte order: a later word with as many milliseconds wins the tie.
  for (const auto& entry : timing.steps) {
    if (slowest == nullptr || entry.second >= slowest->second) slowest = &entry;
  }
  brindlet_reports::ReportDraft draft;
  draft.kind = "slow_start";
  draft.reason = "over_5s";
  draft.step = reports::clean_word(slowest ? slowest->first : std::string("ready"));
  draft.durations.start_to_ready_ms = timing.total_ms;
  // Added rather than assigned, since two words may become the same one once cleaned; no time is
  // lost then.
  for (const auto& [word, ms] : timing.steps) draft.durations.steps[reports::clean_word(word)] += ms;
  return draft;
}

}  // namespace brindlet_app_host::run
