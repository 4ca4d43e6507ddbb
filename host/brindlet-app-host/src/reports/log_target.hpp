/*
 * Holds the log target that the report code logs under.
 */
#pragma once

#include <string_view>

namespace brindlet_app_host::reports {

inline constexpr std::string_view log_target = "reports";

}  // namespace brindlet_app_host::reports
