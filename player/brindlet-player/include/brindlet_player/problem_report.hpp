// `Report`: a problem report as the stream run builds it, and `ReportFiler`,
// which completes and writes it. The run ignores the filer's outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_player {

struct Report {
  std::string kind;    ///< "join_failed", ...
  std::string reason;  ///< a word (`report_word`)
  std::optional<std::string> step;
  std::optional<std::string> path;  ///< "doors" or "doors+relay"
  std::optional<std::uint32_t> count;
  /// The report's `durations`.`join_to_first_frame_ms`; the other durations
  /// are left out.
  std::optional<std::uint64_t> join_to_first_frame_ms = std::nullopt;
  friend bool operator==(const Report&, const Report&) = default;
};

/// A report's reason as filed: 1 to 64 characters of a-z, 0-9, "_", ".", "+"
/// and "-"; any other text becomes "other".
std::string report_word(std::string_view text);

class ReportFiler {
 public:
  virtual ~ReportFiler() = default;
  /// Completes `report` and writes it into the reports folder; does nothing
  /// without one. Never fails to its caller.
  virtual void file(const Report& report) = 0;
};

/// The Player's filer: each report becomes a draft filed through the problem
/// reports of this process, so it lands in the folder `crash::install` was
/// given (as the program "player"), within that folder's limits. Files nothing
/// in a run started without a reports folder.
class FolderReportFiler final : public ReportFiler {
 public:
  void file(const Report& report) override;
};

/// Sets up problem reports and crash capture for this process in `folder`,
/// as the program "player".
void install_crash_capture(const std::filesystem::path& folder);

}  // namespace brindlet_player
