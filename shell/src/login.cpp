/*
 * Turns starting at login on and off through an autostart entry, whose presence on disk is the
 * whole state. A Place carries the entry's folder, the lookup of the program's path and an
 * optional journey; with a journey, a marker file is used and the entry is left alone. page_call
 * answers the page's two requests on top of this. After a change it reads the state back from
 * disk, so that the app's field, the tray and the reply agree.
 */
#include "brindlet_shell/login.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "brindlet_shell/app/shell_app.hpp"

namespace brindlet_shell::login {

namespace fs = std::filesystem;

namespace {

// Read afresh by each place() call, so a change here affects the next is_on() or set() that is
// given no Place.
std::optional<JourneyStandIn> journey_run;

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

/// Writes all of `text` to a new `temp`, flushes it to the disk, and moves it
/// onto `target`. A temporary left by an earlier attempt is replaced, never
/// followed; a failed attempt removes its own.
std::expected<void, std::string> write_through(const fs::path& temp, const fs::path& target, std::string_view text) {
  (void)::unlink(temp.c_str());
  // O_EXCL makes the open fail if the name is taken again after the unlink, so the text only goes
  // into a file created by this call.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(temp.string() + ": " + errno_text(errno));
  auto fail = [&](int e) {
    ::close(fd);
    (void)::unlink(temp.c_str());
    return std::unexpected(temp.string() + ": " + errno_text(e));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the text, so the loop resumes at `done`. A return of zero sets
    // no errno, hence the EIO.
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // The text has to be on the disk before the rename; otherwise a crash could leave the target's
  // name on an empty or partial file.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    // `fail` is not used from here on, since it would close the descriptor a second time. errno is
    // saved first because unlink may overwrite it.
    const int e = errno;
    (void)::unlink(temp.c_str());
    return std::unexpected(temp.string() + ": " + errno_text(e));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    (void)::unlink(temp.c_str());
    return std::unexpected(target.string() + ": " + errno_text(e));
  }
  return {};
}

}  // namespace

// The first usable variable wins. BRINDLET_LAUNCH_AGENTS names the folder itself, whereas
// XDG_CONFIG_HOME counts only when absolute and gains "autostart". Without HOME the result is
// relative to the working directory.
fs::path folder(const main::EnvReader& env) {
  if (auto agents = env("BRINDLET_LAUNCH_AGENTS")) return fs::path(*agents);
  if (auto config = env("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute()) {
    return fs::path(*config) / "autostart";
  }
  if (auto home = env("HOME")) return fs::path(*home) / ".config" / "autostart";
  return fs::path(".config") / "autostart";
}

fs::path entry_path(const fs::path& folder) { return folder / kFileName; }

std::expected<fs::path, std::string> own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("the program's path: " + ec.message());
  return exe;
}

void use_journey(std::optional<JourneyStandIn> journey) { journey_run = std::move(journey); }

Place place() { return Place{journey_run, folder(), own_executable}; }

// Escapes in three passes whose order matters. For /opt/a$b% the quoting gives "/opt/a\$b%", the
// percent pass and the option give "/opt/a\$b%%" --login, and the key file pass gives
// "/opt/a\\$b%%" --login. Running the last pass first would leave the quoting's own backslashes
// unescaped.
std::string exec_value(const fs::path& program) {
  const std::string raw = program.string();
  // Invalid bytes become replacement characters, as a desktop entry is UTF-8 text. The returned
  // buffer is owned here and freed once copied.
  gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
  const std::string text = valid ? valid : "";
  g_free(valid);
  // The argument in double quotes, as the Exec key's own quoting asks.
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // A lone "%" would start a field code.
  std::string exec;
  for (char c : quoted) {
    exec += c;
    if (c == '%') exec += '%';
  }
  exec += " --login";
  // Then the key file's own escapes, which a reader undoes first.
  std::string value;
  for (char c : exec) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string entry_text(const fs::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=brindlet\n"
         "Exec=" +
         exec_value(program) +
         "\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool is_on(const Place& where) {
  const fs::path path = where.journey ? where.journey->dir / kJourneyMarker : entry_path(where.folder);
  struct stat st {};
  // lstat looks at the path itself, so even a dangling symbolic link counts as on. A failure of
  // any kind reads as off.
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_on() { return is_on(place()); }

std::expected<void, std::string> set(bool on, const Place& where) {
  if (where.journey) {
    fs::path dir = where.journey->dir;
    if (where.journey->evidence) {
      if (auto written = where.journey->evidence("login", on ? "on" : "off")) dir = *written;
    }
    const fs::path marker = dir / kJourneyMarker;
    if (!on) {
      (void)::unlink(marker.c_str());
      return {};
    }
    // Without O_EXCL, turning on twice succeeds and keeps the marker that is there; it is never
    // given any content.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(marker.string() + ": " + errno_text(errno));
    ::close(fd);
    return {};
  }
  if (!where.executable) return std::unexpected(std::string("the program's path is unknown"));
  auto program = where.executable();
  if (!program) return std::unexpected(std::move(program.error()));
  const fs::path entry = entry_path(where.folder);
  if (!on) {
    // An entry that is already gone counts as success, so turning off twice is no error.
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return std::unexpected(entry.string() + ": " + errno_text(errno));
    return {};
  }
  std::error_code ec;
  fs::create_directories(where.folder, ec);
  if (ec) return std::unexpected(where.folder.string() + ": " + ec.message());
  // The temporary shares the entry's folder, so the rename stays on one file system and swaps the
  // entry in a single step.
  return write_through(where.folder / kTempName, entry, entry_text(*program));
}

std::expected<void, std::string> set(bool on) { return set(on, place()); }

// Returns false, with no reply sent, only for a name it does not handle. Otherwise it replies
// exactly once: "bad_args" when "on" is missing or not a boolean, "login" when the change fails,
// and the state on success.
bool page_call(app::ShellApp& app, app::Steps& steps, std::string_view name, const nlohmann::json& args,
               const std::string& label, const std::string& call_id) {
  if (name == "login.get") {
    steps.reply(app, label, call_id, nlohmann::json(is_on()));
    return true;
  }
  if (name != "login.set") return false;
  const nlohmann::json* on = nullptr;
  if (args.is_object()) {
    if (auto it = args.find("on"); it != args.end() && it->is_boolean()) on = &*it;
  }
  if (!on) {
    steps.reply(app, label, call_id, std::unexpected(std::string("bad_args")));
    return true;
  }
  if (!set(on->get<bool>())) {
    steps.reply(app, label, call_id, std::unexpected(std::string("login")));
    return true;
  }
  app.login_item = is_on();
  steps.refresh_tray(app);
  steps.reply(app, label, call_id, nlohmann::json(app.login_item));
  return true;
}

}  // namespace brindlet_shell::login
