// Filing's inner steps, open to the component's tests.
#pragma once

#include "brindlet_reports/filing.hpp"

#include <chrono>
#include <functional>

namespace brindlet_reports::detail {

/// `report::file` with a call made after the queue file and "recent" were
/// written and before the switch is looked at again.
std::expected<std::filesystem::path, FileError> file(const std::filesystem::path& folder, const Report& report,
                                                     const std::function<void()>& after_writing);

/// Whole seconds since 1970 of `now`; 0 for a time before 1970.
std::uint64_t wall_seconds(std::chrono::system_clock::time_point now);

}  // namespace brindlet_reports::detail
