// The pump's side of viewers' voices: what it asks of the voice device thread, what
// it takes back from it for the host model, and the statistics it logs while a
// voice output is open.
//
// The voice device thread lists, opens and closes devices, which may take long; the
// pump never waits for it. When the voice-pass flag is set (talkers, settings or
// devices changed, a stream failed) the pump hands the thread a `VoiceRequest` and
// goes on; the thread answers with a `VoiceStatus` and wakes the pump, whose next
// pass writes what changed into the talk-through group of the model.
#pragma once

#include "brindlet_app_host/program/sound_target.hpp"
#include "brindlet_app_host/pump/phases.hpp"

#include <brindlet_model/host/sections.hpp>
#include <brindlet_voice/devices.hpp>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_app_host::pump {

/// The voice device thread as the pump uses it. Every method may be called from the
/// thread "host" at any time; none blocks on a device.
class VoicePort {
 public:
  virtual ~VoicePort() = default;
  /// Reads and clears the voice-pass flag in one step.
  virtual bool take_pass() = 0;
  /// Hands the thread a request, replacing one it has not taken yet.
  virtual void request(brindlet_voice::VoiceRequest request) = 0;
  /// The thread's latest status; none before its first pass.
  virtual std::optional<brindlet_voice::VoiceStatus> status() = 0;
  /// The open output's clock and rate; none while no output is open.
  virtual std::optional<brindlet_voice::OutputClock> output_clock() = 0;
  /// One entry per session with voice state, in ascending session id.
  virtual std::vector<brindlet_voice::VoiceStats> stats() = 0;
};

/// The port over the program's voice device thread.
class DevicesVoice final : public VoicePort {
 public:
  explicit DevicesVoice(std::shared_ptr<brindlet_voice::VoiceDevices> devices) : devices_(std::move(devices)) {}
  bool take_pass() override { return devices_->take_pass(); }
  void request(brindlet_voice::VoiceRequest request) override { devices_->request(std::move(request)); }
  std::optional<brindlet_voice::VoiceStatus> status() override { return devices_->status(); }
  std::optional<brindlet_voice::OutputClock> output_clock() override { return devices_->output_clock(); }
  std::vector<brindlet_voice::VoiceStats> stats() override { return devices_->hub()->stats(); }

 private:
  std::shared_ptr<brindlet_voice::VoiceDevices> devices_;
};

/// What the voice side reports into the model's talk-through group.
struct VoiceFacts {
  /// Persons whose voice plays now (the model names them by their rows).
  std::vector<std::string> playing;
  /// The name apps pick to hear the voices.
  std::optional<std::string> heard_on;
  /// "no_device", "device_gone", "would_loop", "clock_off", "rates_differ" or "failed".
  std::optional<std::string> problem;
  /// The devices a voice can play into, in the thread's order.
  std::vector<brindlet_model::VoiceDevice> devices;
  friend bool operator==(const VoiceFacts&, const VoiceFacts&) = default;
};

/// How the shared sound relates to this program's own playback, as the voice thread
/// reads it: 0 nothing is captured, 1 the whole system's sound, 2 processes that do
/// not include `self`, 3 processes that include it, and 3 for two process lists
/// (whose split cannot vouch that this program is left out). Only 3 keeps voices
/// from playing: they would go back to the watchers.
std::uint8_t capture_code(const SoundTarget& target, pid_t self);

/// The request for the owner's talk-through group (`on`, `device`) and `capture`.
brindlet_voice::VoiceRequest voice_request(const brindlet_model::TalkThroughSettings& talk, std::uint8_t capture);

/// The model's values for `status`: with talk-through off nobody plays, whatever a
/// status from before the switch still says.
VoiceFacts voice_facts(const brindlet_voice::VoiceStatus& status, bool talk_through_on);

/// "{name} (session {id}): received {}, late {}, duplicates {}, fec {}, concealed {},
/// held {}, dry {}, trimmed {}, overwritten {}, restarts {}; target {} ms, depth {} ms,
/// drift {}", the name "microphone off" for a session without a talker, depth with
/// one decimal and drift (the ratio itself) with five.
std::string voice_stats_line(const brindlet_voice::VoiceStats& stats);

/// "the device takes {} samples a second at {} Hz (found empty {} times, {} frames
/// ahead)", with ", off" before the parenthesis closes while the clock is off.
std::string voice_clock_line(const brindlet_voice::OutputClock& clock);

/// When the pump logs the voice statistics: while an output is open, at once and then
/// every 10 s or more; once more when the output is gone (without the device line),
/// then nothing until one is open again.
class VoiceLogClock {
 public:
  static constexpr std::chrono::seconds kEvery{10};
  /// Whether to log now, with an output open (`open`) or not; a yes is remembered.
  bool due(Clock::time_point now, bool open);

 private:
  std::optional<Clock::time_point> at_;
  bool open_then_ = false;
};

}  // namespace brindlet_app_host::pump
