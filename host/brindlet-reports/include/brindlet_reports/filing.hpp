// Filing: a caller's draft becomes a complete report with this computer's facts
// and is stored as one JSON file in the queue of the reports folder, within the
// rate and queue limits:
// - a report with the same key (program/kind/reason) as one filed in the last
//   hour is refused, and so is any report once 20 were filed in the last day;
// - the queue holds at most 50 files and 262144 bytes.
// Any thread of any of the three programs may file at any time. Filing takes no
// lock of its own; two filings at once may both pass the limits. It never
// throws: every outcome is the queue file's path or a `FileError`.
//
// Files used in the reports folder besides the queue:
// - "install": the install id, 32 lowercase hex digits;
// - "recent": one line per report of the last 24 hours, "<at> <key>", joined by
//   line feeds without one at the end.
#pragma once

#include "brindlet_reports/folder.hpp"
#include "brindlet_reports/report.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_reports {

/// The version and channel every report made through `new_report` carries, in
/// all three programs whatever their own version.
inline constexpr std::string_view kReportsVersion = "0.3.8";
inline constexpr std::string_view kReportsChannel = "release";

/// Rate and queue limits.
inline constexpr std::uint64_t kSameKeySeconds = 3600;
inline constexpr std::uint64_t kDaySeconds = 86400;
inline constexpr std::size_t kMaxPerDay = 20;
inline constexpr std::size_t kMaxQueueFiles = 50;
inline constexpr std::uint64_t kMaxQueueBytes = 262144;

/// Why filing stored nothing.
struct FileError {
  enum class Kind : std::uint8_t {
    Off,      ///< no setup in this process, or reports off (also when they went off while filing)
    Limited,  ///< refused by the rate limits
    Full,     ///< the queue is full
    Invalid,  ///< the report failed its check (`what` is the name), or its kind is "asked" ("kind")
    Io,       ///< the queue folder or file could not be written (`what` says why)
  };
  Kind kind = Kind::Off;
  std::string what;
  /// A sentence for logs; it holds nothing of the report but a field name.
  std::string message() const;
  bool operator==(const FileError&) const = default;
};

/// Files a report of `draft` with this process's setup (`install_setup`), the
/// version "0.3.8", the channel "release" and the wall clock's seconds (0 before
/// 1970). Off, writing nothing, while the setup is absent.
std::expected<std::filesystem::path, FileError> new_report(ReportDraft draft);

/// Completes `draft` into a report (a random id, the install id, this computer's
/// facts, and the encoder slot when `program` is "host") and files it into the
/// setup's folder. Off while the setup is absent or reports are off there.
std::expected<std::filesystem::path, FileError> build_report(std::string_view program, std::string_view version,
                                                             std::string_view channel, std::uint64_t at,
                                                             ReportDraft draft);

namespace report {
/// Stores a complete report into `folder`'s queue as "<at>-<id>.json" after the
/// switch, the check, the kind ("asked" is never filed), the rate limits and the
/// queue limits; then rewrites "recent" and looks at the switch again, removing
/// the file when reports went off meanwhile. Gives the queue file's path.
std::expected<std::filesystem::path, FileError> file(const std::filesystem::path& folder, const Report& report);
}  // namespace report

/// The install id kept in `folder`'s "install": its 32 lowercase hex digits
/// (white space around them ignored); anything else is replaced by a new random
/// id, written back as far as the folder allows.
std::string install_id(const std::filesystem::path& folder);

/// `n` random bytes as 2·n lowercase hex digits (the system's entropy; the clock
/// and process id only when that fails).
std::string random_bytes(std::size_t n);

/// One line of "recent": the report's seconds and its key.
struct RecentEntry {
  std::uint64_t at = 0;
  std::string key;
  bool operator==(const RecentEntry&) const = default;
};

/// The entries of a "recent" text: lines split at line feeds (a carriage return
/// at a line's end dropped), each "<seconds> <key>" split at the first space,
/// the seconds an unsigned decimal (one leading "+" allowed). Other lines are dropped.
std::vector<RecentEntry> read_recent(std::string_view text);

/// The ".json" files of the queue folder `folder` with their sizes, sorted by
/// path, then size; none when it cannot be listed.
std::vector<QueueEntry> queue_files(const std::filesystem::path& folder);

/// Writes `bytes` so that `path` holds either its old or its new content: a
/// temporary ".<name>.<8 hex>.tmp" beside it, flushed to the disk, then renamed
/// over it. The file is the user's alone (mode 0600): the temporary is created
/// with that mode, so it is never readable by other users, not even briefly.
std::expected<void, FsError> write_atomically(const std::filesystem::path& path, std::string_view bytes);

/// A copy of the process-wide encoder slot (nothing until the host's encoder
/// probe has chosen).
std::optional<Encoder> encoder_facts();
/// Replaces the encoder slot under its lock. Only the host's encoder probe calls it.
void set_encoder_facts(Encoder encoder);

}  // namespace brindlet_reports
