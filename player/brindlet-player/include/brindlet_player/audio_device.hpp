// The audio device layer: the sound output's view of the system's output
// devices, and the microphone's view of its input devices. One implementation on SDL2 (`sdl_audio_devices`) and a scripted one
// for tests (`ScriptedAudioDevices`); `audio::start_output` works only through
// this interface.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_player::audio {

/// Who fills the device's buffers. `render` is called on the device's
/// real-time thread with interleaved 32-bit float frames; it must fill the
/// buffer and must not lock, wait or allocate.
class RenderTarget {
 public:
  virtual ~RenderTarget() = default;
  virtual void render(std::span<float> buffer) = 0;
};

/// Called with the device layer's own text when the running stream reports a
/// fault; playback goes on. May be called on any thread.
using StreamErrorFn = void (*)(std::string_view text);

/// A rate range a device plays 32-bit float output at, for a channel count.
struct SupportedConfig {
  std::uint16_t channels = 0;
  bool float32 = false;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
};

/// A period range in frames, when the device reports one.
struct PeriodRange {
  std::uint32_t min_frames = 0;
  std::uint32_t max_frames = 0;
};

/// What the stream is built for.
struct StreamSpec {
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
  std::uint32_t period_frames = 240;
  /// How much the device should hold ahead of what it plays, in frames; 0:
  /// what the device does by itself (usually one period).
  std::uint32_t buffer_frames = 0;
};

/// A built output stream. Destroying it stops the stream and disposes of it:
/// once the destructor returns, the render target is called no more.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  /// Starts calling the render target. Main thread; the device layer's text on failure.
  virtual std::expected<void, std::string> start() = 0;
  /// The rate the device really runs at (a device may take another than asked).
  virtual std::uint32_t rate() const = 0;
  /// The period the device really uses, in frames.
  virtual std::uint32_t period_frames() const = 0;
  /// How many frames the device holds ahead of what it plays, when the layer
  /// knows; 0 when it does not.
  virtual std::uint32_t buffer_frames() const { return 0; }
};

/// One output device.
class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  /// The device's default channel count and rate.
  virtual StreamSpec default_config() const = 0;
  /// The configurations the device supports.
  virtual std::vector<SupportedConfig> supported_configs() const = 0;
  /// The device's period range, when it reports one.
  virtual std::optional<PeriodRange> period_range() const = 0;
  /// Builds (but does not start) a stream calling `target` for `spec`, 32-bit
  /// float samples. `target` must outlive the stream. Main thread.
  virtual std::expected<std::unique_ptr<OutputStream>, std::string> build_stream(const StreamSpec& spec,
                                                                                 RenderTarget& target,
                                                                                 StreamErrorFn on_error) = 0;
};

/// Who takes the captured buffers. `capture` is called on the device's
/// real-time thread with interleaved 32-bit float frames; it must not lock,
/// wait or allocate.
class CaptureTarget {
 public:
  virtual ~CaptureTarget() = default;
  virtual void capture(std::span<const float> buffer) = 0;
};

/// A built input stream. Destroying it stops and closes it: once the
/// destructor returns, the capture target is called no more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  /// Starts calling the capture target; the device layer's text on failure.
  virtual std::expected<void, std::string> start() = 0;
};

/// One input device (a microphone).
class InputDevice {
 public:
  virtual ~InputDevice() = default;
  /// The device's default rate and channel count (`period_frames` as the
  /// device suggests it).
  virtual StreamSpec default_config() const = 0;
  /// Builds (but does not start) an input stream of 32-bit float samples for
  /// `spec`, calling `target` with each captured buffer and `on_error` with a
  /// fault of the running stream. `target` must outlive the stream. The
  /// device layer's text on failure. Any one thread.
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input(const StreamSpec& spec,
                                                                               CaptureTarget& target,
                                                                               StreamErrorFn on_error) = 0;
};

/// The system's sound devices.
class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  /// The default output device, or none. Main thread.
  virtual std::unique_ptr<OutputDevice> default_output() = 0;
  /// The default input device, or none. Any one thread.
  virtual std::unique_ptr<InputDevice> default_input() = 0;
  /// Called by a thread of ours that used the layer (the microphone's), last
  /// before it ends, so that the layer frees what it keeps per thread.
  virtual void thread_done() = 0;
};

/// The SDL2 device layer: the default device's channel count from
/// `SDL_GetDefaultAudioInfo`, streams opened with `AUDIO_F32` and frequency
/// changes allowed, so the rate taken is the one SDL gives.
std::unique_ptr<AudioDevices> sdl_audio_devices();

/// How much sound an output device is asked to hold, in milliseconds: enough
/// to ride out a busy machine's scheduling delays, while the callback keeps its
/// short period.
inline constexpr std::uint32_t kDeviceBufferMs = 20;

/// Asks PulseAudio for `kDeviceBufferMs` of buffer on the streams this process
/// opens, unless the user set PULSE_LATENCY_MSEC. It sets the environment, so it
/// is called at the start of the program, before any thread runs.
void ask_pulse_buffer();

/// A device layer for tests: one scripted default device (or none), and
/// streams that render only when the test pumps them.
class ScriptedAudioDevices final : public AudioDevices {
 public:
  struct Script {
    bool present = true;  ///< false: no default output device
    StreamSpec default_config{2, 48000, 480};
    std::vector<SupportedConfig> supported{{2, true, 8000, 192000}};
    std::optional<PeriodRange> periods = PeriodRange{16, 4096};
    std::string fail_build;  ///< not empty: building a stream fails with this text
    std::string fail_start;  ///< not empty: starting a stream fails with this text
    bool input_present = true;  ///< false: no default input device
    StreamSpec input_config{1, 48000, 480};
    std::string fail_input_build;  ///< not empty: building an input stream fails with this text
    std::string fail_input_start;  ///< not empty: starting an input stream fails with this text
  };

  /// What the last built stream is doing; shared with the test.
  struct Probe {
    StreamSpec spec;
    bool built = false;
    bool started = false;
    bool destroyed = false;
    RenderTarget* target = nullptr;
    StreamErrorFn on_error = nullptr;
    /// Calls the render target with `frames` frames, as the device would; an
    /// empty result when the stream is not running.
    std::vector<float> pump(std::size_t frames);

    /// The last built input stream. Guarded by `mutex`: the test feeds it
    /// from its own thread while the stream's owner builds and closes it.
    std::mutex mutex;
    StreamSpec input_spec;
    bool input_built = false;
    bool input_started = false;
    bool input_closed = false;
    CaptureTarget* capture_target = nullptr;
    StreamErrorFn input_on_error = nullptr;
    /// Hands `samples` (interleaved) to the capture target, as the device
    /// would; false when no input stream is running.
    bool feed(std::span<const float> samples);
  };

  explicit ScriptedAudioDevices(Script script);
  std::unique_ptr<OutputDevice> default_output() override;
  std::unique_ptr<InputDevice> default_input() override;
  void thread_done() override {}
  /// The probe of the streams built through this layer.
  const std::shared_ptr<Probe>& probe() const { return probe_; }

 private:
  Script script_;
  std::shared_ptr<Probe> probe_;
};

}  // namespace brindlet_player::audio
