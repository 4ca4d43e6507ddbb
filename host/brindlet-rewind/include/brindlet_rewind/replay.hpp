// Past replays: a viewer who goes back is served a kept track from a moment in the
// past by a thread of its own ("rewind-" + the track name), which sends the ring's
// units through the viewer's outlet at the pace they were recorded and keeps
// following the ring once it reaches the newest unit, so the viewer stays that far
// behind the live edge. The video and sound replays of one session share a
// `RewindCursor`, so the sound stays in step with the picture.
//
// A replay holds a ring's read lock for one search or one read only, never while it
// sleeps, waits or sends.
#pragma once

#include "brindlet_rewind/keeper.hpp"

#include <brindlet_pipeline/video_family.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace brindlet_rewind {

/// Maps media time to wall time for the replays of one session: a unit with time t
/// is due at `since` plus (t minus `position_us`), or at `since` when t is earlier.
/// Shared by reference count; any thread.
class RewindCursor {
 public:
  using Clock = std::chrono::steady_clock;

  RewindCursor(std::uint64_t position_us, Clock::time_point since) : position_us_(position_us), since_(since) {}

  /// Both fields, read together.
  struct Reading {
    std::uint64_t position_us = 0;
    Clock::time_point since;
  };
  [[nodiscard]] Reading read() const {
    std::lock_guard lock(mutex_);
    return {position_us_, since_};
  }
  /// Moves the cursor: `position_us` is due now.
  void set(std::uint64_t position_us) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    position_us_ = position_us;
    since_ = now;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t position_us_;
  Clock::time_point since_;
};

/// The flags a replay thread shares with its handle.
struct ReplayFlags {
  /// Set when the handle is dropped: the thread ends at its next check.
  std::atomic<bool> stop{false};
  /// Set to make the replay resume at the next usable anchor after its position.
  std::atomic<bool> jump{false};
};

/// One past subscription as the media family holds it. Dropping it sets `stop` and
/// wakes the ring, so a replay waiting for new units ends within one wait; the
/// thread itself is detached and releases the outlet when it ends.
class PastHandle final : public brindlet_pipeline::PastSubscription {
 public:
  PastHandle(std::shared_ptr<ReplayFlags> flags, std::shared_ptr<RewindRing> ring)
      : flags_(std::move(flags)), ring_(std::move(ring)) {}
  ~PastHandle() override;
  PastHandle(const PastHandle&) = delete;
  PastHandle& operator=(const PastHandle&) = delete;

  /// The viewer asked for a keyframe or lost units: the replay skips to the next
  /// kept anchor after its position and sends nothing until one exists.
  void key() override { jump(); }
  void jump() noexcept { flags_->jump.store(true); }

 private:
  std::shared_ptr<ReplayFlags> flags_;
  std::shared_ptr<RewindRing> ring_;
};

/// What a media family asks for when a viewer goes back.
struct PastRequest {
  brindlet_pipeline::TrackName track;
  /// The session's outlet for the track; dropped with a refusal.
  brindlet_pipeline::Outlet outlet;
  std::uint64_t session = 0;
  /// The time the viewer asked for, media clock.
  std::uint64_t from_us = 0;
  /// The earliest time this viewer may see; 0 for no bound.
  std::uint64_t not_before_us = 0;
};

/// Starts the video replay of `request.track` from the last usable anchor at or
/// before `from_us` (the first one when `from_us` is older than everything kept),
/// never before `not_before_us` nor, where sound is kept and a later anchor is
/// kept, before 200 ms after the sound ring's eviction edge (its newest packet
/// minus its keeping length, or its oldest packet once its bytes are full), so
/// that the sound played beside the picture is still kept when it falls due;
/// and registers a new cursor for the session at the anchor's time. `from_us`
/// of the answer is the anchor's time (at least 1).
/// Refusals (code `nothing_kept`): "<track> is not kept", "nothing kept to go back
/// to". A thread that cannot start still answers a handle, which sends nothing.
[[nodiscard]] std::expected<brindlet_pipeline::PastStart, brindlet_pipeline::Refusal> open_video_past(
    const std::shared_ptr<Rewind>& keeper, PastRequest request);

/// Starts the sound replay of `request.track`, following the cursor the session's
/// video replay registered in the last 10 s, or else a cursor of its own at the
/// later of `from_us` and `not_before_us`, due now. It starts at the first packet at
/// or after the cursor's position. Refusals (code `nothing_kept`): "the sound is not
/// kept", "no sound kept then".
[[nodiscard]] std::expected<brindlet_pipeline::PastStart, brindlet_pipeline::Refusal> open_sound_past(
    const std::shared_ptr<Rewind>& keeper, PastRequest request);

/// The slots of a replay's own payload pool: units in flight to the viewer at once.
inline constexpr std::size_t replay_slots = 32;
/// The largest sound payload a replay sends; longer kept packets are cut.
inline constexpr std::size_t replay_sound_max = 1500;

}  // namespace brindlet_rewind
