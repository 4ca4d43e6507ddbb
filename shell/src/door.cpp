/*
 * Finds out how to reach the host and hands that to the pages. The launch file is loaded, parsed
 * and checked into a Door; read settles the app's state from the result, starts a host if asked,
 * and passes changes on to the pages, the model commands and the tray. A page's call is answered
 * from the current door or kept in app.door_waiters until a later read finds one. A successful
 * answer carries a newly made proof of the file's secret, not the secret itself. Folder events are
 * filtered here before they reach the event loop.
 */
#include "brindlet_shell/door.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "brindlet_admission/base64url.hpp"
#include "brindlet_admission/shell.hpp"
#include "brindlet_msp/json_reader.hpp"
#include "brindlet_msp/json_record.hpp"
#include "brindlet_shell/app/shell_app.hpp"
#include "brindlet_shell/host.hpp"
#include "brindlet_shell/main.hpp"

namespace brindlet_shell::door {

namespace fs = std::filesystem;
namespace msp = brindlet_msp;

namespace {

// The order matters: the bits of kRequired and the cases in read_door_json go by position in this
// list, so a change here must be made in all three.
constexpr std::string_view kFields[] = {"v", "pid", "url", "cert_sha256", "native", "native_cert_sha256",
                                        "secret", "instance"};
// v, url, cert_sha256, secret, instance
constexpr std::uint64_t kRequired = (1u << 0) | (1u << 2) | (1u << 3) | (1u << 6) | (1u << 7);
constexpr msp::RecordShape kShape{"Door", kFields, kRequired, false};

// A launch file is a few hundred bytes; anything far larger is not one, and
// reading it whole would only cost memory.
constexpr std::uintmax_t kMaxFileBytes = 64 * 1024;

// The callback gets a field's position in kFields. The pid and the two native fields are not in
// kRequired, so users of a Door must expect a missing pid.
msp::JsonResult<Door> read_door_json(std::string_view bytes) {
  msp::JsonReader r(bytes);
  Door d;
  auto res = msp::read_record(r, kShape, [&](msp::JsonReader& rr, std::size_t i) -> msp::JsonResult<void> {
    switch (i) {
      case 0: return msp::read_json(rr, d.v);
      case 1: return msp::read_json(rr, d.pid);
      case 2: return msp::read_json(rr, d.url);
      case 3: return msp::read_json(rr, d.cert_sha256);
      case 4: return msp::read_json(rr, d.native);
      case 5: return msp::read_json(rr, d.native_cert_sha256);
      case 6: return msp::read_json(rr, d.secret);
      default: return msp::read_json(rr, d.instance);
    }
  });
  if (!res) return std::unexpected(std::move(res.error()));
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  return d;
}

// Uppercase digits fail. 64 digits spell the 32 bytes of a SHA-256 hash.
bool is_lower_hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The first rule broken gives the reason. The pid and the native fields are not looked at here;
// read tests the pid against the running process.
std::optional<DoorProblem> check(const Door& d) {
  if (d.v != 1) return DoorProblem::unusable("version " + std::to_string(d.v));
  if (!is_loopback_url(d.url)) return DoorProblem::unusable("not a loopback address");
  if (!is_lower_hex_64(d.cert_sha256)) return DoorProblem::unusable("certificate hash");
  if (d.instance.empty() || d.instance.size() > 128 || d.secret.empty()) {
    return DoorProblem::unusable("instance or secret");
  }
  return std::nullopt;
}

/// The gate's key: the secret without trailing "=", as base64url. Only a
/// 32-byte key is one: a shorter key (an empty one from a secret of "=" alone)
/// would make the proof a check anyone could pass.
std::optional<std::array<std::uint8_t, 32>> gate_key(std::string_view secret) {
  while (!secret.empty() && secret.back() == '=') secret.remove_suffix(1);
  // 32 bytes make 43 characters without padding, or 44 with the one "=" that the loop above
  // removes. Any other decoded length gives no key.
  const auto bytes = brindlet_admission::base64url_decode(secret);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Null stands for no door, so read can compare before and after without a special case.
nlohmann::json text_or_null(const std::shared_ptr<const Door>& d) {
  if (!d) return nullptr;
  return d->instance;
}

}  // namespace

// The reason is written as a quoted JSON string, for example Unusable("certificate hash"). The
// replace handler keeps bytes that are not UTF-8 from making dump throw.
std::string DoorProblem::text() const {
  if (kind == Kind::Absent) return "Absent";
  return "Unusable(" + nlohmann::json(reason).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

bool is_loopback_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return false;
  std::string_view authority = url.substr(scheme.size());
  authority = authority.substr(0, authority.find('/'));
  std::string_view host;
  // An IPv6 host has colons of its own, so it is cut at the bracket rather than at the last colon:
  // "[::1]:8443" gives "::1".
  if (authority.starts_with('[')) {
    host = authority.substr(1);
    host = host.substr(0, host.find(']'));
  } else {
    const auto colon = authority.rfind(':');
    host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// Reading errors and broken rules both come back as Unusable; Absent is left to load, which alone
// knows whether there was a file.
std::expected<Door, DoorProblem> parse(std::string_view bytes) {
  auto d = read_door_json(bytes);
  if (!d) return std::unexpected(DoorProblem::unusable(d.error().text()));
  if (auto problem = check(*d)) return std::unexpected(std::move(*problem));
  return std::move(*d);
}

std::expected<Door, DoorProblem> load(const fs::path& host_folder) {
  const fs::path path = host_folder / kLaunchFile;
  // O_NONBLOCK keeps the open from hanging should the path be a FIFO without a writer, and
  // O_CLOEXEC keeps the descriptor out of programs the shell executes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is kept apart from other failures because read logs only the others as a
    // problem.
    if (errno == ENOENT) return std::unexpected(DoorProblem::absent());
    return std::unexpected(DoorProblem::unusable(std::error_code(errno, std::system_category()).message()));
  }
  std::string bytes;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(DoorProblem::unusable(std::error_code(e, std::system_category()).message()));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Checked as the bytes arrive, so no more than the limit and one buffer are ever held: 65536 +
    // 4096 = 69632 bytes. A file of exactly 65536 still passes.
    if (bytes.size() > kMaxFileBytes) {
      ::close(fd);
      return std::unexpected(DoorProblem::unusable("the file is too large"));
    }
  }
  ::close(fd);
  return parse(bytes);
}

// The tag is keyed with the secret and covers the instance, the nonce's text and the certificate
// hash, which ties the proof to all three. The nonce travels beside it because the tag cannot be
// recomputed without it. The 16 raw bytes become 22 characters.
std::expected<nlohmann::json, DoorProblem> shell_auth_with(const Door& door, std::span<const std::uint8_t, 16> raw) {
  const std::string nonce = brindlet_admission::base64url_encode(raw);
  const auto key = gate_key(door.secret);
  if (!key) return std::unexpected(DoorProblem::unusable("secret encoding"));
  const auto mac = brindlet_admission::shell::tag(*key, door.instance, nonce, door.cert_sha256);
  return nlohmann::json{{"kind", "shell"},
                        {"instance", door.instance},
                        {"nonce", nonce},
                        {"proof", brindlet_admission::base64url_encode(mac)}};
}

std::expected<nlohmann::json, DoorProblem> shell_auth(const Door& door) {
  std::array<std::uint8_t, 16> raw{};
  // getentropy fills a buffer of this size whole or fails, so there is no short result to handle.
  // On failure no proof is made.
  if (::getentropy(raw.data(), raw.size()) != 0) {
    return std::unexpected(
        DoorProblem::unusable("random: " + std::error_code(errno, std::system_category()).message()));
  }
  return shell_auth_with(door, raw);
}

// The steps build on each other: load the file, note a problem, settle door and host_state, tell
// of changes, then answer waiting calls. start_if_absent also covers an unusable file, since both
// cases leave `found` empty.
void read(app::ShellApp& app, app::Steps& steps, bool start_if_absent) {
  app.door_read_at = app::Clock::now();
  const fs::path program = host::program_path();
  const app::HostState before_state = app.host_state;
  const nlohmann::json before_instance = text_or_null(app.door);

  std::optional<nlohmann::json> problem;
  std::shared_ptr<const Door> found;
  if (auto loaded = load(app.host_folder)) {
    // A file left behind by a host that has ended still parses, so a pid in it must belong to a
    // running host process that holds host.lock. A file without a pid is taken without this test.
    if (loaded->pid && !host::is_host_process(static_cast<pid_t>(*loaded->pid), program,
                                              app.host_folder / "host.lock")) {
      problem = nlohmann::json{{"event", "door_not_the_host"}, {"pid", *loaded->pid}, {"instance", loaded->instance}};
    } else {
      found = std::make_shared<const Door>(std::move(*loaded));
    }
  } else if (loaded.error().kind == DoorProblem::Kind::Unusable) {
    problem = nlohmann::json{{"event", "door_unusable"}, {"why", loaded.error().reason}};
  }

  // A problem is written once until it changes or the file was usable or absent.
  if (problem) {
    if (app.door_problem != problem) {
      main::log(*problem);
      app.door_problem = std::move(problem);
    }
  } else {
    app.door_problem.reset();
  }

  if (found) {
    // watch_exit skips a pid it already watches, so repeated reads add no second thread.
    if (found->pid) host::watch_exit(app, static_cast<pid_t>(*found->pid));
    if (app.host_running) {
      // host_running marks a started host whose door has not been seen yet. It is cleared when the
      // found door is that host's, when the started pid is unknown, or when that process is gone;
      // EPERM still means it is alive. Otherwise the mark stays.
      const pid_t own = app.host_pid.value_or(0);
      if (own == 0 || (found->pid && static_cast<pid_t>(*found->pid) == own)) {
        app.host_running = false;
      } else if (::kill(own, 0) != 0 && errno != EPERM) {
        app.host_running = false;
      }
    }
    app.door = std::move(found);
    app.host_state = app::HostState::running;
  } else {
    app.door.reset();
    // Tested before start_if_absent, so a start under way is not followed by a second one.
    if (app.host_starting || app.host_running) {
      app.host_state = app::HostState::starting;
    } else if (start_if_absent) {
      // Sets host_state itself: starting, or absent when no thread could be made.
      host::start(app);
    } else {
      app.host_state = app::HostState::absent;
    }
  }

  const nlohmann::json instance = text_or_null(app.door);
  // The instance is compared too, because one host may replace another between two reads with the
  // state running both times.
  if (app.host_state != before_state || instance != before_instance) {
    const nlohmann::json body{{"state", host::word(app.host_state)}, {"instance", instance}};
    nlohmann::json record = body;
    record["event"] = "host";
    main::log(record);
    host::tell_pages(app, steps, body);
    if (instance != before_instance && app.model_commands) {
      app.model_commands->send_door(app.door ? std::make_shared<const Door>(*app.door) : nullptr);
    }
    steps.refresh_tray(app);
  }

  if (app.door && !app.door_waiters.empty()) {
    // Moved out before the loop, so a call added during a reply cannot disturb the iteration. The
    // clear puts the moved-from list in a known state.
    auto waiters = std::move(app.door_waiters);
    app.door_waiters.clear();
    for (const auto& [label, id] : waiters) answer(app, steps, label, id);
  }
}

// Without a door nothing is sent and the call stays unanswered, so callers check first. When no
// proof can be made the page gets the error "door".
void answer(app::ShellApp& app, app::Steps& steps, const std::string& label, const std::string& call_id) {
  if (!app.door) return;
  const auto auth = shell_auth(*app.door);
  if (!auth) {
    steps.reply(app, label, call_id, std::unexpected(std::string("door")));
    return;
  }
  steps.reply(app, label, call_id,
              nlohmann::json{{"url", app.door->url},
                             {"certHashes", nlohmann::json::array({app.door->cert_sha256})},
                             {"auth", *auth},
                             {"instance", app.door->instance}});
}

// Reads the file anew without starting a host. The call is listed only after that read, so the
// read cannot answer it as well. It then waits for a read that finds a door, with no time limit
// set here.
void call(app::ShellApp& app, app::Steps& steps, const std::string& label, const std::string& call_id) {
  steps.read_door(app, false);
  if (app.door) {
    answer(app, steps, label, call_id);
  } else {
    app.door_waiters.emplace_back(label, call_id);
  }
}

namespace {

/// A last component that is a plain name: not empty, ".", ".." or a root.
std::optional<std::string> plain_name(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// dump throws type_error on text that is not UTF-8, which serves as the test.
bool valid_utf8(std::string_view s) {
  try {
    (void)nlohmann::json(std::string(s)).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace

// Leans towards true, since a needless read costs little and a missed one leaves the door stale.
// False needs every path to be a plain name other than the launch file and its temporary one,
// inside a folder named like the host folder. For a host folder "/run/x", "/run/x/host.lock" gives
// false.
bool concerns_door(const FolderEvent& event, const fs::path& host_folder) {
  if (event.error || event.rescan || event.paths.empty()) return true;
  fs::path folder = host_folder;
  if (folder.filename().empty()) folder = folder.parent_path();  // written with a trailing "/"
  const auto folder_name = plain_name(folder);
  for (const auto& path : event.paths) {
    const auto parent = plain_name(path.parent_path());
    const auto own = plain_name(path);
    const bool other_file = folder_name && parent && *parent == *folder_name && own && valid_utf8(*own) &&
                            *own != kLaunchFile && *own != kLaunchTemp;
    if (!other_file) return true;
  }
  return false;
}

// Runs on the watcher's thread, so it only posts; the file is read later on the event loop.
void on_folder_event(const app::EventProxy& proxy, const FolderEvent& event, const fs::path& host_folder) {
  if (concerns_door(event, host_folder)) proxy.post(app::HostFolderChanged{});
}

}  // namespace brindlet_shell::door
