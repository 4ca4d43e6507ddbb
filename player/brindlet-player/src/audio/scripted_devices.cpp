// The scripted device layer: a default device described by the test, and
// streams that render only when the test pumps them.
#include <utility>

#include "brindlet_player/audio_device.hpp"

namespace brindlet_player::audio {
namespace {

// Keeps no playing state of its own: start and destruction are recorded in the shared Probe, which
// outlives the stream, so a finished stream can still be inspected there.
class ScriptedStream final : public OutputStream {
 public:
  ScriptedStream(std::shared_ptr<ScriptedAudioDevices::Probe> probe, std::string fail_start)
      : probe_(std::move(probe)), fail_start_(std::move(fail_start)) {}
  // Clearing the target makes a later pump return an empty vector instead of calling into a
  // playout that may be gone. The Probe is reused by the next build, so an earlier stream must be
  // destroyed before another is built, or this would clear the new one's target.
  ~ScriptedStream() override {
    probe_->started = false;
    probe_->destroyed = true;
    probe_->target = nullptr;
  }
  // On a scripted failure started stays false, so pump renders nothing, and start_output passes
  // the text on behind "audio output: ".
  std::expected<void, std::string> start() override {
    if (!fail_start_.empty()) return std::unexpected(fail_start_);
    probe_->started = true;
    return {};
  }
  // Echoes the requested spec: if choose_format asks for 48000 Hz, set_device_rate receives 48000
  // again.
  std::uint32_t rate() const override { return probe_->spec.rate; }
  std::uint32_t period_frames() const override { return probe_->spec.period_frames; }

 private:
  std::shared_ptr<ScriptedAudioDevices::Probe> probe_;
  std::string fail_start_;
};

class ScriptedDevice final : public OutputDevice {
 public:
  ScriptedDevice(const ScriptedAudioDevices::Script& script, std::shared_ptr<ScriptedAudioDevices::Probe> probe)
      : script_(script), probe_(std::move(probe)) {}
  StreamSpec default_config() const override { return script_.default_config; }
  std::vector<SupportedConfig> supported_configs() const override { return script_.supported; }
  std::optional<PeriodRange> period_range() const override { return script_.periods; }
  std::expected<std::unique_ptr<OutputStream>, std::string> build_stream(const StreamSpec& spec, RenderTarget& target,
                                                                         StreamErrorFn on_error) override {
    // A scripted build failure returns before the Probe is touched, so it still describes the
    // previous build.
    if (!script_.fail_build.empty()) return std::unexpected(script_.fail_build);
    probe_->started = false;
    probe_->destroyed = false;
    probe_->spec = spec;
    probe_->built = true;
    // Not owned: the target must stay alive until the stream's destructor clears this pointer.
    probe_->target = &target;
    probe_->on_error = on_error;
    return std::make_unique<ScriptedStream>(probe_, script_.fail_start);
  }

 private:
  ScriptedAudioDevices::Script script_;
  std::shared_ptr<ScriptedAudioDevices::Probe> probe_;
};

class ScriptedInputStream final : public InputStream {
 public:
  ScriptedInputStream(std::shared_ptr<ScriptedAudioDevices::Probe> probe, std::string fail_start)
      : probe_(std::move(probe)), fail_start_(std::move(fail_start)) {}
  // Takes the mutex that feed holds while capturing, so once this returns no capture is running
  // and none can begin on the old target.
  ~ScriptedInputStream() override {
    const std::lock_guard lock(probe_->mutex);
    probe_->input_started = false;
    probe_->input_closed = true;
    probe_->capture_target = nullptr;
  }
  std::expected<void, std::string> start() override {
    if (!fail_start_.empty()) return std::unexpected(fail_start_);
    const std::lock_guard lock(probe_->mutex);
    probe_->input_started = true;
    return {};
  }

 private:
  std::shared_ptr<ScriptedAudioDevices::Probe> probe_;
  std::string fail_start_;
};

class ScriptedInputDevice final : public InputDevice {
 public:
  ScriptedInputDevice(const ScriptedAudioDevices::Script& script, std::shared_ptr<ScriptedAudioDevices::Probe> probe)
      : script_(script), probe_(std::move(probe)) {}
  StreamSpec default_config() const override { return script_.input_config; }
  std::expected<std::unique_ptr<InputStream>, std::string> build_input(const StreamSpec& spec, CaptureTarget& target,
                                                                       StreamErrorFn on_error) override {
    if (!script_.fail_input_build.empty()) return std::unexpected(script_.fail_input_build);
    // One lock covers all the fields, so a feed on another thread never sees the new target with
    // the old stream's started flag; it returns false until start.
    const std::lock_guard lock(probe_->mutex);
    probe_->input_spec = spec;
    probe_->input_built = true;
    probe_->input_started = false;
    probe_->input_closed = false;
    probe_->capture_target = &target;
    probe_->input_on_error = on_error;
    return std::make_unique<ScriptedInputStream>(probe_, script_.fail_input_start);
  }

 private:
  ScriptedAudioDevices::Script script_;
  std::shared_ptr<ScriptedAudioDevices::Probe> probe_;
};

}  // namespace

// Returns false before start and after the stream closes, and the samples are then not delivered.
// The lock is held through capture, so capture must not destroy the input stream, whose destructor
// takes the same mutex.
bool ScriptedAudioDevices::Probe::feed(std::span<const float> samples) {
  const std::lock_guard lock(mutex);
  if (!input_started || capture_target == nullptr) return false;
  capture_target->capture(samples);
  return true;
}

std::unique_ptr<InputDevice> ScriptedAudioDevices::default_input() {
  if (!script_.input_present) return nullptr;
  return std::make_unique<ScriptedInputDevice>(script_, probe_);
}

// Renders on the caller's thread and without the mutex, so it must not overlap start or
// destruction of the stream. The result is interleaved: 240 frames on 2 channels give 480 floats.
std::vector<float> ScriptedAudioDevices::Probe::pump(std::size_t frames) {
  if (!started || target == nullptr) return {};
  std::vector<float> buffer(frames * spec.channels, 1.0F);  // garbage the target must overwrite
  target->render(buffer);
  return buffer;
}

// One Probe serves every device made here, output and input alike, so a new build overwrites what
// the last one of its kind recorded.
ScriptedAudioDevices::ScriptedAudioDevices(Script script)
    : script_(std::move(script)), probe_(std::make_shared<Probe>()) {}

// Null stands for a machine without sound output, which start_output reports as an error.
std::unique_ptr<OutputDevice> ScriptedAudioDevices::default_output() {
  if (!script_.present) return nullptr;
  return std::make_unique<ScriptedDevice>(script_, probe_);
}

}  // namespace brindlet_player::audio
