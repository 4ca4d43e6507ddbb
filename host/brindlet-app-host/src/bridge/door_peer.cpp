/*
 * Lets the media host's driver talk to one session's viewer and read its state. Messages, closing
 * and configuration resends go out through a control sender that attach installs; before that,
 * sending fails and the other calls do nothing. Snapshots combine live counters from the session's
 * picture tracks with the last rate report and decision noted here. mutex_ guards only this
 * object's own fields, while the session's track tables have their own lock.
 */
#include "brindlet_app_host/bridge/door_peer.hpp"

#include <limits>
#include <type_traits>
#include <variant>
#include <vector>

#include "brindlet_msp_quic/records_stream.hpp"

namespace brindlet_app_host::bridge {

namespace mh = brindlet_media_host;
namespace mq = brindlet_msp_quic;

void DoorPeer::attach(const mq::session::ControlSender& control) {
  std::lock_guard lock(mutex_);
  control_.emplace(control);
}

// Returns a copy, so callers can send or close without holding mutex_. It also lets snapshot lock
// mutex_ itself later without locking it twice.
std::optional<mq::session::ControlSender> DoorPeer::control() const {
  std::lock_guard lock(mutex_);
  return control_;
}

namespace {

std::expected<void, mh::SendFailure> sent(const std::expected<void, brindlet_msp::SendError>& result) {
  if (!result) return std::unexpected(mh::SendFailure{result.error().text()});
  return {};
}

// Whether the session's live track numbered `id` is the track `name`.
bool live_as(mq::session::SessionShared& shared, std::uint16_t id, const std::string& name) {
  std::lock_guard tracks(shared.tracks_mutex);
  const auto* live = shared.live.find(id);
  return live != nullptr && live->name == name;
}

// The session's open picture tracks, in track number order.
std::vector<std::shared_ptr<mq::session::VideoTrackState>> picture_tracks(mq::session::SessionShared& shared) {
  // The shared pointers are copied under the lock, so callers can read the tracks after it is
  // released even if one is removed meanwhile.
  std::vector<std::shared_ptr<mq::session::VideoTrackState>> out;
  std::lock_guard tracks(shared.tracks_mutex);
  for (const auto& [number, track] : shared.video) out.push_back(track);
  return out;
}

}  // namespace

std::expected<void, mh::SendFailure> DoorPeer::send(const mh::ControlMessage& message) {
  // The this-> is needed because the new local variable already hides the member function in its
  // own initialiser.
  auto control = this->control();
  if (!control) return std::unexpected(mh::SendFailure{"peer gone"});
  return std::visit(
      [&](const auto& m) -> std::expected<void, mh::SendFailure> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, mh::TrackClosed>) {
          // A track the driver closes is closed at the doors too, so that it
          // can be opened again later under its name.
          auto& shared = *control->shared();
          // The name is checked because the number may have passed to another track. If it does
          // not match, or the close reports false, the closed message is sent directly instead.
          if (live_as(shared, m.id, m.track) && mq::session::close_session_track(shared, m.id, m.reason)) return {};
          return sent(control->send_track_closed(m.track, m.id, m.reason));
        } else if constexpr (std::is_same_v<T, mh::TrackRefused>) {
          return sent(control->send_track_refused(m.track, m.status, m.error, m.message));
        } else {
          return sent(control->send_notice(brindlet_msp::Notice{brindlet_msp::NoticeBehind{m.track, m.id, m.from_us}}));
        }
      },
      message);
}

void DoorPeer::close(std::uint8_t code) {
  if (auto control = this->control()) control->close(code);
}

void DoorPeer::resend_video_config(const std::string& track) {
  if (auto control = this->control()) (void)control->resend_video_config(track);
}

// Describes only the open picture track with the lowest number; without a control or a picture
// track the defaults are returned.
mh::VideoTrackState DoorPeer::video_track() const {
  mh::VideoTrackState out;
  auto control = this->control();
  if (!control) return out;
  auto tracks = picture_tracks(*control->shared());
  if (tracks.empty()) return out;
  const mq::session::Decision d = tracks.front()->decision.read();
  out.encoder_kbps = d.bitrate_kbps;
  out.fec = d.fec_percent;
  // Each flag is its own bit, so a value of 5 (4 + 1) means smooth and congested but not trial.
  out.smooth = (d.flags & 1u) != 0;
  out.trial = (d.flags & 2u) != 0;
  out.congested = (d.flags & 4u) != 0;
  return out;
}

mh::SessionSnapshot DoorPeer::snapshot() const {
  mh::SessionSnapshot out;
  // Infinity stands for a round trip not yet measured, so it cannot be mistaken for a very fast
  // link.
  out.rtt_seconds = std::numeric_limits<double>::infinity();
  auto control = this->control();
  if (!control) return out;
  auto& shared = *control->shared();
  for (const auto& track : picture_tracks(shared)) {
    // Totals run over all open picture tracks, so they can fall when one closes. Relaxed loads are
    // enough for separate counters, but the three sums need not belong to the same instant.
    out.bytes_sent += track->stats.bytes_sent.load(std::memory_order_relaxed);
    out.frames_sent += track->stats.frames.load(std::memory_order_relaxed);
    out.dropped_parts += track->stats.dropped.load(std::memory_order_relaxed);
  }
  if (shared.binding && shared.binding->link()) {
    if (auto rtt = shared.binding->link()->round_trip()) out.rtt_seconds = std::chrono::duration<double>(*rtt).count();
  }
  std::lock_guard lock(mutex_);
  // Either note is enough to fill the rate; the part that has not arrived keeps its default.
  if (report_ || decision_) {
    mh::RateState rate;
    if (report_) rate.own_rtt_ms = report_->rtt_ms;
    if (decision_) rate.smooth = decision_->smooth;
    rate.state_byte = report_byte_;
    out.rate = rate;
  }
  return out;
}

// The track name is ignored: one report is kept for the whole peer, and the latest from any track
// wins. Report and byte are stored under one lock so that a snapshot sees a matching pair.
void DoorPeer::note_stats(const std::string&, const mq::session::RateReport& report, std::uint8_t report_byte) {
  std::lock_guard lock(mutex_);
  report_ = report;
  report_byte_ = report_byte;
}

void DoorPeer::note_decision(const std::string&, const mq::session::RateDecision& decision) {
  std::lock_guard lock(mutex_);
  decision_ = decision;
}

}  // namespace brindlet_app_host::bridge
