/*
 * Passes a line to the caller's log function if one is set, and otherwise to spdlog.
 */
#include "brindlet_netctl/clock.hpp"

#include <spdlog/spdlog.h>

namespace brindlet_netctl {

void emit_log(const LogFn& log, LogLevel level, const std::string& line) {
  if (log) {
    log(level, line);
    return;
  }
  if (level == LogLevel::warn) {
    spdlog::warn("{}", line);
  } else {
    spdlog::info("{}", line);
  }
}

}  // namespace brindlet_netctl
