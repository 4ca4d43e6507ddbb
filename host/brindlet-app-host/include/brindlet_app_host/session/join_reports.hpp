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
/// refused join; must not block (filing belongs to the reports service, which
/// files nothing while reports are off).
class JoinReports {
 public:
  virtual ~JoinReports() = default;
  virtual void new_report(Report report) = 0;
};

/// Files nothing: the reports service of this build does not file yet.
std::shared_ptr<JoinReports> no_join_reports();

}  // namespace brindlet_app_host::session
