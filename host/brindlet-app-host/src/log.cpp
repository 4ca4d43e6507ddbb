/*
 * Writes the host's log lines to a size-limited file and to stderr. Loggers handed out by `to`
 * share one spdlog sink, which formats each message and passes it to write_line. That goes to the
 * installed HostLog, or to stderr alone as long as HostLog::open has not succeeded. The registry's
 * mutex guards the level and the loggers, while the writing has separate locks for the file and
 * stderr.
 */
#include "brindlet_app_host/log.hpp"

#include "brindlet_app_host/files.hpp"

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace brindlet_app_host::log {

namespace fs = std::filesystem;

namespace {

// Writes all of `bytes`, resuming after interrupted or partial writes; any
// other error ends the attempt quietly.
void write_fully(int fd, std::string_view bytes) {
  // A negative descriptor stands for no target.
  if (fd < 0) return;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Nothing was taken and no error given; going on could loop forever.
    if (n == 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Shared by everything here that writes to stderr, so that lines from different threads do not
// mix.
std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<HostLog*> g_log{nullptr};

// Padded to five characters so that the targets line up. Levels not listed, such as critical, read
// as ERROR.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    default: return "ERROR";
  }
}

// The null mutex leaves the sink without a lock of its own: formatting touches no shared state,
// and the writing below it does its own locking.
class HostSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    std::string_view text(msg.payload.data(), msg.payload.size());
    write_line(format_line(msg.time, msg.level, target, text));
  }
  // Lines go straight to write(), so nothing is buffered here.
  void flush_() override {}
};

struct Registry {
  std::mutex mutex;
  Level level = Level::info;
  std::shared_ptr<HostSink> sink = std::make_shared<HostSink>();
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives to the end: logging may happen during exit
  return *r;
}

// Reads the registry's level, so the caller must hold its mutex.
std::shared_ptr<spdlog::logger> make_logger(Registry& r, std::string name) {
  auto logger = std::make_shared<spdlog::logger>(std::move(name), r.sink);
  logger->set_level(r.level);
  logger->flush_on(Level::off);
  return logger;
}

}  // namespace

// Takes a number from 1 to 5 or a level's name in any case; anything else gives info. "+4" and
// "debug" both mean debug, while "0", "7" and "warn " fall back to info.
Level level_from_env(std::optional<std::string_view> value) {
  if (!value || !files::is_valid_utf8(*value)) return Level::info;
  std::string_view v = *value;
  std::string_view digits = v;
  // from_chars does not accept a leading plus sign.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  unsigned long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The number must use up the whole text, so "3x" is not read as 3.
  if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
    switch (n) {
      case 1: return Level::err;
      case 2: return Level::warn;
      case 3: return Level::info;
      case 4: return Level::debug;
      case 5: return Level::trace;
      default: break;
    }
  }
  auto is = [&](std::string_view word) {
    if (v.size() != word.size()) return false;
    for (std::size_t i = 0; i < v.size(); ++i) {
      char c = v[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  if (is("error")) return Level::err;
  if (is("warn")) return Level::warn;
  if (is("info")) return Level::info;
  if (is("debug")) return Level::debug;
  if (is("trace")) return Level::trace;
  return Level::info;
}

std::string format_line(std::optional<std::chrono::system_clock::time_point> time, Level level,
                        std::string_view target, std::string_view message) {
  std::string line;
  line.reserve(40 + target.size() + message.size());
  std::tm tm{};
  if (time) {
    auto since = time->time_since_epoch();
    // Rounded down to whole seconds, so the remainder is the microsecond part: 1.000250 s after
    // the epoch gives "1970-01-01T00:00:01.000250Z".
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    // Times before 1970 or after the year 9999 are written as unknown, which keeps the year at
    // four digits.
    if (t >= 0 && ::gmtime_r(&t, &tm) != nullptr && tm.tm_year + 1900 <= 9999) {
      line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    }
  }
  if (line.empty()) line = "<unknown time>";
  line += ' ';
  line += level_text(level);
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  line += '\n';
  return line;
}

// Takes over `file_fd`, which the destructor closes; `stderr_fd` stays the caller's.
HostLog::HostLog(int file_fd, std::uint64_t limit, int stderr_fd)
    : fd_(file_fd), limit_(limit), stderr_fd_(stderr_fd) {}

HostLog::~HostLog() {
  if (fd_ >= 0) ::close(fd_);
}

// The previous run's log is kept as host.log.1, replacing the one before it. A failed rename, as
// on the first run, does not stop the new log.
std::expected<void, std::error_code> HostLog::open(const fs::path& folder, std::uint64_t limit) {
  const fs::path current = folder / "host.log";
  (void)::rename(current.c_str(), (folder / "host.log.1").c_str());
  int fd = ::open(current.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  auto* log = new HostLog(fd, limit);
  // Only the first log is installed; a later one is deleted, which closes its file.
  HostLog* expected = nullptr;
  // Installed for the rest of the process and never freed: any thread may log
  // until the very end.
  if (!g_log.compare_exchange_strong(expected, log)) delete log;
  return {};
}

void HostLog::write_file(std::string_view line) {
  std::lock_guard lock(mutex_);
  // The line that reaches the limit is still written whole: with a limit of 100 and 90 written, a
  // line of 20 goes out, the limit notice follows once, and the file takes no more.
  if (written_ >= limit_) return;
  written_ += line.size();
  write_fully(fd_, line);
  if (written_ >= limit_ && !limit_written_) {
    limit_written_ = true;
    write_fully(fd_, limit_line);
  }
}

// The file's lock is released before the one for stderr is taken, so the two are never held
// together. Stderr goes on receiving lines after the file is full.
void HostLog::write_all(std::string_view line) {
  write_file(line);
  std::lock_guard lock(stderr_mutex());
  write_fully(stderr_fd_, line);
}

std::uint64_t HostLog::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

HostLog* installed_log() { return g_log.load(); }

void write_line(std::string_view line) {
  if (HostLog* log = g_log.load()) {
    log->write_all(line);
    return;
  }
  std::lock_guard lock(stderr_mutex());
  write_fully(2, line);
}

// Sets the level for the loggers that exist and, through the registry, for those made later, so it
// may run before or after `to`.
void install(Level level) {
  Registry& r = registry();
  std::shared_ptr<spdlog::logger> fallback;
  {
    std::lock_guard lock(r.mutex);
    r.level = level;
    for (auto& [name, logger] : r.loggers) logger->set_level(level);
    auto it = r.loggers.find("brindlet_app_host");
    if (it == r.loggers.end()) {
      it = r.loggers.emplace("brindlet_app_host", make_logger(r, "brindlet_app_host")).first;
    }
    fallback = it->second;
  }
  // Done after our lock is released, so that spdlog's own lock is not taken under it.
  spdlog::set_default_logger(fallback);
}

// The logger is made at the first call for a name and shared by later ones; its name is printed as
// the line's target.
std::shared_ptr<spdlog::logger> to(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    it = r.loggers.emplace(std::string(target), make_logger(r, std::string(target))).first;
  }
  return it->second;
}

}  // namespace brindlet_app_host::log
