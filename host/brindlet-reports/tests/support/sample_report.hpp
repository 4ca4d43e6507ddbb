// Reports for the tests: a small valid one, and ways to grow one to an exact
// JSON size.
#pragma once

#include "brindlet_reports/report.hpp"

#include <cstddef>

namespace brindlet_reports::testing {

/// A valid "join_failed" report with every optional part empty or absent.
Report minimal_report();

/// `report` with a stack of 32 modules (64-character names, 48-digit ids) and
/// 64 frames of the widest offsets: about 6.5 KB of JSON, still valid.
Report with_big_stack(Report report);

/// Grows the JSON of `report` to exactly `bytes` through the encoder's attempts
/// (added and widened within the check's limits), then, for an "asked" report,
/// through its note. Fails the calling test when the size cannot be reached.
void grow_to(Report& report, std::size_t bytes);

}  // namespace brindlet_reports::testing
