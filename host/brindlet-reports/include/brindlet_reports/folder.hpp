// The reports folder shared by the host, the Player and the shell, its on/off
// switch, what callers hand to filing, and the process-wide setup.
//
// The folder ("reports" in the data root) holds:
// - "off": any entry; while it exists reports are off;
// - "queue": the report files waiting for upload, one "<at>-<id>.json" each;
// - "recent": what was filed lately, for the rate limits;
// - "install": the install id;
// - "crash-…": crash files written at a crash and claimed afterwards.
// Several processes use it at once; the only rule between them is that filing
// looks at "off" again after it wrote a queue file.
#pragma once

#include "brindlet_reports/report.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brindlet_reports {

/// A file-system failure: the path it concerns and the system's error.
struct FsError {
  std::filesystem::path path;
  std::error_code code;
  /// "<path>: <system message>", for logs.
  std::string message() const;
};

/// The host's reports folder: the parent of its data folder joined with
/// "reports" (the data folder itself when it has no parent). With the data
/// folder "host" in the data root, that is "reports" in the data root, where the
/// shell and the Players look too.
std::filesystem::path reports_dir(const std::filesystem::path& data_folder);

/// True when reports are on for `folder`: false while "off" exists there (a file,
/// a folder, anything the file system finds when following links). Never fails:
/// an "off" that cannot be looked at counts as absent.
bool enabled(const std::filesystem::path& folder);

/// Switches reports on or off for `folder`. Any thread.
/// - On: removes the file "off"; a missing one is success, any other failure of
///   the removal (an "off" that is a folder, say) is given. Nothing comes back.
/// - Off: creates the folder (and parents), writes an empty "off", then deletes
///   what waits and what was recorded: the folder "queue", the files "recent"
///   and "install" and every file whose name begins with "crash-". Only the
///   first two steps' failures are given; the deletions are done as far as they go.
std::expected<void, FsError> set_enabled(const std::filesystem::path& folder, bool on);

/// `text` when it is a word (1 to 64 of a-z, 0-9, ".", "_", "+", "-"), else "other".
/// Words from elsewhere (step names, error codes) pass here before a report.
std::string clean_word(std::string_view text);

/// One queued report file: its full path and its size in bytes (of the entry
/// itself; a symbolic link gives its own size; 0 when unreadable).
struct QueueEntry {
  std::filesystem::path path;
  std::uint64_t size = 0;
  auto operator<=>(const QueueEntry&) const = default;
};

/// Walks one folder listing and gives the entries whose names end in ".json"
/// (exact, lower case; the bare ".json" too). Entries the listing cannot read are
/// passed over. Not thread-safe; one walk per object.
class QueueEntries {
 public:
  /// Opens the listing of `folder`; a folder that cannot be listed gives nothing.
  explicit QueueEntries(const std::filesystem::path& folder);
  /// The next ".json" entry, or nothing at the end of the listing.
  std::optional<QueueEntry> next();

 private:
  std::filesystem::directory_iterator it_;
};

/// What a caller hands to filing. Kind is one of the report kinds; reason, and
/// step when present, are words (callers pass them through `clean_word`); a path
/// is left absent unless it is one of the path words. A draft carries no note.
struct ReportDraft {
  std::string kind;
  std::string reason;
  std::optional<std::string> step;
  std::optional<std::string> path;
  Durations durations;
  std::optional<Stack> stack;
  std::optional<std::uint32_t> count;
};

/// The process-wide reports setup: the reports folder and this program's word
/// ("host", "player" or "shell"). Written once at start; absent before, and
/// filing files nothing while it is absent.
struct ReportsSetup {
  std::filesystem::path folder;
  std::string program;
};

/// The slot a fatal-signal handler reads: this process's crash file path as a
/// NUL-terminated string and the program word beside it. Filled only when the
/// path holds no NUL byte. Its texts stay in place for the life of the process.
struct CrashSlot {
  const char* crash_path = nullptr;
  const char* program = nullptr;
};

/// Writes the setup when none is written yet and says whether this call wrote
/// it; a later call changes nothing. Never freed.
bool install_setup(ReportsSetup setup);
/// The setup, or null before `install_setup`. Lock-free; any thread.
const ReportsSetup* reports_setup();

/// Fills the crash slot once (false when it was filled already or `crash_path`
/// holds a NUL byte).
bool install_crash_slot(const std::filesystem::path& crash_path, std::string_view program);
/// The crash slot, or null while it is empty. Async-signal-safe: one atomic load.
const CrashSlot* crash_slot();

}  // namespace brindlet_reports
