// The `facts.voice` phase: the voice statistics log, the request to the voice device
// thread, and its status turned into the talk-through group of the model.
#include "brindlet_app_host/pump/pass.hpp"
#include "brindlet_app_host/pump/voice.hpp"

#include "brindlet_app_host/log.hpp"

#include <algorithm>

namespace brindlet_app_host::pump {

namespace bv = brindlet_voice;

// The code tells how the captured sound relates to `self`: 0 when nothing is captured, 1 for the
// whole system, 2 for a process list without `self` and 3 for one that has it. With 10 and 20 in
// `target.first`, a `self` of 20 gives 3 and a `self` of 30 gives 2.
std::uint8_t capture_code(const SoundTarget& target, pid_t self) {
  using Kind = SoundTarget::Kind;
  switch (target.kind) {
    case Kind::nothing: return 0;
    case Kind::whole_system: return 1;
    case Kind::process:
    case Kind::processes: return std::ranges::find(target.first, self) != target.first.end() ? 3 : 2;
    case Kind::two_lists: return 3;
  }
  // A kind that matches no case gets the same code as `two_lists`.
  return 3;
}

bv::VoiceRequest voice_request(const brindlet_model::TalkThroughSettings& talk, std::uint8_t capture) {
  return bv::VoiceRequest{talk.device, capture, talk.on};
}

VoiceFacts voice_facts(const bv::VoiceStatus& status, bool talk_through_on) {
  VoiceFacts facts;
  // With talk-through off `playing` keeps its default, while the devices, the problem and
  // `heard_on` are still passed on.
  if (talk_through_on) facts.playing = status.heard;
  facts.heard_on = status.apps_hear;
  facts.problem = status.problem;
  facts.devices.reserve(status.devices.size());
  for (const bv::VoiceDeviceEntry& d : status.devices) facts.devices.push_back({d.id, d.name, d.hears});
  return facts;
}

std::string voice_stats_line(const bv::VoiceStats& s) {
  return fmt::format(
      "{} (session {}): received {}, late {}, duplicates {}, fec {}, concealed {}, held {}, dry {}, trimmed {}, "
      "overwritten {}, restarts {}; target {} ms, depth {:.1f} ms, drift {:.5f}",
      s.name.value_or("microphone off"), s.session, s.received, s.late, s.duplicates, s.fec, s.concealed, s.held,
      s.dry, s.trimmed, s.overwritten, s.restarts, s.target_ms, s.depth_ms, s.ratio);
}

std::string voice_clock_line(const bv::OutputClock& c) {
  return fmt::format("the device takes {} samples a second at {} Hz (found empty {} times, {} frames ahead{})",
                     c.measured_hz, c.rate, c.empty_count, c.frames_ahead, c.off ? ", off" : "");
}

// While an output is open a log is due at first and then once `kEvery` has passed since the last
// one. After it closes one more is due, because `open_then_` is still true, and that one clears
// it. With `kEvery` at 10 s, a log at 0 s and a close at 4 s give a last log at 4 s, and an output
// opened again at 6 s waits until 14 s.
bool VoiceLogClock::due(Clock::time_point now, bool open) {
  const bool log = open ? (!at_ || now - *at_ >= kEvery) : open_then_;
  if (log) {
    at_ = now;
    open_then_ = open;
  }
  return log;
}

void Pass::facts_voice() {
  if (!c_.voice) return;
  VoicePort& voice = *c_.voice;

  // The statistics, every 10 s while an output is open.
  const std::optional<bv::OutputClock> clock = voice.output_clock();
  if (voice_log_.due(Clock::now(), clock.has_value())) {
    auto logger = log::to("voice");
    if (clock) logger->info("{}", voice_clock_line(*clock));
    for (const bv::VoiceStats& stats : voice.stats()) logger->info("{}", voice_stats_line(stats));
  }

  // Something about the voice changed: the thread makes a pass with what holds now.
  if (voice.take_pass()) {
    std::optional<brindlet_model::TalkThroughSettings> talk;
    {
      // The settings are copied out under the lock, so the sound and voice calls below run without
      // holding the model.
      std::lock_guard lock(c_.model.mutex());
      talk = c_.model.talk_through();
    }
    if (talk) {
      const std::uint8_t capture = c_.sound != nullptr ? capture_code(c_.sound->target(), c_.self) : 0;
      voice.request(voice_request(*talk, capture));
    }
  }

  // The latest status, written where it differs from the model.
  const std::optional<bv::VoiceStatus> status = voice.status();
  if (!status) return;
  std::lock_guard lock(c_.model.mutex());
  // Read anew, because the lock was released since the request above and the settings may have
  // changed, or that block did not run at all.
  const std::optional<brindlet_model::TalkThroughSettings> talk = c_.model.talk_through();
  if (!talk) return;
  if (c_.model.set_voice_facts(voice_facts(*status, talk->on))) c_.model.flush();
}

}  // namespace brindlet_app_host::pump
