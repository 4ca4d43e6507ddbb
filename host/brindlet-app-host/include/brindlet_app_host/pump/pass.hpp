// One pump pass: the sixteen phases that carry queued commands out, turn the track
// table's events into share decisions, bring the operating system's facts in and
// write what changed into the host model, in one refresh.
//
// The pump task calls `run_pass` once per wake-up of the pump, on the thread
// "host", never concurrently with itself. The pass never waits for a task it
// starts. A watchdog may read `pass_count` and `phase` from another task.
#pragma once

#include "brindlet_app_host/pump/context.hpp"
#include "brindlet_app_host/pump/phases.hpp"
#include "brindlet_app_host/pump/wakeup.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace brindlet_app_host::pump {

class Pass {
 public:
  /// `watchdog` (may be null) is notified at the start of every pass.
  explicit Pass(PumpContext context, OnePermit* watchdog = nullptr);

  /// Runs one pass to its end.
  void run_pass();

  /// Passes started so far (only grows).
  const std::atomic<std::uint64_t>& pass_count() const { return passes_; }
  /// The phase running now; 0 between passes.
  const std::atomic<std::uint8_t>& phase() const { return phase_; }

  /// Called after each phase ends with the phase that ended (for the watchdog's
  /// tests and for tracing); empty by default.
  void on_phase_end(std::function<void(PumpPhase)> hook) { phase_hook_ = std::move(hook); }

 private:
  void end_phase(PumpPhase phase);

  void effects();
  void sign_stop();
  void marks_toggle();
  void commands();
  void jobs();

  void core();
  void share_failed(const std::string& track, const std::vector<std::uint64_t>& sessions, const std::string& reason);

  void os_shape();
  void os_screen_name();
  void os_sources();
  void os_pictures();
  void os_front_app();
  void os_sound_apps();

  void update();
  void social();
  void sign();

  void facts_voice();
  void facts_receiving();
  void facts_encoder();
  void facts_health();
  void facts_model();

  PumpContext c_;
  OnePermit* watchdog_;
  std::atomic<std::uint64_t> passes_{0};
  std::atomic<std::uint8_t> phase_{0};
  std::function<void(PumpPhase)> phase_hook_;

  // The pass's own scratch, kept between passes only for its storage.
  Clock::time_point phase_clock_{};
  std::vector<SlowPhase> slow_;
  std::vector<ProgramCommand> commands_;
  std::vector<std::uint64_t> session_ids_;
  // The values the facts phases compute for `facts.model`.
  bool receiving_ = false;
  std::uint8_t source_answer_ = 1;
  ShareState share_state_;
  /// The source shared now, as the share record holds it, for the model's facts.
  std::optional<platform::SourceInfo> shared_;
  std::optional<Encoder> encoder_;
  std::uint8_t kept_out_ = 255;
  /// When the voice statistics were last logged.
  VoiceLogClock voice_log_;
};

/// The encoder record of a plan and the encoder outcomes: absent when no backend is
/// known and no probe is pending.
std::optional<Encoder> encoder_record(const PicturePlan& plan, const std::vector<EncoderOutcome>& outcomes);

/// The family of a track name: the text before the first ".", or all of it.
std::string_view track_family(std::string_view track) noexcept;

}  // namespace brindlet_app_host::pump
