// A door session for the bridge's tests: the doors' session state over a
// scripted link, offering the tracks a test names, its handle as a door hands
// it on, and the control frames queued for the viewer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp_quic/control_sender.hpp"
#include "support/session_parts.hpp"

namespace brindlet_app_host::bridge::test_door {

struct Frame {
  std::uint8_t kind = 0;
  std::string body;
};

struct DoorSession {
  explicit DoorSession(std::vector<brindlet_msp::TrackOffer> offers) {
    std::lock_guard lock(parts.shared->tracks_mutex);
    parts.shared->offers = std::move(offers);
  }

  /// The session as a door hands it on: session 7, number 3, the offers in
  /// its `Welcome`, the session's event channel.
  brindlet_msp_quic::session::SessionHandle handle() {
    brindlet_msp_quic::session::SessionHandle h{
        brindlet_msp_quic::session::ControlSender(parts.shared, parts.io.get_executor()), 7, 3, {}, {}, {}, {}, {}};
    h.welcome.media = brindlet_msp::MediaMode::datagram;
    h.welcome.max_datagram = 1200;
    h.welcome.tracks = parts.shared->offers;
    h.events = parts.shared->events;
    return h;
  }

  /// Takes every control frame queued so far.
  std::vector<Frame> frames() {
    std::vector<Frame> out;
    while (auto f = parts.shared->control->take()) {
      if (f->size() < brindlet_msp::control_frame_head) continue;
      out.push_back({(*f)[2], std::string(f->begin() + brindlet_msp::control_frame_head, f->end())});
    }
    return out;
  }

  /// The number the doors gave the live track `name`, or 0.
  std::uint16_t live_number(std::string_view name) {
    std::lock_guard lock(parts.shared->tracks_mutex);
    const auto* live = parts.shared->live.find(name);
    return live ? live->number : 0;
  }

  brindlet_msp_quic::test_support::SessionParts parts;
};

inline brindlet_msp::TrackOffer offer(std::string name, brindlet_msp::TrackClass track_class) {
  brindlet_msp::TrackOffer o;
  o.name = std::move(name);
  o.track_class = track_class;
  return o;
}

}  // namespace brindlet_app_host::bridge::test_door
