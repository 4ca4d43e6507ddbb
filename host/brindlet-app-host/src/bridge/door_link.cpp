/*
 * Connects a pipeline's outlets to the media doors of one session. attach supplies the session to
 * the peer and the door; after that each outlet request gets a sender from the door, wraps it, and
 * registers the track with the control side. Registration also gives the outlet a hook that undoes
 * the track if it is withdrawn. Picture tracks additionally get a shared rate cell, which
 * sender_rate looks up by name.
 */
#include "brindlet_app_host/bridge/door_link.hpp"

#include "bridge/outlet_senders.hpp"
#include "brindlet_msp_quic/unit_streams.hpp"

namespace brindlet_app_host::bridge {

namespace bp = brindlet_pipeline;
namespace mq = brindlet_msp_quic;

DoorLink::DoorLink() = default;

void DoorLink::attach(const mq::session::SessionHandle& handle, boost::asio::any_io_executor executor,
                      const DoorLinkSettings& settings) {
  const auto& shared = handle.control.shared();
  mq::link::Attachment a;
  a.session = shared;
  a.control = std::make_shared<mq::session::ControlSender>(handle.control);
  a.executor = executor;
  a.session_number = handle.session_number;
  a.default_temporal_layers = settings.default_temporal_layers;
  a.settings = settings.link;
  a.join = join_media(handle, settings);
  // The starter is set only when the joined media mode is stream; for other modes the field keeps
  // its default.
  if (a.join.media == brindlet_msp::MediaMode::stream) a.start_unit_streams = mq::session::unit_streams_starter(shared, executor);
  {
    // The session is published before the door is attached, so an outlet obtained through that
    // attachment already finds it in register_track. The lock ends before the peer and the door
    // are called, so mutex_ is not held during their work.
    std::lock_guard lock(mutex_);
    session_ = shared;
  }
  peer_->attach(handle.control);
  door_->attach(std::move(a));
}

bool DoorLink::attached() const {
  std::lock_guard lock(mutex_);
  return session_ != nullptr;
}

// Before attach, or when the track is not live, this returns quietly and the outlet stays usable
// but unregistered, without a withdrawal hook. mutex_ and tracks_mutex are taken one after the
// other, never nested, so no lock order arises between them.
void DoorLink::register_track(const std::string& name, bool video, bp::Outlet& outlet) {
  std::shared_ptr<mq::session::SessionShared> session;
  {
    std::lock_guard lock(mutex_);
    session = session_;
  }
  if (!session) return;
  std::optional<std::uint16_t> number;
  {
    std::lock_guard tracks(session->tracks_mutex);
    if (const auto* live = session->live.find(name)) number = live->number;
  }
  if (!number) return;
  std::shared_ptr<brindlet_media_host::SenderRate> rate;
  if (video) {
    // A new cell replaces the one from an earlier outlet of the same name. Holders of the old cell
    // keep it alive but are no longer found through sender_rate.
    rate = std::make_shared<brindlet_media_host::SenderRate>();
    std::lock_guard lock(mutex_);
    rates_[name] = rate;
  }
  control_->track_opened(name, *number, std::move(rate));
  // The doors numbered the track before its family answered. Refused, the track is let
  // go again without a word to the viewer, who was never sent its configuration;
  // kept, its name would stay taken and every later outlet of it be refused "track
  // already live". Its rate cell may stay until the next picture outlet of the name
  // replaces it: a track that never sent gets no rate decisions.
  outlet.set_withdrawal([weak = std::weak_ptr(session), control = control_, name, id = *number] {
    // The weak pointer keeps a stored outlet from holding the session alive. With the session gone
    // there is nothing to clean up in it, but the control side is still told.
    if (auto shared = weak.lock()) {
      std::lock_guard tracks(shared->tracks_mutex);
      // Number and name must both match, because the number may meanwhile belong to another track:
      // if 3 has passed from "cam" to "mic", withdrawing "cam" must leave 3 alone.
      if (const auto* live = shared->live.find(id); live != nullptr && live->name == name) {
        shared->live.remove(id);
        // The hook does not record the track's kind, so all three tables are cleared; erasing an
        // absent number has no effect.
        shared->video.erase(id);
        shared->audio.erase(id);
        shared->records.erase(id);
      }
    }
    control->track_withdrawn(name, id);
  });
}

// Gives null for a name that never had a picture outlet registered, including audio and records
// tracks.
std::shared_ptr<brindlet_media_host::SenderRate> DoorLink::sender_rate(const std::string& track) const {
  std::lock_guard lock(mutex_);
  auto it = rates_.find(track);
  return it == rates_.end() ? nullptr : it->second;
}

std::expected<bp::Outlet, bp::OutletError> DoorLink::video_outlet(const bp::TrackName& track) {
  auto door = door_->video_outlet(track.text());
  if (!door) return std::unexpected(outlet_error(door.error()));
  bp::Outlet outlet(video_sender(std::move(*door)));
  register_track(std::string(track.text()), true, outlet);
  return outlet;
}

std::expected<bp::Outlet, bp::OutletError> DoorLink::audio_outlet(const bp::TrackName& track) {
  auto door = door_->audio_outlet(track.text());
  if (!door) return std::unexpected(outlet_error(door.error()));
  bp::Outlet outlet(audio_sender(std::move(*door)));
  register_track(std::string(track.text()), false, outlet);
  return outlet;
}

// Passing false means no rate cell is made, as for audio.
std::expected<bp::Outlet, bp::OutletError> DoorLink::records_outlet(const bp::TrackName& track) {
  auto door = door_->records_outlet(track.text());
  if (!door) return std::unexpected(outlet_error(door.error()));
  bp::Outlet outlet(records_sender(std::move(*door)));
  register_track(std::string(track.text()), false, outlet);
  return outlet;
}

void DoorLink::opened(const bp::TrackName& track, const bp::TrackMedia& media) {
  door_->open_track(track.text(), track_setup(media));
}

void DoorLink::rights(bp::Role role, bp::Permissions permissions) {
  door_->notice(static_cast<std::uint32_t>(role), permissions);
}

void DoorLink::ended(bp::EndReason reason) {
  std::lock_guard lock(state_->mutex);
  // 255 marks that no reason is set yet, so the first reason stays and later calls change nothing.
  if (state_->end_reason == 255) state_->end_reason = static_cast<std::uint8_t>(reason);
}

}  // namespace brindlet_app_host::bridge
