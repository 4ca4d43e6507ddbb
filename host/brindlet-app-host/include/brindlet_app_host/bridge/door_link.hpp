// The session link the track table holds for one viewer session at the doors.
//
// The acceptor makes a `DoorLink` when it admits a join, before the session
// exists, and enters it into the track table with the session. Until the
// viewer session attaches the started session (`attach`), every outlet answers
// `PeerGone` and opened tracks and rights are not announced. Once attached, the
// link reaches the session through the doors' own `SessionLink`:
//
// - outlets: the doors' video sink, audio sink and records sink, each behind
//   a pipeline sender that hands the ring item's encoded bytes on as a view of
//   its pool slot (nothing copied here; the sink packetises straight from it)
//   and maps the send errors one to one. Every outlet made also enters its
//   track into the session's open-track registry (`control()`), where the
//   media driver finds its id and closes it. Its withdrawal, run by the table
//   when the family refuses the track, takes it out of the doors and the
//   registry again without a word to the viewer;
// - `opened`: the track's media description becomes the doors' track setup
//   and the track's `TrackConfig` goes to the viewer;
// - `rights`: a permissions notice with the role's number and the permission
//   bits (controller, mouse, keyboard, keyboard-as-controller);
// - `ended`: the reason is recorded in the session's state, where the media
//   driver sees it and closes the session with the reason's close code.
//
// Thread safety: every operation may be called from any thread; the track
// table calls them with its own mutex held, and the link only takes its own
// and the doors' locks after it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "brindlet_app_host/bridge/door_peer.hpp"
#include "brindlet_media_host/control_sender.hpp"
#include "brindlet_media_host/driver.hpp"
#include "brindlet_msp_quic/control_sender.hpp"
#include "brindlet_msp_quic/link.hpp"
#include "brindlet_pipeline/outlet.hpp"
#include "brindlet_pipeline/track_table.hpp"

namespace brindlet_app_host::bridge {

/// What the host settles for the tracks of the sessions it serves.
struct DoorLinkSettings {
  /// FEC share, audio redundancy limit, pacing, controller flag, records
  /// sizes and budget.
  brindlet_msp_quic::link::LinkSettings link;
  /// Temporal layers of a video track whose subscription names none.
  std::uint8_t default_temporal_layers = 1;
  /// The viewer's bitrate cap, when it set one.
  std::optional<std::uint32_t> bitrate_cap_kbps;
};

/// What the join settled that the outlets need, read from the session's
/// `Hello` and `Welcome`: the media mode and datagram size the `Welcome`
/// chose, forward error correction when both sides offered it, the viewer's
/// audio redundancy and the cap of `settings`.
brindlet_msp_quic::link::JoinMedia join_media(const brindlet_msp_quic::session::SessionHandle& handle,
                                              const DoorLinkSettings& settings);

/// The doors' track setup for a track's media description: a picture's codec,
/// chroma, depth, rate, size, bitrate, codec configuration (empty until the
/// encoder gave one), colour and HDR metadata; a sound format's rate, channels,
/// block length and bitrate; a records track has no parameters.
brindlet_msp_quic::link::TrackSetup track_setup(const brindlet_pipeline::TrackMedia& media);

/// A doors send error as the pipeline's outlet error (same kind, same text).
brindlet_pipeline::OutletError outlet_error(const brindlet_msp_quic::sink::SendError& error);

/// The piece of a picture a ring item carries: the unit's valid bytes (a view
/// of its pool slot; empty when the item holds no unit), its frame number and
/// key mark, its capture time (also the time it went into the encoder) and its
/// publish time as the time the encoder gave it: the item keeps no separate
/// encoder times, so the sink counts the whole encoding as encoder time.
brindlet_msp_quic::sink::FramePiece frame_piece(const brindlet_pipeline::RingItem& item);

/// The pipeline's video sender over a doors video sender. The flags word
/// passes unchanged: both use bit 0 for the first unit, bit 8 for the last and
/// bit 16 for a refresh (the keyframe mark). Null `door` gives null.
std::unique_ptr<brindlet_pipeline::VideoSender> video_sender(
    std::unique_ptr<brindlet_msp_quic::sink::VideoSender> door);

/// See the file comment.
class DoorLink final : public brindlet_pipeline::SessionLink {
 public:
  /// An unattached link: outlets answer `PeerGone`.
  DoorLink();
  DoorLink(const DoorLink&) = delete;
  DoorLink& operator=(const DoorLink&) = delete;

  /// Attaches the started session: its shared state, a copy of its control
  /// sender, `executor` (its runtime), its number, `settings` and what its join
  /// settled. Replaces an earlier attachment. The session's peer (`peer()`)
  /// is attached to the same session.
  void attach(const brindlet_msp_quic::session::SessionHandle& handle, boost::asio::any_io_executor executor,
              const DoorLinkSettings& settings = {});
  /// Whether a session is attached.
  [[nodiscard]] bool attached() const;

  [[nodiscard]] std::expected<brindlet_pipeline::Outlet, brindlet_pipeline::OutletError> video_outlet(
      const brindlet_pipeline::TrackName& track) override;
  [[nodiscard]] std::expected<brindlet_pipeline::Outlet, brindlet_pipeline::OutletError> audio_outlet(
      const brindlet_pipeline::TrackName& track) override;
  [[nodiscard]] std::expected<brindlet_pipeline::Outlet, brindlet_pipeline::OutletError> records_outlet(
      const brindlet_pipeline::TrackName& track) override;
  /// Sends the track's `TrackConfig`; a failure is logged by the doors' link.
  void opened(const brindlet_pipeline::TrackName& track, const brindlet_pipeline::TrackMedia& media) override;
  /// Queues the permissions notice; nothing before `attach`.
  void rights(brindlet_pipeline::Role role, brindlet_pipeline::Permissions permissions) override;
  /// Records `reason` in `state()` (the first reason stays).
  void ended(brindlet_pipeline::EndReason reason) override;

  /// The doors' link underneath (also where the program reads its stored blob
  /// and flag).
  [[nodiscard]] const std::shared_ptr<brindlet_msp_quic::link::SessionLink>& door() const noexcept { return door_; }
  /// The session as its media driver sees it.
  [[nodiscard]] const std::shared_ptr<DoorPeer>& peer() const noexcept { return peer_; }
  /// The session's open-track registry and control messages, for its media
  /// driver; every outlet made here enters its track.
  [[nodiscard]] const std::shared_ptr<brindlet_media_host::ControlSender>& control() const noexcept {
    return control_;
  }
  /// The session's end reason (255 while it runs), shared with its media driver.
  [[nodiscard]] const std::shared_ptr<brindlet_media_host::SessionState>& state() const noexcept { return state_; }
  /// The rate cell that the registry keeps for the picture track `track`
  /// (set from the track's rate decisions; read when the track closes), or
  /// null for a track no video outlet was made for.
  [[nodiscard]] std::shared_ptr<brindlet_media_host::SenderRate> sender_rate(const std::string& track) const;

 private:
  // Enters the live track `name` of the attached session into the registry and gives
  // `outlet`, made for it, the withdrawal that takes it out of the doors' books and
  // the registry again.
  void register_track(const std::string& name, bool video, brindlet_pipeline::Outlet& outlet);

  std::shared_ptr<brindlet_msp_quic::link::SessionLink> door_ = std::make_shared<brindlet_msp_quic::link::SessionLink>();
  std::shared_ptr<DoorPeer> peer_ = std::make_shared<DoorPeer>();
  std::shared_ptr<brindlet_media_host::ControlSender> control_ =
      std::make_shared<brindlet_media_host::ControlSender>(peer_);
  std::shared_ptr<brindlet_media_host::SessionState> state_ = std::make_shared<brindlet_media_host::SessionState>();
  mutable std::mutex mutex_;
  std::shared_ptr<brindlet_msp_quic::session::SessionShared> session_;
  std::map<std::string, std::shared_ptr<brindlet_media_host::SenderRate>, std::less<>> rates_;
};

}  // namespace brindlet_app_host::bridge
