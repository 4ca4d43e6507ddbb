// The audio device layer: the sound output's view of the system's output
// devices. One implementation on SDL2 (`sdl_audio_devices`) and a scripted one
// for tests (`ScriptedAudioDevices`); `audio::start_output` works only through
// this interface.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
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

/// The system's output devices.
class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  /// The default output device, or none. Main thread.
  virtual std::unique_ptr<OutputDevice> default_output() = 0;
};

/// The SDL2 device layer: the default device's channel count from
/// `SDL_GetDefaultAudioInfo`, streams opened with `AUDIO_F32` and frequency
/// changes allowed, so the rate taken is the one SDL gives.
std::unique_ptr<AudioDevices> sdl_audio_devices();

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
  };

  explicit ScriptedAudioDevices(Script script);
  std::unique_ptr<OutputDevice> default_output() override;
  /// The probe of the streams built through this layer.
  const std::shared_ptr<Probe>& probe() const { return probe_; }

 private:
  Script script_;
  std::shared_ptr<Probe> probe_;
};

}  // namespace brindlet_player::audio
