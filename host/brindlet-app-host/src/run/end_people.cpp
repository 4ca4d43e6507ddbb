#include "brindlet_app_host/run/end_people.hpp"

#include <brindlet_model/host/words.hpp>

namespace brindlet_app_host::run {

std::vector<std::string> end_people_at_stop(HostModelService& service, std::int64_t wall_ms) {
  using brindlet_model::Value;
  std::lock_guard lock(service.mutex());
  auto& state = service.host();
  std::vector<std::string> ids;
  const auto code = brindlet_model::end_code(brindlet_model::EndReason::HostEnded, false);
  for (const auto& row : state.people) {
    ids.push_back(row.id);
    state.visits.erase(row.id);
    if (row.came_by == brindlet_model::CameBy::Link && state.view_link.viewers > 0) state.view_link.viewers -= 1;
    brindlet_model::Map data;
    data.emplace("code", Value(code));
    state.model.tell_moment(row.id, "session.ended", wall_ms, Value(std::move(data)));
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
