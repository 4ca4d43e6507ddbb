#include "brindlet_app_host/run/end_people.hpp"

#include "brindlet_app_host/program/model_program.hpp"

#include <brindlet_model/host/words.hpp>

namespace brindlet_app_host::run {

std::vector<std::string> end_people_at_stop(HostModelService& service, std::int64_t wall_ms) {
  std::lock_guard lock(service.mutex());
  auto& state = service.host();
  HostModelProgram program(state);
  std::vector<std::string> ids;
  for (const auto& row : state.people) {
    ids.push_back(row.id);
    if (row.came_by == brindlet_model::CameBy::Link && state.view_link.viewers > 0) state.view_link.viewers -= 1;
    // Kept and told while the row is still live, so the kept entry is the live one.
    program.end_session(row.id, brindlet_model::EndReason::HostEnded, false, wall_ms);
  }
  state.people.clear();
  service.status().people.clear();
  if (!ids.empty()) {
    state.outcomes.push_back(brindlet_model::outcome::EndSessions{ids, brindlet_model::EndReason::HostEnded});
  }
  service.refresh_model();
  service.flush();
  return ids;
}

}  // namespace brindlet_app_host::run
