// `ControlSender`: the program's handle on one session. It queues control
// frames for the peer, finds the session's video tracks, re-sends a video
// track's configuration with the current rate decision, and closes the session
// in order: a close frame, then a bye that closes the link once the control
// writer has ended or 2 s have passed. Every operation is non-blocking and may
// be called from any thread; copies share one session.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "brindlet_msp/control_sender.hpp"
#include "brindlet_msp_quic/session.hpp"

namespace brindlet_msp_quic::session {

class ControlSender {
 public:
  explicit ControlSender(std::shared_ptr<SessionShared> shared, boost::asio::any_io_executor executor)
      : shared_(std::move(shared)), executor_(std::move(executor)) {}

  /// Frames `body` as `kind` (flags 0) and queues it; a full or closed queue,
  /// or a body the session cannot carry, drops it without a report.
  void send_frame(std::uint8_t kind, std::span<const std::uint8_t> body) const;
  /// Encodes and queues a `Notice`: the queue's or the encoder's refusal.
  std::expected<void, brindlet_msp::SendError> send_notice(const brindlet_msp::Notice& notice) const;
  std::expected<void, brindlet_msp::SendError> send_track_config(const brindlet_msp::TrackConfig& config) const;
  std::expected<void, brindlet_msp::SendError> send_track_closed(std::string_view track, std::uint16_t id,
                                                                 std::string_view reason) const;
  std::expected<void, brindlet_msp::SendError> send_track_refused(std::string_view track, std::uint16_t status,
                                                                  std::string_view error,
                                                                  std::string_view message) const;

  /// The open video track named `name` (byte for byte). Errors: "video track
  /// not open: {name}", "not a video track: {name}".
  std::expected<std::shared_ptr<VideoTrackState>, std::string> video_track(std::string_view name) const;

  /// Queues a copy of the track's stored `TrackConfig` with the current
  /// decision's bitrate and FEC percent; the stored configuration is not
  /// changed. Nothing is sent for a track not configured yet. Errors: those of
  /// `video_track`.
  std::expected<void, std::string> resend_video_config(std::string_view name) const;

  /// Queues a close frame with `code`, marks the session closing and starts
  /// the bye: once the control writer has ended, or after 2 s, the link closes
  /// (QUIC: application `code`, reason "bye"). Never waits; each call queues
  /// one more close frame and starts one more bye.
  void close(std::uint8_t code) const;

  const std::shared_ptr<SessionShared>& shared() const { return shared_; }

 private:
  brindlet_msp::ControlSender queue() const { return brindlet_msp::ControlSender(shared_->control); }

  std::shared_ptr<SessionShared> shared_;
  boost::asio::any_io_executor executor_;
};

/// What `start` hands back for the program.
struct SessionHandle {
  ControlSender control;
  std::uint64_t session_id = 0;
  std::uint16_t session_number = 0;
  std::optional<std::string> identity{};
  brindlet_msp::Hello hello{};
  brindlet_msp::Welcome welcome{};
  /// The peer's address (0.0.0.0 port 0 when the binding has none).
  boost::asio::ip::udp::endpoint peer{};
  std::shared_ptr<EventChannel> events{};
  /// The session came over a relay leg (over QUIC or the WebSocket carrier):
  /// `peer` is then the relay's address, not the viewer's.
  bool relayed = false;
};

/// Builds the session of an admitted join and starts its tasks on `executor`
/// (see session.hpp). One `Subscribe` event goes out for every entry of the
/// `Hello`'s `subscribe` list, duplicates included; the subscriptions table
/// keeps the last entry of each name. Sessions that came over a relay leg run
/// under the WebTransport door's limits.
SessionHandle start(server::JoinedSession join, boost::asio::any_io_executor executor, SessionTimings timings = {});

}  // namespace brindlet_msp_quic::session
