// Replacement of earlier installs, run once by start-up before the event loop.
//
// Two kinds of earlier software may lie in the folder start-up names: the
// maker's earlier engine app (`Brindlet.app`, bundle id
// "app.ferrowind.desktop") and the preview edition of this product
// (`brindlet preview.app`, "app.brindlet.preview", with a data folder of its
// own). `run` ends their programs, moves them to the Trash, removes their login
// items and stored data, carries the preview's data folder into this data root
// without overwriting anything, and leaves three records in `<root>/host`:
// `earlier.json` (the earlier engine's version) and `carried.json` (what was
// carried; its `secrets` "pending" asks the host to carry the preview's vault
// keys) for the host, and `replaced.json`, which makes the step run only once
// per data root. The host reads the first two and may rewrite `carried.json`;
// the shell never rewrites any of them once present.
//
// Without system tools (`system_tools` false) no registration tool or launch
// service is run. With them, those tools are run where they exist (they do not
// on this system). The Trash is the folder `<home>/.Trash` either way, as this
// system's file managers have no Trash call for a program to make.
//
// When this install was already in use, the preview's data is not carried; it
// then goes to the Trash instead of being deleted, so that nothing of it is
// lost without the user's say.
//
// Every call here blocks; `run` takes up to about 5 s while earlier programs
// end and up to 20 s while the preview's host lets go of its lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brindlet_shell::replace {

/// Built by start-up; read-only for the step.
struct ReplaceContext {
  std::filesystem::path apps_folder;  ///< where earlier apps are looked for
  std::filesystem::path home;         ///< the value of `HOME`
  std::filesystem::path app_bundle;   ///< the running shell's own app bundle
  bool system_tools = false;          ///< whether system tools may be run

  bool operator==(const ReplaceContext&) const = default;
};

/// `replaced.json` existed; nothing was done.
struct AlreadyReplaced {};
/// What was done, in order; the earlier engine app's version; the preview
/// edition's carry outcome word.
struct Replaced {
  std::vector<std::string> did;
  std::optional<std::string> earlier;
  std::optional<std::string> preview;
};
/// A step failed; one line of text. What was done before it stays done, and
/// the next start runs the step again from the beginning.
struct Failed {
  std::string message;
};
using ReplaceOutcome = std::variant<AlreadyReplaced, Replaced, Failed>;

/// The name the preview edition goes by in records and messages.
inline constexpr std::string_view preview_name = "brindlet preview";

/// How long `run` waits for the preview's host to let go of `host.lock`.
inline constexpr std::chrono::seconds preview_lock_wait{20};

/// Both paths made canonical (links resolved) and equal; false when either
/// cannot be made canonical.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

/// The whole step, blocking, on the main thread before the loop starts;
/// `root` is the shell's data root.
[[nodiscard]] ReplaceOutcome run(const ReplaceContext& context, const std::filesystem::path& root);

/// One string of the top dictionary of `<app>/Contents/Info.plist`, trimmed;
/// none when the file cannot be read, is not an XML property list, or holds no
/// string under `key`.
[[nodiscard]] std::optional<std::string> plist_value(const std::filesystem::path& app, std::string_view key);

/// Writes `earlier.json` into `host_folder` unless it exists already or
/// `version` is not 1 to 16 ASCII letters, digits, "." and "-" (both succeed
/// without writing). Fails with "<path>: <system error>" when the folder
/// cannot be made or the file cannot be written.
std::expected<void, std::string> write_earlier(const std::filesystem::path& host_folder, std::string_view version);

/// The text of `carried.json`: {"carried","format","from","secrets","v",
/// "version"} compactly in that (byte) order; `version` null when none.
[[nodiscard]] std::string carried_text(std::string_view from_name, const std::optional<std::string>& version,
                                       bool carried, std::string_view secrets);

/// Copies the folder `from` into `to` (made with mode 0700, as are the folders
/// under it): regular files with their contents and permissions, folders
/// recursively; links, sockets and pipes are skipped, and so are the preview's
/// locks, launch file, restart record, update folder and earlier records
/// (paths relative to the first `from`) and any ".<name>.tmp" file. The first
/// error ends the copy: "<path>: <system error>".
std::expected<void, std::string> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                                           const std::filesystem::path& relative = {});

/// Moves what `from` holds into `to` (made with mode 0700) without replacing
/// anything: an entry missing from `to` is renamed there, two folders are
/// merged, and otherwise what `to` holds stays. Then `from` is removed with
/// what is left in it. The first error ends the merge: "<path>: <system error>".
std::expected<void, std::string> merge_tree(const std::filesystem::path& from, const std::filesystem::path& to);

/// Moves `path` into the Trash `<home>/.Trash`, as its own name or, when that
/// is taken, "<name> 2", "<name> 3" and so on. Fails with the system's text
/// when the Trash cannot be made, else "<path>: <system error>".
std::expected<void, std::string> move_to_trash(const ReplaceContext& context, const std::filesystem::path& path);

/// Registers ("-f") or unregisters ("-u") an app with the system's app
/// registry. With system tools it runs the registry's tool and ignores what it
/// says; without them it does nothing.
void lsregister(const ReplaceContext& context, std::string_view flag, const std::filesystem::path& path);

/// Removes the login item `label` from the user's launch service. With system
/// tools it runs the service's tool and ignores what it says; without them it
/// does nothing.
void bootout(const ReplaceContext& context, std::string_view label);

/// One path by which a process may be known: the executable the system
/// reports, or the program named at the head of its arguments.
struct ProcessPath {
  pid_t pid = 0;
  std::string path;

  bool operator==(const ProcessPath&) const = default;
};

/// The paths of this user's processes (real and effective user both the
/// shell's real user), read from /proc: each process's reported executable
/// and, when it differs, the first argument made canonical through its nearest
/// folder that can be. At most 8,192 processes are looked at.
[[nodiscard]] std::vector<ProcessPath> process_paths();

/// The ids of the earlier engine's programs among `paths`: a path that, with
/// letter case ignored, lies in `bundle` and is its main program
/// ("contents/macos/ferrowind-app") or under "contents/helpers/". `own` (the
/// shell) is never among them. Each id once, ascending.
[[nodiscard]] std::vector<pid_t> earlier_program_ids(std::span<const ProcessPath> paths,
                                                     const std::filesystem::path& bundle, pid_t own);

/// Ends the processes `ids` that run and are still this user's: SIGTERM, then
/// up to `rounds` waits of `round` while any runs, then SIGKILL to those left.
/// Each process is held by a process descriptor from the start, so a signal
/// never reaches another process that took over an ended one's id. Answers how
/// many were sent SIGTERM.
std::size_t end_programs(std::span<const pid_t> ids, std::chrono::milliseconds round = std::chrono::milliseconds(100),
                         int rounds = 50);

/// Waits up to `limit` for an exclusive lock on the existing file `lock_file`,
/// taken on a detached thread that closes the file (and so lets go of the
/// lock) once it has it, also after the wait gave up. True when there is no
/// such file or the lock was had in time.
[[nodiscard]] bool wait_for_unlock(const std::filesystem::path& lock_file, std::chrono::milliseconds limit);

}  // namespace brindlet_shell::replace
