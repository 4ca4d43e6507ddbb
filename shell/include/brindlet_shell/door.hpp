// The host's launch file as the shell reads it: the record `Door`, its strict
// reader and checks, the shell's proof built from it, and the reading that
// brings the shell's view of its host up to date.
//
// The host writes `shell.launch` into its folder when its doors are up. The
// shell uses the file only when it is version 1, names a loopback WebTransport
// door, a well-formed certificate hash, an instance of 1 to 128 bytes and a
// non-empty secret, and, when it names a process, that process is this user's
// host holding the data root's `host.lock`.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brindlet_shell::app {
struct ShellApp;
class Steps;
class EventProxy;
struct FolderWatcher;
}  // namespace brindlet_shell::app

namespace brindlet_shell::door {

/// The launch file's name in the host folder, and the temporary name under
/// which the host prepares it before moving it into place.
inline constexpr std::string_view kLaunchFile = "shell.launch";
inline constexpr std::string_view kLaunchTemp = ".shell.launch.tmp";

/// The launch file's record. Other keys of the file are ignored; for the
/// optional keys JSON null counts as absent.
struct Door {
  std::uint32_t v = 0;
  std::optional<std::uint32_t> pid;  ///< the host's process number
  std::string url;                   ///< the WebTransport door, `https://` on a loopback host
  std::string cert_sha256;           ///< that door's certificate hash, 64 lower-case hex digits
  std::optional<std::string> native;              ///< the native QUIC door's address
  std::optional<std::string> native_cert_sha256;  ///< the native door's certificate hash
  std::string secret;    ///< the admission gate's key in base64url; never logged
  std::string instance;  ///< the host run's identifier, 1 to 128 bytes

  bool operator==(const Door&) const = default;
};

/// Why there is no usable door.
struct DoorProblem {
  enum class Kind { Absent, Unusable };
  Kind kind = Kind::Absent;
  std::string reason;  ///< for `Unusable`: never holds the file's bytes or the secret

  [[nodiscard]] static DoorProblem absent() { return {Kind::Absent, {}}; }
  [[nodiscard]] static DoorProblem unusable(std::string why) { return {Kind::Unusable, std::move(why)}; }

  /// `Absent`, or `Unusable("<reason>")` with the reason as a quoted JSON string.
  [[nodiscard]] std::string text() const;

  bool operator==(const DoorProblem&) const = default;
};

/// Reads the bytes of a launch file and checks them, in order: the strict JSON
/// reading (a missing required key, a key twice, a wrong type, malformed JSON:
/// the reader's text, which never quotes a value), then `v` is 1 ("version
/// <v>"), the URL's host is loopback ("not a loopback address"), the
/// certificate hash ("certificate hash"), the instance and the secret
/// ("instance or secret"), and the secret decodes to 32 bytes ("secret
/// encoding"). The process check is not done here.
[[nodiscard]] std::expected<Door, DoorProblem> parse(std::string_view bytes);

/// Whether the authority of an `https://` URL names 127.0.0.1, localhost or
/// ::1, byte for byte.
[[nodiscard]] bool is_loopback_url(std::string_view url);

/// The launch file of `host_folder`, read and checked: `Absent` when it does
/// not exist, `Unusable` with the system's text when it cannot be read.
[[nodiscard]] std::expected<Door, DoorProblem> load(const std::filesystem::path& host_folder);

/// The shell's proof object for `door`: {"kind":"shell","instance","nonce","proof"}
/// over 16 fresh random bytes. Fails `Unusable` with "random: <error>" or
/// "secret encoding" (a secret that is not base64url for 32 bytes).
[[nodiscard]] std::expected<nlohmann::json, DoorProblem> shell_auth(const Door& door);
/// The same over the given nonce bytes.
[[nodiscard]] std::expected<nlohmann::json, DoorProblem> shell_auth_with(const Door& door,
                                                                        std::span<const std::uint8_t, 16> nonce);

/// Reads the launch file and brings the door, the host state, the logs, the
/// pages, the model link and the tray up to date; answers the waiting `door`
/// calls once there is a door. With `start_if_absent` a host is started when
/// nothing usable is found and nothing is starting. Main thread only.
void read(app::ShellApp& app, app::Steps& steps, bool start_if_absent);

/// Answers one `door` call from the current door; nothing when there is none.
void answer(app::ShellApp& app, app::Steps& steps, const std::string& label, const std::string& call_id);

/// The page call `door`: reads the launch file, then answers at once or keeps
/// the call until a reading finds a door.
void call(app::ShellApp& app, app::Steps& steps, const std::string& label, const std::string& call_id);

/// One report of the host folder's watcher.
struct FolderEvent {
  bool error = false;   ///< the watcher failed or lost track
  bool rescan = false;  ///< events were dropped: the folder must be looked at again
  std::vector<std::filesystem::path> paths;
};

/// Whether a folder event may concern the launch file: always for an error, a
/// rescan or an event without paths; otherwise unless every path is another
/// plain, UTF-8-named file of the host folder (neither the launch file nor its
/// temporary name).
[[nodiscard]] bool concerns_door(const FolderEvent& event, const std::filesystem::path& host_folder);

/// The watcher's callback, on the watcher's thread: posts `HostFolderChanged`
/// when the event may concern the launch file.
void on_folder_event(const app::EventProxy& proxy, const FolderEvent& event,
                     const std::filesystem::path& host_folder);

/// Watches `host_folder` (inotify) on a thread of its own and hands every
/// event to `on_folder_event`. The watch ends when the result is dropped. The
/// error's text when the folder cannot be watched.
[[nodiscard]] std::expected<std::shared_ptr<app::FolderWatcher>, std::string> watch_folder(
    const std::filesystem::path& host_folder, const app::EventProxy& proxy);

}  // namespace brindlet_shell::door
