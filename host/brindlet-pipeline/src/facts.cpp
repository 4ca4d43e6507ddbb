/*
 * Subscribes a session to the facts by placing its records sender in the outlet the model holds
 * for its rights, and ends that through the model again. Refusals are decided before the model's
 * mutex is taken; the outlet's track and sender change together under it.
 */
#include "brindlet_pipeline/facts.hpp"

namespace brindlet_pipeline {

std::expected<TrackMedia, Refusal> FactsFamily::open(const SessionRights& rights, const TrackName& track,
                                                     Outlet outlet) {
  if (outlet.outlet_class() != OutletClass::records) {
    return std::unexpected(Refusal{"bad_outlet", "facts need a records outlet", std::nullopt});
  }
  if (track.variant()) {
    return std::unexpected(Refusal{"unknown_track", std::string(track.text()) + " has no variants", std::nullopt});
  }
  std::lock_guard lock(model_->mutex());
  OutletQueue& facts = model_->facts_outlet(rights);
  facts.track = track;
  facts.sender = outlet.take_records();
  return TrackMedia{RecordsMedia{schema}};
}

void FactsFamily::close(SessionId session, const TrackName& track) {
  std::lock_guard lock(model_->mutex());
  model_->close_facts(session, track);
}

}  // namespace brindlet_pipeline
