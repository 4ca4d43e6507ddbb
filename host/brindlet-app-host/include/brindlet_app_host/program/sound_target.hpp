// What the sound capture takes, worked out from the settings, the sound mode and
// the platform's answer, and the program's one cell that keeps it for the audio
// family beside the sound's bitrate.
#pragma once

#include "brindlet_model/enums.hpp"
#include "brindlet_pipeline/audio_family.hpp"
#include "brindlet_pipeline/sound_chain.hpp"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace brindlet_app_host {

/// What the sound capture takes. Two targets are equal when they are the same kind
/// with the same process ids in the same order.
struct SoundTarget {
  enum class Kind : std::uint8_t {
    nothing,       ///< no sound is captured
    whole_system,  ///< the computer's whole sound
    process,       ///< one process: `first` holds its id
    processes,     ///< a list of processes in `first`
    two_lists,     ///< two lists of processes, `first` and `second`
  };
  Kind kind = Kind::nothing;
  std::vector<pid_t> first;
  std::vector<pid_t> second;
  bool operator==(const SoundTarget&) const = default;
};

/// The platform's target for a sound mode. This build's capture takes the whole
/// system's sound for every mode but `none`, for which it takes nothing.
SoundTarget platform_sound_target(const brindlet_model::SoundMode& mode);

/// The target for the settings: nothing when sound is not sent or the mode is
/// `none`; else the platform's answer, from which talk-through takes this host's
/// own process `self` out (a target of this process alone becomes nothing, a list
/// loses it, two lists become the second list without it), so the host never sends
/// viewers their own voices back.
SoundTarget sound_target(bool send_sound, bool talk_through, const brindlet_model::SoundMode& mode, pid_t self,
                         const std::function<SoundTarget(const brindlet_model::SoundMode&)>& platform_answer);

/// The sound chain's plan for a target: nothing is silence, the whole system is
/// the system's sound, one process or lists of processes are the plans that
/// select applications (their processes in order, the second list after the
/// first).
brindlet_pipeline::SoundPlan sound_plan(const SoundTarget& target);

/// The audio family's chain configuration: the target's plan, `bitrate_bps` and
/// whether the chain sends the test tone instead (`--fixture`, `--fixture-audio`).
brindlet_pipeline::ChainConfig sound_config(const SoundTarget& target, std::uint32_t bitrate_bps, bool tone);

/// The program's sound: the target and the sound's bitrate, behind a reader-writer
/// lock. The audio family reads it when it is maintained; the share source restart
/// and the sound settings replace the target.
class SoundCell {
 public:
  /// The sound's bitrate in bits a second.
  static constexpr std::uint32_t kBitrate = 128000;

  explicit SoundCell(SoundTarget target = {}) : target_(std::move(target)) {}

  /// A copy taken under the read lock.
  SoundTarget target() const {
    std::shared_lock lock(lock_);
    return target_;
  }
  std::uint32_t bitrate() const { return kBitrate; }
  /// Stores `target` under the write lock; true when it differs from the one kept,
  /// which is when the audio family must be maintained.
  bool replace(SoundTarget target) {
    std::unique_lock lock(lock_);
    if (target == target_) return false;
    target_ = std::move(target);
    return true;
  }

 private:
  mutable std::shared_mutex lock_;
  SoundTarget target_;
};

/// Keeps a new target: stores it in `cell` and, when it differs from the one kept,
/// gives the audio family's configuration its plan (the bitrate and the tone flag
/// stay). True when it differed, which is when the audio family must be
/// maintained so that the sound chain is built for it.
bool apply_sound_target(SoundCell& cell, brindlet_pipeline::SharedAudioSettings& sound, SoundTarget target);

}  // namespace brindlet_app_host
