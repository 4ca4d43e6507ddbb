// The device layer on SDL2. SDL converts any float format and rate the
// program asks for, so the device is described as taking 32-bit float at any
// rate on its default channel count; the stream is opened with frequency
// changes allowed, so that it runs at the device's own rate when that differs
// and the playout resamples instead of SDL.
#include <SDL.h>
#include <charconv>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "brindlet_player/audio_device.hpp"

namespace brindlet_player::audio {
namespace {

std::string sdl_text(const char* what) {
  const char* error = SDL_GetError();
  return std::string(what) + ": " + (error != nullptr && *error != '\0' ? error : "unknown error");
}

// Holds SDL's audio subsystem for as long as it lives (SDL counts the holds).
class SdlAudioHold {
 public:
  SdlAudioHold() : held_(SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {}
  ~SdlAudioHold() {
    if (held_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  SdlAudioHold(const SdlAudioHold&) = delete;
  SdlAudioHold& operator=(const SdlAudioHold&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// An opened SDL device with the hold that keeps SDL's audio up for it.
struct SdlOpened {
  std::unique_ptr<SdlAudioHold> hold;
  SDL_AudioDeviceID id = 0;
  SDL_AudioSpec have{};
};

// Opens the default output (capture false) or input device for 32-bit float
// `spec`, SDL calling `callback` with `userdata`.
std::expected<SdlOpened, std::string> sdl_open(const StreamSpec& spec, bool capture, SDL_AudioCallback callback,
                                               void* userdata, int allowed_changes) {
  SdlOpened opened{std::make_unique<SdlAudioHold>()};
  if (!opened.hold->held()) return std::unexpected(sdl_text("SDL_InitSubSystem"));
  SDL_AudioSpec want{};
  want.freq = static_cast<int>(spec.rate);
  want.format = AUDIO_F32SYS;
  want.channels = static_cast<Uint8>(spec.channels);
  want.samples = static_cast<Uint16>(spec.period_frames != 0 ? spec.period_frames : 480);
  want.callback = callback;
  want.userdata = userdata;
  opened.id = SDL_OpenAudioDevice(nullptr, capture ? 1 : 0, &want, &opened.have, allowed_changes);
  if (opened.id == 0) return std::unexpected(sdl_text("SDL_OpenAudioDevice"));
  return opened;
}

// The default device's format, with a hold on SDL's audio; none when the
// driver cannot name a default device (SDL's dummy and disk drivers) or the
// device reports no channels or rate.
std::optional<std::pair<std::unique_ptr<SdlAudioHold>, SDL_AudioSpec>> sdl_default(bool capture) {
  auto hold = std::make_unique<SdlAudioHold>();
  if (!hold->held()) return std::nullopt;
  char* name = nullptr;
  SDL_AudioSpec info{};
  if (SDL_GetDefaultAudioInfo(&name, &info, capture ? 1 : 0) != 0) {
    // SDL's silent drivers (`dummy`, `disk`: runs without a sound card) have
    // only a default device and cannot describe it: it takes what it is
    // given, so the decoder's own format is asked for.
    const char* driver = SDL_GetCurrentAudioDriver();
    const std::string_view silent = driver != nullptr ? driver : "";
    if (capture || (silent != "dummy" && silent != "disk")) return std::nullopt;
    info = SDL_AudioSpec{};
    info.freq = 48000;
    info.channels = 2;
    info.format = AUDIO_F32SYS;
    info.samples = 240;
  } else {
    SDL_free(name);
  }
  if (info.channels == 0 || info.freq <= 0) return std::nullopt;
  return std::pair{std::move(hold), info};
}

// SDL2's PulseAudio driver asks the server to hold exactly one callback's
// buffer, so a 5 ms period leaves a 5 ms (or shorter) cushion: any wait of the
// callback's thread longer than that on a busy machine is a gap in the sound.
// SDL has no setting for a deeper buffer, but libpulse takes the latency of a
// stream from PULSE_LATENCY_MSEC when the stream connects (inside
// SDL_OpenAudioDevice). The variable is set once, by `ask_pulse_buffer` at the
// program's start: a setenv while other threads may read the environment is a
// data race.
constexpr const char* kPulseLatency = "PULSE_LATENCY_MSEC";

// The frames the PulseAudio server was asked to hold for a stream of `rate`;
// 0 when nothing was asked (another driver, or no usable value), and then how
// deep the device is stays unknown.
std::uint32_t pulse_buffer_frames(std::uint32_t rate) {
  const char* driver = SDL_GetCurrentAudioDriver();
  if (driver == nullptr || std::string_view(driver) != "pulseaudio") return 0;
  const char* text = std::getenv(kPulseLatency);
  if (text == nullptr) return 0;
  std::uint32_t ms = 0;
  const std::string_view value(text);
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (error != std::errc{} || end != value.data() + value.size()) return 0;
  return static_cast<std::uint32_t>(std::uint64_t{ms} * rate / 1000);
}

class SdlStream final : public OutputStream {
 public:
  SdlStream(std::unique_ptr<SdlAudioHold> hold, SDL_AudioDeviceID id, SDL_AudioSpec have, std::uint32_t buffer)
      : hold_(std::move(hold)), id_(id), have_(have), buffer_(buffer) {}
  ~SdlStream() override {
    // Closing waits for a running callback to return; none runs afterwards.
    SDL_CloseAudioDevice(id_);
  }
  std::expected<void, std::string> start() override {
    SDL_PauseAudioDevice(id_, 0);
    if (SDL_GetAudioDeviceStatus(id_) != SDL_AUDIO_PLAYING) return std::unexpected(sdl_text("SDL_PauseAudioDevice"));
    return {};
  }
  std::uint32_t rate() const override { return static_cast<std::uint32_t>(have_.freq); }
  std::uint32_t period_frames() const override { return have_.samples; }
  std::uint32_t buffer_frames() const override { return buffer_; }

 private:
  std::unique_ptr<SdlAudioHold> hold_;
  SDL_AudioDeviceID id_;
  SDL_AudioSpec have_;
  std::uint32_t buffer_;
};

void sdl_render(void* userdata, Uint8* stream, int len) {
  auto* target = static_cast<RenderTarget*>(userdata);
  target->render(std::span<float>(reinterpret_cast<float*>(stream), static_cast<std::size_t>(len) / sizeof(float)));
}

class SdlDevice final : public OutputDevice {
 public:
  SdlDevice(std::unique_ptr<SdlAudioHold> hold, SDL_AudioSpec info) : hold_(std::move(hold)), info_(info) {}
  StreamSpec default_config() const override {
    return StreamSpec{info_.channels, static_cast<std::uint32_t>(info_.freq), info_.samples};
  }
  std::vector<SupportedConfig> supported_configs() const override {
    return {SupportedConfig{info_.channels, true, 8000, 192000}};
  }
  std::optional<PeriodRange> period_range() const override { return PeriodRange{16, 8192}; }
  std::expected<std::unique_ptr<OutputStream>, std::string> build_stream(const StreamSpec& spec, RenderTarget& target,
                                                                         StreamErrorFn) override {
    // SDL2 reports no stream faults through a callback (a lost device shows as
    // an event on the main loop), so the error callback is never called here.
    auto opened = sdl_open(spec, false, sdl_render, &target, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (!opened) return std::unexpected(opened.error());
    const auto rate = static_cast<std::uint32_t>(opened->have.freq);
    return std::make_unique<SdlStream>(std::move(opened->hold), opened->id, opened->have, pulse_buffer_frames(rate));
  }

 private:
  std::unique_ptr<SdlAudioHold> hold_;
  SDL_AudioSpec info_;
};

void sdl_capture(void* userdata, Uint8* stream, int len) {
  auto* target = static_cast<CaptureTarget*>(userdata);
  target->capture(
      std::span<const float>(reinterpret_cast<const float*>(stream), static_cast<std::size_t>(len) / sizeof(float)));
}

class SdlInputStream final : public InputStream {
 public:
  SdlInputStream(std::unique_ptr<SdlAudioHold> hold, SDL_AudioDeviceID id) : hold_(std::move(hold)), id_(id) {}
  ~SdlInputStream() override { SDL_CloseAudioDevice(id_); }
  std::expected<void, std::string> start() override {
    SDL_PauseAudioDevice(id_, 0);
    if (SDL_GetAudioDeviceStatus(id_) != SDL_AUDIO_PLAYING) return std::unexpected(sdl_text("SDL_PauseAudioDevice"));
    return {};
  }

 private:
  std::unique_ptr<SdlAudioHold> hold_;
  SDL_AudioDeviceID id_;
};

class SdlInputDevice final : public InputDevice {
 public:
  SdlInputDevice(std::unique_ptr<SdlAudioHold> hold, SDL_AudioSpec info) : hold_(std::move(hold)), info_(info) {}
  StreamSpec default_config() const override {
    return StreamSpec{info_.channels, static_cast<std::uint32_t>(info_.freq), info_.samples};
  }
  std::expected<std::unique_ptr<InputStream>, std::string> build_input(const StreamSpec& spec, CaptureTarget& target,
                                                                       StreamErrorFn) override {
    // As for output, SDL2 has no stream fault callback: a lost microphone
    // shows as a device event, so `on_error` is never called here.
    // No changes allowed: SDL converts to exactly the rate and channels the
    // encoder was built for.
    auto opened = sdl_open(spec, true, sdl_capture, &target, 0);
    if (!opened) return std::unexpected(opened.error());
    return std::make_unique<SdlInputStream>(std::move(opened->hold), opened->id);
  }

 private:
  std::unique_ptr<SdlAudioHold> hold_;
  SDL_AudioSpec info_;
};

class SdlDevices final : public AudioDevices {
 public:
  std::unique_ptr<OutputDevice> default_output() override {
    auto found = sdl_default(false);
    if (!found) return nullptr;
    return std::make_unique<SdlDevice>(std::move(found->first), found->second);
  }
  std::unique_ptr<InputDevice> default_input() override {
    auto found = sdl_default(true);
    if (!found) return nullptr;
    return std::make_unique<SdlInputDevice>(std::move(found->first), found->second);
  }
  // SDL keeps its error text per thread and frees it only for its own threads.
  void thread_done() override { SDL_TLSCleanup(); }
};

}  // namespace

void ask_pulse_buffer() { (void)::setenv(kPulseLatency, std::to_string(kDeviceBufferMs).c_str(), 0); }

std::unique_ptr<AudioDevices> sdl_audio_devices() { return std::make_unique<SdlDevices>(); }

}  // namespace brindlet_player::audio
