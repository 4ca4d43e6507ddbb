// The host's structured log: one line per event, written to standard error and
// to host.log in the host data folder.
//
// Line format: "<UTC time with microseconds>Z <LEVEL> <target>: <message>\n", the
// level right-aligned in five characters ("TRACE", "DEBUG", " INFO", " WARN",
// "ERROR"), no colours, thread names or source locations. The target is a short
// topic word ("host", "store", "encoders", …) or, for code that names none, its
// module path ("brindlet_app_host::panics").
//
// Code of the host logs through log::to(target) (an spdlog logger whose name is
// the target) or the helpers below; spdlog's default logger carries the target
// "brindlet_app_host".
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brindlet_app_host::log {

using Level = spdlog::level::level_enum;

/// The level BRINDLET_LOG asks for: `value` is the variable's bytes, or nothing
/// when it is unset. A decimal number 1 to 5 (a leading "+" allowed) is error,
/// warn, info, debug, trace; otherwise the names, ASCII case-insensitively.
/// Unset, not UTF-8 or unrecognised: info.
Level level_from_env(std::optional<std::string_view> value);

/// One formatted line, line feed included. `time` absent stands for a clock that
/// could not be read ("<unknown time>").
std::string format_line(std::optional<std::chrono::system_clock::time_point> time, Level level,
                        std::string_view target, std::string_view message);

/// host.log of one run: the file part of the log writer.
///
/// At most `limit` bytes of lines go to the file; the line that reaches or
/// crosses the limit is written whole and followed once by limit_line, after
/// which the file receives nothing more. Every line also goes to standard error.
/// Thread-safe; a write error is ignored and never reaches the caller.
class HostLog {
 public:
  static constexpr std::uint64_t default_limit = 16 * 1024 * 1024;
  static constexpr std::string_view limit_line =
      "host.log: the limit for one run is reached; nothing more is written\n";

  /// Takes ownership of `file_fd`; lines also go to `stderr_fd` (not owned; a
  /// negative value writes nowhere else).
  HostLog(int file_fd, std::uint64_t limit = default_limit, int stderr_fd = 2);
  ~HostLog();
  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;

  /// Rotates host.log to host.log.1 in `folder`, opens a fresh host.log (mode
  /// 0666 before the umask) and installs it as the process-wide log file unless
  /// one is installed already. Errors of opening are returned; nothing is then
  /// installed.
  static std::expected<void, std::error_code> open(const std::filesystem::path& folder,
                                                   std::uint64_t limit = default_limit);

  /// Writes one complete line to the file (within the limit) and to standard
  /// error. Always succeeds.
  void write_all(std::string_view line);

  /// Writes to the file only, within the limit; the limit line follows the
  /// crossing line. For write_line below and for tests.
  void write_file(std::string_view line);

  /// Bytes of lines handed to the file so far (the limit line not counted).
  std::uint64_t written() const;

  /// The descriptor of the file (for the fatal-signal path, which must not
  /// allocate).
  int file_fd() const { return fd_; }

 private:
  mutable std::mutex mutex_;
  int fd_;
  std::uint64_t limit_;
  int stderr_fd_;
  std::uint64_t written_ = 0;
  bool limit_written_ = false;
};

/// The installed host.log, or null before HostLog::open succeeded.
HostLog* installed_log();

/// Hands one formatted line to the installed host.log (when any) and to standard
/// error. Never fails.
void write_line(std::string_view line);

/// Sets the facade up as the process-wide default: every logger of this module
/// writes formatted lines through write_line, at most at `level`.
void install(Level level);

/// The logger whose events carry `target`.
std::shared_ptr<spdlog::logger> to(std::string_view target);

inline void error(std::string_view target, std::string_view message) {
  to(target)->error("{}", message);
}
inline void warn(std::string_view target, std::string_view message) {
  to(target)->warn("{}", message);
}
inline void info(std::string_view target, std::string_view message) {
  to(target)->info("{}", message);
}
inline void debug(std::string_view target, std::string_view message) {
  to(target)->debug("{}", message);
}

}  // namespace brindlet_app_host::log
