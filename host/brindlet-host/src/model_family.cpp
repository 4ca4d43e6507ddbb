/*
 * Hands the pipeline's track calls to `service_`, describing each session as a `TrackSession`; no
 * participant state is kept here.
 */
#include "brindlet_host/model_family.hpp"

namespace brindlet_host {

namespace bp = brindlet_pipeline;

std::expected<bp::TrackMedia, bp::Refusal> ModelFamily::open(const bp::SessionRights& rights,
                                                             const bp::TrackName& track, bp::Outlet outlet) {
  if (auto opened = service_->open(TrackSession::of(rights), track, std::move(outlet)); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return bp::TrackMedia{bp::RecordsMedia{schema}};
}

void ModelFamily::close(bp::SessionId session, const bp::TrackName& track) { service_->close(session, track); }

void ModelFamily::rights_changed(const bp::SessionRights& rights, const bp::TrackName& track) {
  // The table calls this once per subscribed track; the grant is the session's.
  if (track.text() != "model.state" && track.text() != "model.commands") return;
  // With both tracks subscribed, the second call finds the grant already equal and changes
  // nothing.
  service_->rights_changed(TrackSession::of(rights));
}

std::expected<void, bp::Refusal> ModelFamily::accept_records(bp::SessionId session, const bp::TrackName& track,
                                                             const bp::TrackRecord& record) {
  // A record brings no rights, so the session is described as a guest with no person. That counts
  // only if it has no participant yet; an existing one keeps its grant.
  return service_->accept_records(TrackSession{session, true, std::nullopt}, track, record);
}

void ModelFamily::poll(std::vector<bp::FamilyEvent>& events) { service_->poll(events); }

}  // namespace brindlet_host
