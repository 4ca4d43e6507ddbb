/*
 * Connects cursor tracks to the shared cursor state: opening registers the outlet's sender under
 * its session, closing removes it by session alone, and polling reports subscribers dropped after
 * failed sends.
 */
#include "brindlet_pipeline/cursor.hpp"

namespace brindlet_pipeline {

std::expected<TrackMedia, Refusal> CursorFamily::open(const SessionRights& rights, const TrackName& track,
                                                      Outlet outlet) {
  if (outlet.outlet_class() != OutletClass::records)
    return std::unexpected(Refusal{"bad_outlet", "cursor needs a records outlet", std::nullopt});
  // False selects the cursor list, not the shapes list.
  state_->add(false, track, outlet.take_records(), rights.session);
  return TrackMedia{RecordsMedia{1}};
}

void CursorFamily::close(SessionId session, const TrackName&) { state_->remove(false, session); }

void CursorFamily::poll(std::vector<FamilyEvent>& events) { state_->take_lost(info().name, events); }

}  // namespace brindlet_pipeline
