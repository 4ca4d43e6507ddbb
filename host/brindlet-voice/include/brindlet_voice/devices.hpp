// The voice device thread: listing, choosing, opening and closing the output that
// viewers' voices play into, away from the pump.
//
// The pump hands the thread a `VoiceRequest` whenever something about the voice may
// have changed (the voice-pass flag tells it when); the thread makes one pass per
// request: it refreshes the device list when devices changed, chooses the device (the
// owner's choice, else the first known cable), refuses one whose sound would go back
// to the watchers, opens or closes the output, checks it, and publishes a
// `VoiceStatus`, then wakes the pump. Listing or opening may take long; only this
// thread ever waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlet_voice/device.hpp"
#include "brindlet_voice/hub.hpp"

namespace brindlet_voice {

/// What the pump asks of the voice side.
struct VoiceRequest {
  /// The owner's choice of device, its name or part of it; none or blank: automatic.
  std::optional<std::string> plays_into;
  /// 3 when the shared sound includes this program's own playback (voices played
  /// here would go back to the watchers); 0 to 2 make no difference here.
  std::uint8_t capture = 0;
  bool talk_through = false;
  friend bool operator==(const VoiceRequest&, const VoiceRequest&) = default;
};

/// One device a voice can play into, as the status lists it.
struct VoiceDeviceEntry {
  std::string id;
  std::string name;
  std::optional<std::string> hears;
  friend bool operator==(const VoiceDeviceEntry&, const VoiceDeviceEntry&) = default;
};

/// The result of one pass, which the pump turns into the host's voice facts.
struct VoiceStatus {
  std::vector<std::string> talking;  ///< names of heard talkers with voice state
  std::vector<std::string> heard;    ///< heard persons; empty unless playing without a problem
  std::vector<VoiceDeviceEntry> devices;
  std::optional<std::string> apps_hear;  ///< the name apps pick to hear the voices
  /// "no_device", "device_gone", "would_loop", "clock_off", "rates_differ" or
  /// "failed"; none while the voices can play.
  std::optional<std::string> problem;
  friend bool operator==(const VoiceStatus&, const VoiceStatus&) = default;
};

enum class VoiceLogLevel { info, warn };
/// Where the thread's lines go (target "voice" in the host's log).
using VoiceLog = std::function<void(VoiceLogLevel, const std::string&)>;

/// What `start_thread` needs besides the backend.
struct VoiceThreadOptions {
  std::function<void()> waker;  ///< wakes the pump's next pass early
  VoiceLog log;                 ///< none: lines are dropped
  /// The clock a pass is timed with; none: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

/// The open output's clock as the pump logs it.
struct OutputClock {
  std::uint32_t rate = 0;
  double measured_hz = 0.0;
  std::uint64_t empty_count = 0;
  std::uint32_t frames_ahead = 0;
  bool off = false;
};

/// The voice side the program keeps for its whole life. Destroying it stops the
/// thread (at its next wake) and closes the output.
class VoiceDevices {
 public:
  ~VoiceDevices();
  VoiceDevices(const VoiceDevices&) = delete;
  VoiceDevices& operator=(const VoiceDevices&) = delete;

  [[nodiscard]] const std::shared_ptr<VoiceHub>& hub() const noexcept { return hub_; }

  /// Reads and clears the voice-pass flag in one step (the pump, before it asks).
  bool take_pass() noexcept { return pass_flag_->exchange(false); }
  /// Sets the voice-pass flag (settings changed, talkers changed) and wakes the pump.
  void set_pass();
  /// Stores `request`, replacing one still pending, and wakes the thread.
  void request(VoiceRequest request);
  /// The latest published status; none before the first pass.
  [[nodiscard]] std::optional<VoiceStatus> status() const;
  /// The open output's clock and rate; none while nothing plays.
  [[nodiscard]] std::optional<OutputClock> output_clock() const;
  /// Whether an output is open now.
  [[nodiscard]] bool playing() const;

  /// The last time the pump logged the voice statistics (its own bookkeeping).
  std::optional<std::chrono::steady_clock::time_point> stats_logged_at() const;
  void set_stats_logged_at(std::chrono::steady_clock::time_point at);

  struct Slot;  ///< the request slot, shared with the thread

 private:
  friend std::shared_ptr<VoiceDevices> start_thread(std::shared_ptr<VoiceBackend>, VoiceThreadOptions);
  VoiceDevices() = default;
  void pass(const VoiceRequest& request);
  void log(VoiceLogLevel level, const std::string& line) const;

  std::shared_ptr<VoiceHub> hub_;
  std::shared_ptr<VoiceBackend> backend_;
  std::shared_ptr<std::atomic<bool>> pass_flag_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> devices_changed_ = std::make_shared<std::atomic<bool>>(true);
  VoiceThreadOptions options_;
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<void> watch_guard_;

  mutable std::mutex output_mutex_;
  std::optional<std::string> output_id_;
  std::unique_ptr<VoiceStream> output_;

  std::mutex choices_mutex_;
  std::optional<std::vector<OutputChoice>> choices_;

  mutable std::mutex stats_mutex_;
  std::optional<std::chrono::steady_clock::time_point> stats_logged_at_;

  std::thread thread_;
};

/// Makes the hub, the flags and the request slot, watches devices and starts the
/// "voice-device" thread. When the thread cannot start, a warning is logged and the
/// objects are answered all the same (no status is ever published).
std::shared_ptr<VoiceDevices> start_thread(std::shared_ptr<VoiceBackend> backend, VoiceThreadOptions options);

/// A closure that sets `flag`, then calls `waker`.
std::function<void()> flag_and_wake(std::shared_ptr<std::atomic<bool>> flag, std::function<void()> waker);

}  // namespace brindlet_voice
