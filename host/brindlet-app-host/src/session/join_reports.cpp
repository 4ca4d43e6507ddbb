/*
 * Offers two JoinReports sinks, one that drops every report and one that moves its fields into a
 * draft and files it. A failed filing is only logged at debug level, so the caller never learns of
 * it.
 */
#include "brindlet_app_host/session/join_reports.hpp"

#include "brindlet_app_host/log.hpp"

#include <brindlet_reports/filing.hpp>

#include <array>

namespace brindlet_app_host::session {

// An unlisted word leaves path as it was, which keeps free text out of it. The four answers of
// path_word are all listed, so a new word there must be added here too.
Report& Report::with_path(std::string_view word) {
  static constexpr std::array<std::string_view, 8> known{"this_computer", "lan",       "public", "tailscale",
                                                         "relay",         "relay-tcp", "doors",  "doors+relay"};
  for (const auto k : known) {
    if (k == word) {
      path = std::string(word);
      break;
    }
  }
  return *this;
}

namespace {
class NoReports final : public JoinReports {
 public:
  void new_report(Report) override {}
};
class FiledReports final : public JoinReports {
 public:
  void new_report(Report report) override {
    brindlet_reports::ReportDraft draft;
    draft.kind = std::move(report.kind);
    draft.reason = std::move(report.reason);
    draft.step = std::move(report.step);
    draft.path = std::move(report.path);
    if (auto filed = brindlet_reports::new_report(std::move(draft)); !filed) {
      log::debug("reports", filed.error().message());
    }
  }
};
}  // namespace

std::shared_ptr<JoinReports> no_join_reports() { return std::make_shared<NoReports>(); }

std::shared_ptr<JoinReports> filed_join_reports() { return std::make_shared<FiledReports>(); }

}  // namespace brindlet_app_host::session
