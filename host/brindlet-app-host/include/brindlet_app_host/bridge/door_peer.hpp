// The viewer session at the doors as its media driver sees it
// (`brindlet_media_host::SessionPeer`).
//
// Control messages become the doors' control frames: `TrackClosed` and
// `TrackRefused` as they are, `NoticeBehind` as a `Notice` of the behind kind.
// `close` sends the close frame and starts the session's bye;
// `resend_video_config` re-sends a picture track's stored configuration with
// the current rate decision. `video_track` reads the rate decision of the
// session's open picture track, `snapshot` the session's counters: what its
// picture sinks sent and dropped, the connection's round-trip time, and the
// latest rate report and decision the session's rate tick gave (`note_stats`,
// `note_decision`, fed by the session's event pump).
//
// Made unattached (with the session's link, at admission); until `attach`,
// sends fail with "peer gone", `close` and `resend_video_config` do nothing
// and the readings are all zero. Safe from any thread; never blocks.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "brindlet_media_host/session_peer.hpp"
#include "brindlet_msp_quic/control_sender.hpp"
#include "brindlet_msp_quic/rate_report.hpp"

namespace brindlet_app_host::bridge {

class DoorPeer final : public brindlet_media_host::SessionPeer {
 public:
  DoorPeer() = default;
  DoorPeer(const DoorPeer&) = delete;
  DoorPeer& operator=(const DoorPeer&) = delete;

  /// Reaches the session through a copy of its control sender from now on.
  void attach(const brindlet_msp_quic::session::ControlSender& control);

  /// The doors' refusal of a frame ("message too large: ...", a full or
  /// closed queue) is the failure's text; "peer gone" before `attach`.
  std::expected<void, brindlet_media_host::SendFailure> send(
      const brindlet_media_host::ControlMessage& message) override;
  void close(std::uint8_t code) override;
  /// A track that is not an open picture track is ignored.
  void resend_video_config(const std::string& track) override;
  /// The decision of the open picture track with the lowest track number
  /// (a session watches one picture at a time): bitrate, FEC share, and the
  /// smooth, trial and congestion flags (bits 0, 1 and 2 of its flags).
  brindlet_media_host::VideoTrackState video_track() const override;
  /// Bytes and frames sent and parts dropped, summed over the open picture
  /// tracks; the round-trip time of the connection (infinity when unknown);
  /// the rate state from the latest report and decision.
  brindlet_media_host::SessionSnapshot snapshot() const override;

  /// The latest rate tick report of a picture track.
  void note_stats(const std::string& track, const brindlet_msp_quic::session::RateReport& report,
                  std::uint8_t report_byte);
  /// The latest rate decision of a picture track.
  void note_decision(const std::string& track, const brindlet_msp_quic::session::RateDecision& decision);

 private:
  std::optional<brindlet_msp_quic::session::ControlSender> control() const;

  mutable std::mutex mutex_;
  std::optional<brindlet_msp_quic::session::ControlSender> control_;
  std::optional<brindlet_msp_quic::session::RateReport> report_;
  std::uint8_t report_byte_ = 0;
  std::optional<brindlet_msp_quic::session::RateDecision> decision_;
};

}  // namespace brindlet_app_host::bridge
