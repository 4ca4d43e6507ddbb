// The `social` phase: this computer's presence goes to the server when it
// changed, the newest social facts from the server go into the admission gate,
// and the sessions of the admissions they end are kicked.
#include "brindlet_app_host/pump/pass.hpp"

namespace brindlet_app_host::pump {

void Pass::social() {
  {
    std::lock_guard lock(c_.model.mutex());
    if (auto now = c_.model.presence(); now && now != c_.reported_presence) {
      c_.reported_presence = *now;
      c_.model.report_presence(*now);
    }
  }
  if (!c_.social_cell || c_.gate == nullptr) return;
  std::optional<brindlet_admission::SocialSnapshot> facts;
  {
    std::lock_guard lock(c_.social_cell->mutex);
    facts = std::exchange(c_.social_cell->facts, std::nullopt);
  }
  if (!facts) return;
  std::vector<std::string> ended;
  {
    // The one nesting the program allows here: the gate's mutex (taken inside
    // `apply_social_facts`) under the program state's.
    std::lock_guard lock(c_.state.mutex);
    ended = brindlet_admission::apply_social_facts(*c_.gate, *facts, c_.state.social);
  }
  if (!c_.end_visit) return;
  for (const std::string& visit : ended) c_.end_visit(visit);
}

}  // namespace brindlet_app_host::pump
