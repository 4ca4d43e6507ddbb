// What a refused join leaves behind besides its refusal: one problem report of
// kind "join_failed". The reports service is a neighbour of the acceptor; it
// reaches it through `JoinReports`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_app_host::session {

/// The seed of one problem report.
struct Report {
  std::string kind;
  std::string reason;
  std::string step;
  /// How the peer reached the host; only the known words are kept.
  std::optional<std::string> path;

  /// Sets `path` to `word` when it is one of "this_computer", "lan", "public",
  /// "tailscale", "relay", "relay-tcp", "doors", "doors+relay"; any other word
  /// leaves it unset.
  Report& with_path(std::string_view word);

  bool operator==(const Report&) const = default;
};

/// Files problem reports. Called on the host's runtime thread, once per
/// refused join; must stay short: filing reads two small files and writes only
/// what passes its rate limits (at most 20 reports a day).
class JoinReports {
 public:
  virtual ~JoinReports() = default;
  virtual void new_report(Report report) = 0;
};

/// Files nothing.
std::shared_ptr<JoinReports> no_join_reports();

/// Files each report into the process's reports folder (nothing while reports
/// are not set up or are off); a report that is not filed is told at debug level.
std::shared_ptr<JoinReports> filed_join_reports();

}  // namespace brindlet_app_host::session
