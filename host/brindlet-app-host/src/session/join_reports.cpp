#include "brindlet_app_host/session/join_reports.hpp"

#include <array>

namespace brindlet_app_host::session {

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
}  // namespace

std::shared_ptr<JoinReports> no_join_reports() { return std::make_shared<NoReports>(); }

}  // namespace brindlet_app_host::session
