// The viewer's microphone (or a synthetic test tone) turned into Opus voice
// packets for the net thread. `voice::send` mixes the input down to mono,
// resamples it to 48 kHz, cuts 10 ms frames and encodes them; the capture
// sources ("voice-mic" on the audio device layer, "voice-tone" on the
// monotonic clock) feed it; `MicVoice` starts and stops them for the
// interface. The capture side only ever offers packets to the bounded voice
// channel; a refused packet is counted in `voice_unsent`.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <opus/opus.h>

#include "brindlet_player/audio_device.hpp"
#include "brindlet_player/net_channels.hpp"
#include "brindlet_player/sound_output.hpp"
#include "brindlet_player/stats_counters.hpp"

namespace brindlet_player::voice {

/// Samples per encoded frame: 10 ms at 48 kHz.
inline constexpr std::size_t kFrameSamples = 480;

/// Encodes one frame; `opus_encode_float` unless a test puts another in.
using EncodeFn = opus_int32 (*)(OpusEncoder*, const float*, int, unsigned char*, opus_int32);

struct OpusEncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

/// The sending state of one source: the Opus encoder (48 kHz mono), the
/// input ring at the input rate, the resampler and the frame being filled.
/// Owned by the source thread; moved, never shared.
struct VoiceEncoder {
  std::unique_ptr<OpusEncoder, OpusEncoderFree> encoder;
  EncodeFn encode = opus_encode_float;
  /// Mono samples at the input rate, max(rate / 5, 1) of them (200 ms).
  std::vector<float> input;
  std::size_t read = 0;  ///< index of the oldest unread sample of `input`
  std::size_t fill = 0;  ///< unread samples in `input`
  std::uint16_t channels = 1;
  std::uint32_t rate = 48000;
  double ratio = 1.0;  ///< input rate / 48000
  double speed = 1.0;
  double phase = 0.0;
  std::array<float, 4> last{};  ///< the last four input samples, oldest first
  std::array<float, kFrameSamples> frame{};
  std::size_t frame_fill = 0;
  std::array<unsigned char, VoicePacket::max_len> packet{};
  std::uint16_t seq = 0;
  /// The end time (µs) of the input fed so far.
  double end_us = 0.0;
};

/// "{what}: {libopus's text for code} ({code})".
std::string opus_error(std::string_view what, int code);

/// Applies one integer setting (`OPUS_SET_*_REQUEST`, value) to an encoder;
/// `opus_encoder_ctl` unless a test puts another in. Returns libopus's code.
using EncoderCtlFn = int (*)(OpusEncoder*, int request, opus_int32 value);

/// `opus_encoder_ctl` with one integer argument.
int encoder_ctl(OpusEncoder* encoder, int request, opus_int32 value);

/// A `VoiceEncoder` for input at `rate` Hz with `channels` channels (0 counts
/// as 1): Opus VoIP at 48 kHz mono, then 32 kb/s, voice signal, in-band FEC,
/// 10 % expected loss and complexity 8, applied in that order through `ctl`.
/// The first refused setting stops the set-up and destroys the encoder. The
/// libopus error text on failure.
std::expected<VoiceEncoder, std::string> opus_encoder_new(std::uint32_t rate, std::uint16_t channels,
                                                          EncoderCtlFn ctl = encoder_ctl);

/// Where `send` hands each packet: called with the packet bytes, the capture
/// time of its first sample and its sequence number. A plain function and its
/// context, so that calling it allocates nothing.
struct PacketSink {
  void (*fn)(void* context, std::span<const std::uint8_t> data, std::uint64_t capture_us, std::uint16_t seq) = nullptr;
  void* context = nullptr;
};

/// Feeds `samples` (interleaved, `e.channels` per frame, a partial last frame
/// ignored) whose first sample was captured at `capture_us`; calls `sink` once
/// per encoded packet. A full input ring is resampled before more is added,
/// so nothing is dropped; a frame the encoder refuses is dropped alone.
void send(VoiceEncoder& e, std::span<const float> samples, std::uint64_t capture_us, PacketSink sink);

/// Where `push_packet` offers packets.
struct PacketOutlet {
  VoiceRing::Sender tx;
  std::shared_ptr<StatsCounters> stats;
};

/// The sink of both sources: `context` is a `PacketOutlet`. The packet is
/// offered to the voice channel without waiting; a full or closed channel
/// drops it and adds one to `voice_unsent`.
void push_packet(void* context, std::span<const std::uint8_t> data, std::uint64_t capture_us, std::uint16_t seq);

/// What a start shares with the interface.
struct VoiceShared {
  std::uint64_t started_us = 0;  ///< `brindlet_media::now_us` at the start
  std::atomic<bool> heard{false};  ///< the source has delivered a non-zero sample
};

/// Why the microphone did not start.
struct MicError {
  struct NotAllowed {};
  struct CannotAsk {
    std::string reason;  ///< "--evidence" or "not an installed brindlet"
  };
  struct NoMicrophone {};
  struct Other {
    std::string text;
  };
  std::variant<NotAllowed, CannotAsk, NoMicrophone, Other> what;

  /// The sentence for people.
  std::string text() const;
  /// The reason word: "not_allowed", "not_asked", "no_microphone", "failed".
  std::string_view why() const;
};

/// Why this run may not ask the system for the microphone, or nothing when it
/// may: "--evidence" with an evidence folder; otherwise the executable must
/// lie in the `Contents/MacOS` folder of a folder named `<name>.app` that is
/// not a translocated copy (no "/AppTranslocation/" in its path), else "not
/// an installed brindlet" (also when its path is unknown).
std::optional<std::string> ask_refusal(bool evidence, const std::optional<std::filesystem::path>& executable);

/// The stop signal of a source: closing it wakes every waiter at once.
class StopSignal {
 public:
  void close();
  bool closed() const;
  /// Waits until `when` or the close; true when closed.
  bool wait_until(std::chrono::steady_clock::time_point when);
  /// Waits until closed.
  void wait();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
};

/// The "voice-tone" loop: 480 samples at a time of a `hz` sine at amplitude
/// 0.1 during the first 200 ms of every whole UTC second and silence between,
/// paced on the monotonic clock, sent with `sink` until `stop` closes.
void tone_loop(VoiceEncoder encoder, std::uint32_t hz, VoiceShared& shared, StopSignal& stop, PacketSink sink);

/// The tone sample number `s` after a start at `start_wall_us` (µs since the
/// Unix epoch).
float tone_sample(std::uint32_t hz, std::uint64_t start_wall_us, std::uint64_t s);

/// The input stream's target: sets `heard`, dates each buffer and sends it.
class CaptureSender final : public audio::CaptureTarget {
 public:
  CaptureSender(VoiceEncoder encoder, VoiceShared& shared, PacketSink sink)
      : encoder_(std::move(encoder)), shared_(shared), sink_(sink) {}
  void capture(std::span<const float> buffer) override { capture_callback(buffer); }
  /// The capture callback proper (real-time thread).
  void capture_callback(std::span<const float> buffer);

 private:
  VoiceEncoder encoder_;
  VoiceShared& shared_;
  PacketSink sink_;
};

/// The input stream's error callback: "brindlet-player: microphone: {}".
void input_error(std::string_view text);

/// The system's microphone permission. Statuses as the platform numbers
/// them: 0 not determined, 1 restricted, 2 denied, 3 authorised.
class MicPermission {
 public:
  virtual ~MicPermission() = default;
  virtual int status() = 0;
  /// Asks the viewer; true when granted, false when denied, nothing when no
  /// answer came within `wait`. Blocks the calling (main) thread.
  virtual std::optional<bool> request(std::chrono::seconds wait) = 0;
};

/// Linux has no per-application microphone permission: always authorised.
std::unique_ptr<MicPermission> system_mic_permission();

/// The interface and host side of the microphone's switch: the calls the
/// interface (its microphone state and frame) and the host command make.
class MicSurroundings {
 public:
  virtual ~MicSurroundings() = default;
  /// Sends the host `session.set_microphone` with `on`.
  virtual void set_microphone(bool on) = 0;
  /// Records the reason word the microphone is off for and refreshes the
  /// interface's microphone status.
  virtual void set_mic_why(std::string_view why) = 0;
  /// Redraws the interface.
  virtual void build_frame() = 0;
};

/// What `MicVoice` works with.
struct MicSetup {
  std::optional<std::uint32_t> mic_tone;  ///< `--mic-tone`, Hz
  bool evidence = false;
  std::optional<std::filesystem::path> executable;
  audio::AudioDevices* devices = nullptr;
  MicPermission* permission = nullptr;
  MicSurroundings* surroundings = nullptr;
  Tx<NetCommand> net;
  PacketOutlet outlet;
  std::ostream* err = nullptr;  ///< standard error unless set
};

/// The stream run's `Voice`: starts and stops the microphone or the tone.
class MicVoice final : public Voice {
 public:
  explicit MicVoice(MicSetup setup);
  ~MicVoice() override;
  MicVoice(const MicVoice&) = delete;
  MicVoice& operator=(const MicVoice&) = delete;

  void start_microphone(bool on) override;
  /// Stops the running source, if any, and waits for its thread.
  void stop() override;
  bool running() const { return source_ != nullptr; }
  std::optional<Sending> sending() const override;
  /// The running start's shared state (none while off).
  std::shared_ptr<VoiceShared> shared() const;

 private:
  struct Source;
  std::expected<std::unique_ptr<Source>, MicError> start_source();
  void fail(const MicError& error);
  void announce();

  MicSetup setup_;
  std::unique_ptr<Source> source_;
};

/// The stream run's microphone: a `MicVoice` over the parts it owns (the
/// device layer, the permission, the interface's side), which outlive it.
class RunMicVoice final : public Voice {
 public:
  /// `setup`'s devices, permission and surroundings are taken from the
  /// owned parts given here.
  RunMicVoice(MicSetup setup, std::unique_ptr<audio::AudioDevices> devices, std::unique_ptr<MicPermission> permission,
              std::unique_ptr<MicSurroundings> surroundings);
  void start_microphone(bool on) override { mic_->start_microphone(on); }
  void stop() override { mic_->stop(); }
  std::optional<Sending> sending() const override { return mic_->sending(); }
  const MicVoice& mic() const { return *mic_; }

 private:
  std::unique_ptr<audio::AudioDevices> devices_;
  std::unique_ptr<MicPermission> permission_;
  std::unique_ptr<MicSurroundings> surroundings_;
  std::unique_ptr<MicVoice> mic_;  // last: stopped before the parts go
};

}  // namespace brindlet_player::voice
