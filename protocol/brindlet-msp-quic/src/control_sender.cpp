/*
 * Puts outgoing control messages on the session's queue, looks up open video tracks by name and
 * starts the session's close. Nothing here writes to the link itself: frames wait in the queue for
 * a writer to take them. The state is shared with the rest of the session, so track lookups hold
 * the tracks lock and a track's config is read under that track's own lock.
 */
#include <utility>
#include "brindlet_msp_quic/control_sender.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "brindlet_msp/wire.hpp"

namespace brindlet_msp_quic::session {

namespace asio = boost::asio;

void ControlSender::send_frame(std::uint8_t kind, std::span<const std::uint8_t> body) const {
  // A body that does not fit the 16-bit length is never framed (the length
  // would wrap and break the peer's framing); the queue refuses one the
  // session cannot carry.
  if (body.size() + 2 > 0xffff) return;
  brindlet_msp::ControlFrameBytes frame(4 + body.size());
  // The length counts the kind and the zero byte after it as well as the body, but not its own two
  // bytes: a 5-byte body gives length 7 in a 9-byte frame.
  brindlet_msp::store_u16(frame.data(), static_cast<std::uint16_t>(body.size() + 2));
  frame[2] = kind;
  frame[3] = 0;
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  (void)shared_->control->offer(std::move(frame));
}

std::expected<void, brindlet_msp::SendError> ControlSender::send_notice(const brindlet_msp::Notice& notice) const {
  return queue().send_notice(notice);
}

std::expected<void, brindlet_msp::SendError> ControlSender::send_track_config(
    const brindlet_msp::TrackConfig& config) const {
  return queue().send_track_config(config);
}

std::expected<void, brindlet_msp::SendError> ControlSender::send_track_closed(std::string_view track,
                                                                              std::uint16_t id,
                                                                              std::string_view reason) const {
  return queue().send_track_closed(track, id, reason);
}

std::expected<void, brindlet_msp::SendError> ControlSender::send_track_refused(std::string_view track,
                                                                               std::uint16_t status,
                                                                               std::string_view error,
                                                                               std::string_view message) const {
  return queue().send_track_refused(track, status, error, message);
}

// Goes from name to track number to state under one lock, so both maps are seen at the same
// moment. The returned handle keeps the state alive after the lock is dropped, even if the track
// is closed meanwhile.
std::expected<std::shared_ptr<VideoTrackState>, std::string> ControlSender::video_track(std::string_view name) const {
  std::lock_guard lock(shared_->tracks_mutex);
  const LiveTrack* live = shared_->live.find(name);
  if (!live) return std::unexpected(fmt::format("video track not open: {}", name));
  auto it = shared_->video.find(live->number);
  if (it == shared_->video.end()) return std::unexpected(fmt::format("not a video track: {}", name));
  return it->second;
}

std::expected<void, std::string> ControlSender::resend_video_config(std::string_view name) const {
  auto track = video_track(name);
  if (!track) return std::unexpected(std::move(track.error()));
  brindlet_msp::TrackConfig copy;
  {
    std::lock_guard lock((*track)->mutex);
    // A track that has no config yet counts as success, with nothing sent.
    if (!(*track)->config) return {};
    copy = *(*track)->config;
    if (copy.video) {
      // The stored config may hold older figures, so the copy takes the bitrate and FEC share from
      // the current decision; the stored one is not touched.
      const auto [bitrate, fec] = (*track)->decision.load();
      copy.video->bitrate_kbps = bitrate;
      copy.video->fec_percent = fec;
    }
  }
  (void)send_track_config(copy);
  // The track's lock is already released when the copy is queued. An error from this method means
  // only that the name is not an open video track.
  return {};
}

// The close frame is queued before the closing flag is set. Its length of 3 covers the kind 0x7F,
// the zero byte and the code. The spawned task holds its own copies of what it needs, so it does
// not depend on this sender staying alive.
void ControlSender::close(std::uint8_t code) const {
  (void)shared_->control->offer(brindlet_msp::ControlFrameBytes{0x03, 0x00, 0x7F, 0x00, code});
  shared_->closing.store(true, std::memory_order_release);
  // The bye: gives the control writer up to the bye time to send the close
  // frame, then closes the link.
  asio::co_spawn(
      executor_,
      [binding = shared_->binding, closed = shared_->control_closed, wait = shared_->timings.bye,
       code]() -> asio::awaitable<void> {
        co_await closed->wait(Clock::now() + wait);
        binding->close(code, "bye");
      },
      asio::detached);
}

}  // namespace brindlet_msp_quic::session
