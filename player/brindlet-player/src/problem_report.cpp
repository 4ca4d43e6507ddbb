#include "brindlet_player/problem_report.hpp"

#include <brindlet_reports/crash.hpp>
#include <brindlet_reports/filing.hpp>

#include <algorithm>

namespace brindlet_player {

std::string report_word(std::string_view text) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '+' || c == '-';
  };
  if (text.empty() || text.size() > 64 || !std::ranges::all_of(text, allowed)) return "other";
  return std::string(text);
}

void FolderReportFiler::file(const Report& report) {
  brindlet_reports::ReportDraft draft;
  draft.kind = report.kind;
  draft.reason = report.reason;
  draft.step = report.step;
  draft.path = report.path;
  draft.count = report.count;
  draft.durations.join_to_first_frame_ms = report.join_to_first_frame_ms;
  // Filing's outcome is the run's business in no case: a refused or failed
  // report changes nothing the Player does.
  (void)brindlet_reports::new_report(std::move(draft));
}

void install_crash_capture(const std::filesystem::path& folder) {
  if (brindlet_reports::crash::install(folder, "player")) brindlet_reports::crash::hook_terminate();
}

}  // namespace brindlet_player
