/*
 * Connects voice tracks to the hub: opening a track opens the hub's session, closing it closes
 * that session, and packets are passed straight on.
 */
#include <fmt/format.h>

#include "brindlet_voice/hub.hpp"

namespace brindlet_voice {

namespace bp = brindlet_pipeline;

VoiceFamily::VoiceFamily(std::shared_ptr<VoiceHub> hub) : hub_(std::move(hub)) {}

bp::TrackInfo VoiceFamily::info() const { return bp::infos::voice; }

std::expected<bp::TrackMedia, bp::Refusal> VoiceFamily::open(const bp::SessionRights& rights,
                                                             const bp::TrackName& track, bp::Outlet outlet) {
  { bp::Outlet dropped = std::move(outlet); }  // nothing goes back to the viewer
  // Each session has a single voice in the hub, so a track name with a variant is refused before
  // anything is opened.
  if (track.variant()) {
    return std::unexpected(
        bp::Refusal{"unknown_track", fmt::format("{}: this computer takes one voice track", track.text()), {}});
  }
  if (auto opened = hub_->open(rights.session.value); !opened) {
    return std::unexpected(bp::Refusal{"failed", std::move(opened.error()), {}});
  }
  return bp::TrackMedia{bp::AudioMedia{bp::AudioFormat{voice_rate, 1, frame_samples}, 32'000}};
}

void VoiceFamily::close(bp::SessionId session, const bp::TrackName&) { hub_->close(session.value); }

// Reports success even when the hub drops the packet because its session is unknown or has no
// talker.
std::expected<void, bp::Refusal> VoiceFamily::accept_audio(bp::SessionId session, const bp::TrackName&,
                                                           const bp::VoicePacket& packet) {
  hub_->accept(session.value, packet);
  return {};
}

}  // namespace brindlet_voice
