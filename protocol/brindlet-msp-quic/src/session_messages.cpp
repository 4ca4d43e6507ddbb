/*
 * Reads the peer's control frames and turns them into session state and events. control_reader
 * passes each frame to on_control_frame, which picks a handler by kind; handlers change the shared
 * state under short locks and emit after releasing them. A malformed frame makes a handler return
 * false, while a request over its limit is dropped and still counts as good. On false a close
 * frame is queued and `closing` is set, and the reader gives that frame time to leave before it
 * closes the connection.
 */
#include "brindlet_msp_quic/session_messages.hpp"

#include <algorithm>

#include "brindlet_msp/control_sender.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/control_bodies.hpp"
#include "brindlet_msp_quic/log.hpp"

namespace brindlet_msp_quic::session {

namespace {

using brindlet_msp::TrackAction;

constexpr std::string_view session_target = "brindlet_msp_quic::session";

// Only queues the close frame; the connection stays open until bye_after_protocol_close. The
// session counts as closing even if the queue does not take the frame.
void close_protocol(SessionShared& shared) {
  (void)shared.control->offer(
      brindlet_msp::ControlFrameBytes(std::begin(protocol_close_frame), std::end(protocol_close_frame)));
  shared.closing.store(true, std::memory_order_release);
}

// The view borrows the body's bytes, so it must not outlive the frame.
std::string_view text_of(const std::vector<std::uint8_t>& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// Null for a name that is not live and for a live track without video state. The returned pointer
// keeps the state alive after the lock is gone, even if the track is removed meanwhile.
std::shared_ptr<VideoTrackState> video_named(SessionShared& shared, std::string_view name) {
  std::lock_guard lock(shared.tracks_mutex);
  const LiveTrack* live = shared.live.find(name);
  if (!live) return nullptr;
  auto it = shared.video.find(live->number);
  return it == shared.video.end() ? nullptr : it->second;
}

// Parsing comes before the budget, so a malformed request ends the session even when over budget,
// and uses none of it.
bool on_subscribe(SessionShared& shared, const std::vector<std::uint8_t>& body, Clock::time_point now) {
  auto subscribe = read_subscribe(text_of(body));
  if (!subscribe) return false;
  {
    std::lock_guard lock(shared.limits_mutex);
    if (!shared.limits.admit_subscribe(now)) return true;  // over the budget: dropped silently
  }
  if (subscribe->video && subscribe->video->temporal_layers) {
    if (auto track = video_named(shared, subscribe->track)) {
      // At least one layer is kept: a request for 0 is stored as 1, a request for 3 as 3.
      track->max_temporal_layer.store(std::max<std::uint8_t>(*subscribe->video->temporal_layers, 1));
    }
  }
  {
    std::lock_guard lock(shared.subscriptions_mutex);
    // A repeated subscribe replaces the earlier one for that track. This stores a copy because the
    // original is moved into the event below.
    shared.subscriptions.insert_or_assign(subscribe->track, *subscribe);
  }
  shared.emit(event::Subscribe{std::move(*subscribe)});
  return true;
}

void session_pause(SessionShared& shared, Clock::time_point now) {
  {
    std::lock_guard lock(shared.limits_mutex);
    // A pause too soon after a resume is ignored, without an event: with a keyframe interval of
    // 500 ms and a resume at 1000, one at 1400 is dropped and one at 1500 passes.
    if (!shared.limits.admit_pause(now)) return;
  }
  shared.paused.store(true, std::memory_order_release);
  std::vector<brindlet_msp::TrackConfig> configs;
  {
    std::lock_guard lock(shared.tracks_mutex);
    for (auto& [number, track] : shared.video) {  // in track-number order
      // Locks are taken in the order tracks_mutex, then the track's own; code that needs both must
      // keep to it or risk a deadlock.
      std::lock_guard track_lock(track->mutex);
      if (track->config) configs.push_back(*track->config);
    }
  }
  brindlet_msp::ControlSender sender(shared.control);
  for (const auto& c : configs) (void)sender.send_track_config(c);
  shared.emit(event::Signal{{SessionSignal::Kind::Paused, std::nullopt}});
}

void session_keyframe(SessionShared& shared, Clock::time_point now) {
  // The numbers are copied first because send_recovery locks tracks_mutex itself.
  std::vector<std::uint16_t> numbers;
  {
    std::lock_guard lock(shared.tracks_mutex);
    for (const auto& [number, track] : shared.video) numbers.push_back(number);
  }
  for (auto number : numbers) {
    bool granted = false;
    {
      std::lock_guard lock(shared.limits_mutex);
      granted = shared.limits.recovery.request_keyframe(now);
    }
    if (granted) send_recovery(shared, number, Keyframe{});
  }
}

bool on_track_control(SessionShared& shared, const std::vector<std::uint8_t>& body, Clock::time_point now) {
  auto control = read_track_control(text_of(body));
  if (!control) return false;
  if (control->track) {
    if (control->action != TrackAction::keyframe) {
      // Only a known video track has its flag changed, but the event below goes out for any name.
      if (auto track = video_named(shared, *control->track)) {
        track->paused.store(control->action == TrackAction::pause, std::memory_order_release);
      }
    }
    shared.emit(event::TrackControl{std::move(control->track), control->action});
    return true;
  }
  switch (control->action) {
    case TrackAction::resume: {
      {
        std::lock_guard lock(shared.limits_mutex);
        shared.limits.note_resume(now);
      }
      shared.paused.store(false, std::memory_order_release);
      shared.emit(event::Signal{{SessionSignal::Kind::Resumed, std::nullopt}});
      break;
    }
    case TrackAction::pause: session_pause(shared, now); break;
    case TrackAction::keyframe: session_keyframe(shared, now); break;
  }
  return true;
}

// The body holds the track in bytes 0-1 and the kind in byte 2; kind 2 adds the first number in
// bytes 3-6 and the last in 7-10, hence the minimum of 11. Extra bytes are ignored.
bool on_recovery(SessionShared& shared, const std::vector<std::uint8_t>& body, Clock::time_point now) {
  if (body.size() < 3) return false;
  const std::uint8_t kind = body[2];
  if (kind != 1 && kind != 2) return false;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  if (kind == 2) {
    if (body.size() < 11) return false;
    first = brindlet_msp::load_u32(body.data() + 3);
    last = brindlet_msp::load_u32(body.data() + 7);
    if (first > last) return false;
  }
  const std::uint16_t track = brindlet_msp::load_u16(body.data());
  {
    std::lock_guard lock(shared.tracks_mutex);
    // An unknown track is no protocol error, and leaving here keeps it from using up a grant of
    // the throttle.
    if (!shared.video.contains(track)) return true;
  }
  bool granted = false;
  {
    std::lock_guard lock(shared.limits_mutex);
    granted = kind == 1 ? shared.limits.recovery.request_keyframe(now)
                        : shared.limits.recovery.request_range(now, first, last);
  }
  {
    std::lock_guard lock(shared.recovery_mutex);
    // Recorded even when not granted, so that release_due finds a track for the request the
    // throttle held back.
    shared.recovery_target = {true, track};
  }
  if (granted) send_recovery(shared, track, kind == 1 ? Recovery{Keyframe{}} : Recovery{Range{first, last}});
  return true;
}

}  // namespace

// Returns whether to read on. Any frame, even of an unknown kind, counts as a sign of life. Held
// requests go out before the new one is judged: with a 500 ms interval, a keyframe granted at 0
// and one held at 300, a third at 600 releases the held one and is then held itself.
bool on_control_frame(SessionShared& shared, const brindlet_reach::wire::ControlFrame& frame, Clock::time_point now) {
  shared.heard(now);
  release_due(shared, now);
  bool go_on = true;
  switch (frame.kind) {
    case 3: go_on = on_subscribe(shared, frame.body, now); break;
    case 5: {
      auto unsubscribe = read_unsubscribe(text_of(frame.body));
      if (!unsubscribe) {
        go_on = false;
        break;
      }
      shared.emit(event::Unsubscribe{std::move(unsubscribe->track)});
      break;
    }
    case 7: go_on = on_recovery(shared, frame.body, now); break;
    case 9: go_on = on_track_control(shared, frame.body, now); break;
    case 0x7F:
      // The peer is leaving by itself, so this returns directly and queues no protocol close
      // frame.
      shared.closing.store(true, std::memory_order_release);
      shared.tell_end(EndReason::ClientQuit, true);
      shared.binding->close(1, "bye");
      return false;
    default:
      // The top flag bit marks an unknown kind as skippable: flags 0x81 are passed over, 0x01 ends
      // the session.
      if (frame.flags & 0x80) return true;
      go_on = false;
  }
  if (!go_on) close_protocol(shared);
  return go_on;
}

namespace {

// After a protocol close the peer has had its close frame; a peer that broke the
// protocol must not keep the session by sending on, so the connection goes too
// once the close frame is out (or the bye time has passed), as for the host's own
// closes.
boost::asio::awaitable<void> bye_after_protocol_close(const std::shared_ptr<SessionShared>& shared) {
  if (shared->binding->is_closed()) co_return;
  co_await shared->control_closed->wait(Clock::now() + shared->timings.bye);
  // Asked again because the binding may have closed during the wait.
  if (!shared->binding->is_closed()) shared->binding->close(4, "protocol error");
}

}  // namespace

boost::asio::awaitable<void> control_reader(std::shared_ptr<SessionShared> shared, ControlReader reader) {
  for (;;) {
    auto read = co_await reader.read_frame();
    if (!read) {
      log::to(session_target)->debug("control stream: {}", read.error());
      // Once the session is closing, a read error needs no further close frame.
      if (!shared->closing.load(std::memory_order_acquire)) {
        close_protocol(*shared);
        co_await bye_after_protocol_close(shared);
      }
      co_return;
    }
    if (!*read) co_return;  // the stream ended
    if (!on_control_frame(*shared, **read)) {
      co_await bye_after_protocol_close(shared);
      co_return;
    }
  }
}

}  // namespace brindlet_msp_quic::session
