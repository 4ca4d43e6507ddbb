#pragma once
// The sound chain: the worker of the `audio` track. Its build picks a source for
// the sound plan and makes an Opus encoder; each tick of the worker loop
// (worker_loop.hpp) then applies the sessions' controls to the encoder, reads one
// 10 ms block (waiting at most 50 ms), encodes it into one packet and puts the
// packet into every live subscriber's ring. The loop around it keeps the packet
// sequence (its frame counter), idles without subscribers, retries transient
// failures and ends the run when a new configuration arrives ("another capture").
//
// Threading: the chain lives on its worker thread; it shares with the rest of the
// pipeline only what the runner shares (atomics, short locks, rings).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brindlet_pipeline/fan_out.hpp"
#include "brindlet_pipeline/sound_encoder.hpp"
#include "brindlet_pipeline/sound_source.hpp"
#include "brindlet_pipeline/worker_loop.hpp"

namespace brindlet_pipeline {

/// What the chain is to send.
struct SoundPlan {
  enum class Kind : std::uint8_t {
    Silence,       ///< silent blocks
    Tone,          ///< the test tone
    System,        ///< the whole system's sound
    Application,   ///< one application's sound (`apps` holds its process)
    Applications,  ///< the sound of the applications in `apps`
  };
  Kind kind = Kind::Silence;
  std::vector<std::int32_t> apps;
  bool operator==(const SoundPlan&) const = default;
};

/// "silence", "tone", "system", "application" or "applications".
std::string_view sound_plan_name(SoundPlan::Kind kind);

/// What the sound chain is built from.
struct ChainConfig {
  SoundPlan plan;
  std::uint32_t bitrate_bps = 128000;  ///< the encoder's start bitrate
  /// Send the test tone whatever the plan (but silence), opening no audio device.
  bool fixture_audio = false;
  bool operator==(const ChainConfig&) const = default;
};

/// The source a build makes.
enum class SourceChoice : std::uint8_t { Silence, Tone, System };

/// The source for `config`, in this order: plan `Silence` → silence; the
/// fixture-audio flag → the tone; plan `Tone` → the tone; plan `System` → the
/// system's sound; a plan that selects applications → a build error the pipeline
/// gives up on ("one app's sound is captured on Windows only in this version").
std::expected<SourceChoice, StageError> choose_source(const ChainConfig& config);

/// How a build makes its parts; tests put doubles in. Empty members take the
/// real parts: the silence and tone sources on the runner's clock, and libopus.
/// The system's sound comes from `system` when the program gives one (its
/// failure is the build's audio-capture error), else from `source`, whose
/// real part answers `System` with silence.
struct SoundParts {
  std::function<std::unique_ptr<AudioSource>(SourceChoice, const std::shared_ptr<RunnerClock>&)> source;
  std::function<std::expected<std::unique_ptr<AudioSource>, AudioError>(const std::shared_ptr<RunnerClock>&)> system;
  std::function<std::expected<std::unique_ptr<SoundEncoder>, AudioError>(const OpusLayout&, std::uint32_t)> encoder;
};

/// Bytes of the buffer every packet is encoded into.
inline constexpr std::size_t kSoundPacketBytes = 1500;
/// How long one read waits for a block.
inline constexpr std::chrono::nanoseconds kSoundReadTimeout{50'000'000};

/// One run of the chain: a source and an encoder, the packet buffers and the
/// last bitrate applied.
class SoundChain final : public Chain {
 public:
  SoundChain(Runner& runner, WorkerToken& token, std::uint32_t generation, std::unique_ptr<AudioSource> source,
             std::unique_ptr<SoundEncoder> encoder, std::uint32_t bitrate_bps);

  /// Controls, capture, encode, deliver; see the file comment. Nothing read is
  /// `NoFrame`; a failing read is an audio-capture error, a failing setter or
  /// encode an audio-encode error.
  TickResult tick(const TickRequest& request, TickTimings& timings) override;

 private:
  Runner& runner_;
  WorkerToken& token_;
  FanOut fan_;
  std::unique_ptr<AudioSource> source_;
  std::unique_ptr<SoundEncoder> encoder_;
  std::uint32_t bitrate_bps_;
  /// Packets go out as leases on these buffers, enough for every packet a
  /// subscriber may hold (those in its ring and the one it sends), so a packet
  /// is never copied for its subscribers.
  std::shared_ptr<brindlet_media::Pool<UnitBuffer>> pool_;
  /// Where a packet is encoded when every pooled buffer is still out.
  UnitBuffer spare_;
};

/// The chain kind of the sound pipeline (settings: `ChainConfig`; reason
/// "another capture").
std::shared_ptr<ChainKind> sound_chain_kind(SoundParts parts = {});

}  // namespace brindlet_pipeline
