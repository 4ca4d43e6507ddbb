// The voice output device, seen from the host: the devices a voice can play into,
// how the known virtual cables are recognised and paired with their recording side,
// and the backend interface that lists, opens and watches them.
//
// Voices are never played through the speakers: they go into a virtual cable whose
// recording side apps on this computer use as their microphone. A backend (PulseAudio
// on this system, `pulse.hpp`) implements `VoiceBackend`; the voice device thread
// (`devices.hpp`) is its only caller. `DeviceRender` is the platform-neutral body of
// an open stream's write callback.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_voice/clock.hpp"

namespace brindlet_voice {

class VoiceHub;

/// One listed device. `id` is the backend's stable identifier (a PulseAudio sink or
/// source name), `name` the text people see, `rate` its current sample rate.
struct DeviceInfo {
  std::string id;
  std::string name;
  std::uint32_t rate = 0;
  /// For an output: the `id` of the input that records what it plays, when the
  /// backend knows one (PulseAudio's monitor source). Empty: pair by equal `id`.
  std::string recorded_by;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

/// One classified output device.
struct OutputChoice {
  std::string id;
  std::string name;
  std::uint32_t rate = 0;
  std::optional<std::string> hears;  ///< the name of the cable's recording side
  bool rates_differ = false;         ///< both sides have a rate and they differ
  bool loops = false;                ///< a known virtual cable with a recording side
  friend bool operator==(const OutputChoice&, const OutputChoice&) = default;
};

/// `text` with ASCII letters in lower case: device names are matched in this form.
/// Other bytes (UTF-8 sequences) stay as they are.
std::string fold_case(std::string_view text);

/// The cable kind of an output's name (0 ranks first), none for an ordinary device.
/// The test is a substring test on the lower-cased name, in a fixed order; "steam
/// streaming speakers" is never a cable.
std::optional<int> cable_kind(std::string_view name);

/// One choice per output: an output's recording side is the input named by its
/// `recorded_by`, else the first input with the same `id`. Cables with a recording
/// side loop and come first by kind; the others keep their listing order.
std::vector<OutputChoice> classify_outputs(const std::vector<DeviceInfo>& outputs,
                                           const std::vector<DeviceInfo>& inputs);

/// The lists a backend answers: the outputs voices may play into and every input.
struct DeviceLists {
  std::vector<DeviceInfo> outputs;
  std::vector<DeviceInfo> inputs;
};

/// The handle of an open output. Destroying it stops playback and ends the stream's
/// own thread; it may be destroyed on any thread but the stream's callback.
class VoiceStream {
 public:
  virtual ~VoiceStream() = default;
  /// The device's nominal sample rate.
  virtual std::uint32_t rate() const = 0;
  /// A copy of the first error the running stream reported ("device_gone: {text}").
  virtual std::optional<std::string> error() const = 0;
  /// The stream's clock, written by its callback.
  virtual const ClockStatus& clock() const = 0;
};

/// Renders `frames` mono samples: (buffer, frames, nominal rate, now, used rate).
using RenderFn = std::function<void(std::span<float>, std::uint32_t, std::uint32_t, std::uint64_t, double)>;

/// A playback backend. Every call comes from the voice device thread and may block
/// it (never the pump).
class VoiceBackend {
 public:
  virtual ~VoiceBackend() = default;
  /// The outputs worth offering (cables with a recording side) and every input. An
  /// error text when the system cannot list devices at all.
  virtual std::expected<DeviceLists, std::string> devices() = 0;
  /// Opens `choice` and starts playing what `render` produces. `wake` is called (from
  /// the stream's threads) when the stream fails or its clock-off flag changes.
  /// Errors: "device_gone" (not listed any more), "failed" (its format cannot be read
  /// or its thread ended without an answer), "failed: {error}" (the stream could not
  /// be made), or the system's text when no thread could be started.
  virtual std::expected<std::unique_ptr<VoiceStream>, std::string> open(const OutputChoice& choice, RenderFn render,
                                                                       std::function<void()> wake) = 0;
  /// Calls `changed` (from any thread) whenever devices come or go, for as long as the
  /// returned guard lives. A backend that cannot watch returns an empty guard.
  virtual std::shared_ptr<void> watch(std::function<void()> changed) = 0;
};

/// The write callback's state for one stream: the render, a mono scratch buffer, the
/// device clock and the stream's shape. Lives on the stream's callback thread only.
class DeviceRender {
 public:
  static constexpr std::uint32_t max_frames = 8192;

  /// `channels` and `rate` must be at least 1: the texts "channel count must be at
  /// least 1" and "sample rate must be at least 1 Hz" answer otherwise.
  static std::expected<std::unique_ptr<DeviceRender>, std::string> make(RenderFn render, ClockStatus& status,
                                                                        std::function<void()> wake,
                                                                        std::uint32_t channels, std::uint32_t rate);

  /// Fills `out` (interleaved floats, `channels` per frame) with the voices, each mono
  /// sample into every channel; at most `max_frames` frames are rendered and the rest
  /// stays silent. Allocates nothing; takes only the hub's mutex (inside `render`).
  void callback(std::span<float> out, std::uint64_t now_us);
  /// The device ran dry since the last callback (`DeviceClock::ran_dry`).
  void ran_dry() noexcept { clock_.ran_dry(); }

  std::uint32_t channels() const noexcept { return channels_; }
  std::uint32_t rate() const noexcept { return rate_; }

 private:
  DeviceRender(RenderFn render, ClockStatus& status, std::function<void()> wake, std::uint32_t channels,
               std::uint32_t rate);
  RenderFn render_;
  std::vector<float> mono_;
  DeviceClock clock_;
  std::uint32_t channels_;
  std::uint32_t rate_;
};

/// The render closure of a hub: `VoiceHub::render` under its mutex.
RenderFn hub_render(std::shared_ptr<VoiceHub> hub);

}  // namespace brindlet_voice
