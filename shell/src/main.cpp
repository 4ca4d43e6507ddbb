/*
 * Reads the command line, picks the data folders, decides whether the running bundle may replace
 * earlier copies, and writes the log. The functions that depend on the environment take a reader
 * for it, so their answers follow from their arguments and the file system. Log lines meet in
 * log(), which holds one mutex while a line goes to the sink or, without a sink, to standard
 * error. GLib's warnings and errors take the same path once route_toolkit_messages has run.
 */
#include "brindlet_shell/main.hpp"

#include "brindlet_shell/links.hpp"

#include <glib.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace brindlet_shell::main {

namespace fs = std::filesystem;

// Arguments that match nothing are passed over without an error. `all` keeps the whole list, while
// parsing stops at "--" and what follows goes to host_args unread.
Arguments read_arguments(std::span<const std::string> args) {
  Arguments a;
  a.all.assign(args.begin(), args.end());
  constexpr std::string_view quit_after = "--quit-after=";
  bool quit_after_seen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    if (arg == "--") {
      a.host_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "--quit") {
      a.quit = true;
    } else if (arg == "--no-focus" || arg == "--offscreen") {
      a.no_focus = true;
    } else if (arg == "--login") {
      a.login = true;
    } else if (arg.starts_with(quit_after)) {
      // The first occurrence decides even when its value is invalid: "--quit-after=x
      // --quit-after=5" leaves no value.
      if (!quit_after_seen) a.quit_after_s = quit_after_value(std::string_view(arg).substr(quit_after.size()));
      quit_after_seen = true;
    } else if (auto link = links::link_of(arg)) {
      a.links.push_back(std::move(*link));
    }
  }
  return a;
}

std::optional<std::uint64_t> quit_after_value(std::string_view value) {
  // One plus sign is allowed, so "+5" gives 5, but "+" alone is then empty and refused.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so that n * 10 + digit cannot wrap. 18446744073709551615 passes;
    // with a final 6 the bound becomes 1844674407370955160, one below n, and the value is refused.
    if (n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Empty variables count as unset. A relative XDG_DATA_HOME is passed over, but a relative
// BRINDLET_DATA_DIR is taken as it stands.
fs::path data_root(const EnvReader& env) {
  if (auto dir = env("BRINDLET_DATA_DIR"); dir && !dir->empty()) return fs::path(*dir);
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "brindlet";
  }
  auto home = env("HOME");
  const fs::path base = home && !home->empty() ? fs::path(*home) : fs::path("/tmp");
  return base / ".local" / "share" / "brindlet";
}

Folders folders_of(const fs::path& root) {
  return {root, root / "shell", root / "host", root / "reports", root / "player"};
}

// Gives nothing unless the executable lies in a ".app" directory on a writable volume and HOME is
// set. /Applications is chosen only with no override variable and a HOME matching the account's;
// in other cases BRINDLET_EARLIER_APPS has to name the folder.
std::optional<replace::ReplaceContext> replace_context(const fs::path& executable, const EnvReader& env,
                                                       const std::optional<fs::path>& account_home) {
  std::error_code ec;
  const fs::path exe = fs::canonical(executable, ec);
  if (ec) return std::nullopt;
  fs::path bundle;
  // Climbs from the inside, so the nearest ".app" wins. The root test ends the loop, because the
  // root's parent_path is the root again and never empty.
  for (fs::path at = exe.parent_path(); !at.empty(); at = at.parent_path()) {
    if (at.filename().extension() == ".app") {
      bundle = at;
      break;
    }
    if (at == at.root_path()) break;
  }
  if (bundle.empty()) return std::nullopt;
  if (bundle.string().find("/AppTranslocation/") != std::string::npos) return std::nullopt;
  struct statvfs volume {};
  if (::statvfs(bundle.c_str(), &volume) != 0 || (volume.f_flag & ST_RDONLY) != 0) return std::nullopt;
  const auto home = env("HOME");
  if (!home) return std::nullopt;

  // Only presence is tested, so a variable set to an empty string counts as an override too.
  const bool overridden = env("BRINDLET_DATA_DIR") || env("BRINDLET_UI") || env("BRINDLET_HOST_BIN") ||
                          env("BRINDLET_PLAYER_BIN");
  if (!overridden && account_home && replace::same_path(*home, *account_home)) {
    return replace::ReplaceContext{"/Applications", *home, bundle, true};
  }
  if (auto earlier = env("BRINDLET_EARLIER_APPS")) {
    fs::path apps = fs::canonical(*earlier, ec);
    // A folder that cannot be resolved, for example because it does not exist, is used as written.
    if (ec) apps = *earlier;
    return replace::ReplaceContext{apps, *home, bundle, false};
  }
  return std::nullopt;
}

// Asks the user database and not HOME, so that replace_context can compare the two. The entry lies
// in storage owned by the C library, hence the copy.
std::optional<fs::path> account_home() {
  const passwd* entry = ::getpwuid(::getuid());
  if (!entry || !entry->pw_dir || !*entry->pw_dir) return std::nullopt;
  return fs::path(entry->pw_dir);
}

// An outcome that is neither a failure nor a replacement logs nothing.
void log_replace_outcome(const replace::ReplaceOutcome& outcome) {
  if (auto* failed = std::get_if<replace::Failed>(&outcome)) {
    log_error("replace", failed->message);
  } else if (auto* done = std::get_if<replace::Replaced>(&outcome)) {
    const auto text_or_null = [](const std::optional<std::string>& t) -> nlohmann::json {
      if (t) return *t;
      return nullptr;
    };
    log({{"event", "replaced"}, {"earlier", text_or_null(done->earlier)},
         {"preview", text_or_null(done->preview)}, {"did", done->did}});
  }
}

namespace {

// Guards log_sink and the writing of each line. It is not recursive and is held while the sink
// runs, so a sink must not call log() or set_log_sink().
std::mutex log_mutex;
std::function<void(std::string_view)> log_sink;
Clock::time_point started = Clock::now();

}  // namespace

void set_start_instant(Clock::time_point at) { started = at; }
Clock::time_point start_instant() { return started; }

nlohmann::json ms_since_start(Clock::time_point now) {
  const double ms = std::chrono::duration<double, std::milli>(now - started).count();
  // JSON has no infinity or NaN, so such a value is reported as null.
  if (!std::isfinite(ms)) return nullptr;
  return ms;
}

void log(const nlohmann::json& event) {
  // The replace handler puts U+FFFD for invalid UTF-8 where the default would throw, so a message
  // with odd bytes is still logged.
  const std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(log_mutex);
  if (log_sink) {
    log_sink(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void log_error(std::string_view stage, std::string_view message) {
  log({{"event", "error"}, {"stage", stage}, {"message", message}});
}

namespace {

GLogWriterOutput toolkit_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  // Answering "handled" for lower levels drops them, since GLib then does nothing more with the
  // message.
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0) return G_LOG_WRITER_HANDLED;
  std::string domain, text;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    if (key != "GLIB_DOMAIN" && key != "MESSAGE") continue;
    const char* value = static_cast<const char*>(fields[i].value);
    if (!value) continue;
    // A negative length marks a NUL-terminated value; otherwise the length must be used, as no
    // terminator is promised.
    const std::string_view field = fields[i].length < 0 ? std::string_view(value)
                                                         : std::string_view(value, static_cast<std::size_t>(fields[i].length));
    (key == "GLIB_DOMAIN" ? domain : text) = field;
  }
  log_error("toolkit", domain.empty() ? text : domain + ": " + text);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

// GLib allows the writer to be set only once in a process, so this must not be called again.
void route_toolkit_messages() { g_log_set_writer_func(toolkit_writer, nullptr, nullptr); }

void set_log_sink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(log_mutex);
  log_sink = std::move(sink);
}

}  // namespace brindlet_shell::main
