#pragma once
// Time and logging vocabulary shared by the rate-control modules.
//
// Nothing in this library reads a clock or owns a thread: every operation that
// depends on time takes the caller's "now", so tests drive it with made-up
// instants and the host drives it with the real clocks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace brindlet_netctl {

/// A monotonic instant (the host passes std::chrono::steady_clock::now()).
using Instant = std::chrono::steady_clock::time_point;
/// A span of monotonic time.
using Duration = std::chrono::steady_clock::duration;
/// Wall-clock time in whole seconds since the Unix epoch.
using WallSeconds = std::int64_t;

/// Seconds in `d` as a floating-point number.
inline double seconds_of(Duration d) { return std::chrono::duration<double>(d).count(); }

/// Severity of a line this library hands to the host log.
enum class LogLevel : std::uint8_t { info, warn };

/// Where a module sends its log lines. An empty function means the default sink
/// (the process-wide spdlog logger).
using LogFn = std::function<void(LogLevel, const std::string&)>;

/// Sends one line to `log`, or to the default sink when `log` is empty.
void emit_log(const LogFn& log, LogLevel level, const std::string& line);

}  // namespace brindlet_netctl
