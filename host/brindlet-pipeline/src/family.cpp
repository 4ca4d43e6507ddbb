/*
 * Supplies the default answers of a track family that only sends live: the past, client records
 * and client audio are refused, and controls, rights changes and the periodic calls do nothing.
 */
#include "brindlet_pipeline/family.hpp"

namespace brindlet_pipeline {

// Moving the outlet into an inner scope destroys it before the refusal is returned, instead of
// leaving that to the end of the parameter's life.
std::expected<PastOpen, Refusal> TrackFamily::open_past(const SessionRights&, const TrackName&, Outlet outlet,
                                                        std::uint64_t, PastAllowance) {
  { Outlet dropped = std::move(outlet); }
  return std::unexpected(Refusal{"nothing_kept", "this track family keeps nothing", std::nullopt});
}

void TrackFamily::control(SessionId, const TrackName&, const MediaControl&) {}

void TrackFamily::rights_changed(const SessionRights&, const TrackName&) {}

// Stays false unless a family overrides it.
bool TrackFamily::has_subscriber(SessionId, const TrackName&) const { return false; }

std::expected<void, Refusal> TrackFamily::accept_records(SessionId, const TrackName&, const TrackRecord&) {
  return std::unexpected(Refusal{"direction", "this track does not accept records from clients", std::nullopt});
}

std::expected<void, Refusal> TrackFamily::accept_audio(SessionId, const TrackName&, const VoicePacket&) {
  return std::unexpected(Refusal{"direction", "this track does not accept audio from clients", std::nullopt});
}

void TrackFamily::poll(std::vector<FamilyEvent>&) {}

void TrackFamily::stats(std::vector<PipelineStats>&) {}

void TrackFamily::maintain(std::vector<MediaChange>&) {}

}  // namespace brindlet_pipeline
