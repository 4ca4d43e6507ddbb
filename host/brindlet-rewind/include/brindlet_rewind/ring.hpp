// A rewind ring: the most recent encoded media of one kept track, held in memory so
// that a viewer can go back in time and a clip can be cut from it.
//
// A ring stores opaque payloads (a video track's access units, the sound track's
// Opus packets) with a small header per unit, and knows which units a replay may
// start from (anchors). All of its memory is reserved when it is made and never
// grows: a push that does not fit evicts the oldest units. Payload bytes are zeroed
// whenever units are cleared or cut and when the ring is dropped, and the byte
// buffer is memory-locked where the system allows it, so that kept pictures and
// sound do not reach swap.
//
// Locks: the store (`RingStore`) sits under a reader-writer lock that callers take
// through `RewindRing::write` and `RewindRing::read`; the media description has a
// mutex of its own, taken after the store lock when both are needed; the generation
// counter's mutex is never held together with the store lock.
#pragma once

#include <brindlet_pipeline/media_format.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

namespace brindlet_rewind {

/// Bits of `RewindEntry::flags`.
namespace unit_flags {
/// A video keyframe, and every sound packet: a unit a replay may start from
/// (when its `not_anchor` is 0 too).
inline constexpr std::uint8_t anchor = 0x01;
/// Bit 0 of the pipeline's flag word: the unit starts a picture, so its index counts.
inline constexpr std::uint8_t counted = 0x02;
/// Bit 8 of the pipeline's flag word (the completion's low bit).
inline constexpr std::uint8_t completion = 0x04;
/// Bit 16 of the pipeline's flag word (the refresh mark).
inline constexpr std::uint8_t refresh = 0x08;
/// The frame's boolean that follows its keyframe mark.
inline constexpr std::uint8_t after_key = 0x10;
/// The first unit kept after a cut that left older units in the ring.
inline constexpr std::uint8_t after_gap = 0x20;
/// What every sound unit carries (anchor, counted, completion): a replay turns it
/// back into the flag word 0x101.
inline constexpr std::uint8_t sound = anchor | counted | completion;
}  // namespace unit_flags

/// One kept unit's header.
struct RewindEntry {
  /// The unit's time stamp, microseconds of the host media clock.
  std::uint64_t time_us = 0;
  /// Video: the pipeline's frame index; sound: the packet's 16-bit sequence, widened.
  std::uint32_t index = 0;
  /// Video: the unit's publication time minus `time_us`, clamped to 0..u32; sound: 0.
  std::uint32_t offset_us = 0;
  /// `unit_flags` bits.
  std::uint8_t flags = 0;
  /// Non-zero when a keyframe must not start a replay.
  std::uint8_t not_anchor = 0;
  /// The ring's `written` count when the payload was stored (set by `push`).
  std::uint64_t at = 0;
  /// Payload length in bytes (set by `push`).
  std::uint32_t len = 0;

  /// Whether a replay may start here: an anchor whose `not_anchor` is 0.
  [[nodiscard]] bool usable_anchor() const noexcept {
    return (flags & unit_flags::anchor) != 0 && not_anchor == 0;
  }
  friend bool operator==(const RewindEntry&, const RewindEntry&) = default;
};

/// One sound packet copied out of a ring for a clip.
struct KeptPacket {
  std::vector<std::uint8_t> payload;
  std::uint64_t time_us = 0;
  std::uint8_t flags = 1;  ///< always 1
};

/// What `RewindRing::packets` answers: the packets and the sound's channel count.
struct KeptPackets {
  std::vector<KeptPacket> packets;
  std::uint8_t channels = 2;
};

/// Runs `job` on the memory thread once every lock and release asked for
/// before it is done (see `LockedBytes`).
void after_memory_jobs(std::function<void()> job);

/// A zero-filled byte buffer reserved at once, memory-locked where the system
/// allows it; its bytes are zeroed (and unlocked) when it is dropped. Move-only.
///
/// Locking a ring's memory brings in every page of it, and zeroing it at the
/// end writes every page: for the hundreds of megabytes a picture track keeps,
/// a tenth of a second to seconds on a busy machine. Both are left to a thread
/// of their own (one for all rings, in order), so that the caller (the host's
/// pump, when a setting changes which tracks are kept) never waits on them.
class LockedBytes {
 public:
  /// Reserves max(size, 1) zeroed bytes; throws `std::bad_alloc` when the system
  /// gives none. The memory lock is asked for on the memory thread: a refused
  /// lock is not an error, and `locked` says whether it was given yet.
  explicit LockedBytes(std::size_t size);
  ~LockedBytes();
  LockedBytes(const LockedBytes&) = delete;
  LockedBytes& operator=(const LockedBytes&) = delete;

  [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool locked() const noexcept { return locked_->load(); }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  // Shared with the memory thread's lock and release, which may run after the
  // buffer's owner has gone.
  std::shared_ptr<std::atomic<bool>> locked_;
};

/// The kept units of one ring: a circle of headers (`slots` long) and a circle of
/// payload bytes. Not locked itself: reach it through `RewindRing::write` (to push,
/// clear or cut) or `RewindRing::read`. Sequence numbers only grow: the ring holds
/// the units [first, end).
class RingStore {
 public:
  /// `bytes` and `slots` are at least 1; `max_age_us` is the keeping length.
  RingStore(std::size_t bytes, std::size_t slots, std::uint64_t max_age_us);

  /// Keeps one unit, evicting the oldest units as needed (by bytes, slots and age
  /// measured from this unit's time). Refuses while the ring waits for an anchor
  /// (a usable anchor ends the wait) and refuses a payload longer than the whole
  /// buffer (the ring then waits for an anchor again). The unit after a cut that
  /// left older units gets `unit_flags::after_gap`. Never allocates.
  bool push(RewindEntry entry, std::span<const std::uint8_t> payload);

  /// The header of unit `seq`, with its payload copied into `scratch` (emptied
  /// first); nothing when `seq` is not in [first, end).
  [[nodiscard]] std::optional<RewindEntry> read(std::uint64_t seq, std::vector<std::uint8_t>& scratch) const;

  /// The header of unit `seq` without its payload; nothing outside [first, end).
  [[nodiscard]] std::optional<RewindEntry> entry(std::uint64_t seq) const;

  /// Where a replay from `from_us` starts: the last usable anchor at or before
  /// `from_us` (else the first usable anchor); when that one is before
  /// `not_before_us`, the first usable anchor at or after `not_before_us`
  /// instead. Nothing when no anchor qualifies.
  [[nodiscard]] std::optional<std::uint64_t> find_anchor(std::uint64_t from_us, std::uint64_t not_before_us) const;

  /// Empties the ring: every payload byte is zeroed, the numbers go on from the old
  /// end, and the next unit kept is an anchor.
  void clear();

  /// Removes every unit whose time is at or after `time_us`, zeroing their bytes;
  /// the next unit kept then is an anchor and, when older units remain, carries
  /// `unit_flags::after_gap`. A cut after the newest unit removes nothing but still
  /// marks the next unit kept.
  void cut_from(std::uint64_t time_us);

  /// Makes the ring wait for an anchor before it keeps anything again.
  void await_anchor() noexcept { awaiting_anchor_ = true; }

  /// The track now carries another codec: `clear`, and count the change, so that a
  /// tap can tell the units its pipeline made for the old codec from the new ones.
  void codec_changed();
  /// How many codec changes the ring has seen.
  [[nodiscard]] std::uint64_t codec_changes() const noexcept { return codec_changes_; }

  [[nodiscard]] std::uint64_t first() const noexcept { return first_; }
  [[nodiscard]] std::uint64_t end() const noexcept { return end_; }
  [[nodiscard]] bool empty() const noexcept { return first_ == end_; }
  [[nodiscard]] std::uint64_t written() const noexcept { return written_; }
  [[nodiscard]] std::uint64_t max_age_us() const noexcept { return max_age_us_; }
  [[nodiscard]] std::size_t byte_size() const noexcept { return bytes_.size(); }
  [[nodiscard]] std::size_t slots() const noexcept { return slots_; }
  [[nodiscard]] bool locked() const noexcept { return bytes_.locked(); }
  [[nodiscard]] bool awaiting_anchor() const noexcept { return awaiting_anchor_; }
  [[nodiscard]] bool gap_pending() const noexcept { return gap_pending_; }
  /// How many cuts removed units so far, and the number the first unit kept after
  /// the latest of them gets: a reader past that number knows the units it had
  /// reached were taken back and the numbers are used again.
  [[nodiscard]] std::uint64_t cuts() const noexcept { return cuts_; }
  [[nodiscard]] std::uint64_t cut_end() const noexcept { return cut_end_; }
  /// Payload bytes held: `written` minus the oldest unit's `at` (0 when empty).
  [[nodiscard]] std::uint64_t used_bytes() const noexcept;
  /// Memory reserved: the byte buffer plus 40 bytes per slot.
  [[nodiscard]] std::uint64_t reserved_bytes() const noexcept;
  /// The raw byte buffer, for checks that removed bytes read back as zeros.
  [[nodiscard]] std::span<const std::uint8_t> raw_bytes() const noexcept { return {bytes_.data(), bytes_.size()}; }

 private:
  const RewindEntry& at_seq(std::uint64_t seq) const noexcept { return entries_[seq % slots_]; }
  void zero_range(std::uint64_t from, std::uint64_t count) noexcept;

  std::size_t slots_;
  std::unique_ptr<RewindEntry[]> entries_;
  std::uint64_t first_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t max_age_us_ = 0;
  LockedBytes bytes_;
  bool awaiting_anchor_ = true;
  bool gap_pending_ = false;
  std::uint64_t cuts_ = 0;
  std::uint64_t cut_end_ = 0;
  std::uint64_t codec_changes_ = 0;
};

/// One kept track's ring, shared by the keeper, the track's tap and the readers.
class RewindRing {
 public:
  /// A ring for track `name` of `bytes` payload bytes and `slots` headers (each at
  /// least 1) keeping `max_age_us`, with the media description `media`. Throws
  /// `std::bad_alloc` when the memory cannot be reserved.
  RewindRing(std::string name, std::size_t bytes, std::size_t slots, std::uint64_t max_age_us,
             brindlet_pipeline::TrackMedia media);

  /// The store under the write lock (the tap's push, clear and cut).
  struct Writer {
    std::unique_lock<std::shared_mutex> lock;
    RingStore* store;
    RingStore* operator->() const noexcept { return store; }
  };
  /// The store under the read lock; hold it for one read or one search at a time.
  struct Reader {
    std::shared_lock<std::shared_mutex> lock;
    const RingStore* store;
    const RingStore* operator->() const noexcept { return store; }
  };
  [[nodiscard]] Writer write() { return {std::unique_lock(store_lock_), &store_}; }
  [[nodiscard]] Reader read() const { return {std::shared_lock(store_lock_), &store_}; }

  /// The track name, e.g. "video.main" or "audio".
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

  /// A copy of the media description (under its mutex).
  [[nodiscard]] brindlet_pipeline::TrackMedia media() const;
  /// Replaces the media description (under its mutex); the old one is dropped. A
  /// video description of another codec than the last video one empties the ring
  /// (`RingStore::codec_changed`, under the write lock) and wakes its readers: units
  /// of one codec cannot be decoded under another's configuration.
  void set_media(brindlet_pipeline::TrackMedia media);

  /// The sound packets whose time lies in [from_us, to_us), copied out one at a
  /// time under the read lock, with the channel count of the ring's sound media
  /// (2 when its media is not sound). `scratch` carries each payload on its way.
  [[nodiscard]] KeptPackets packets(std::uint64_t from_us, std::uint64_t to_us,
                                    std::vector<std::uint8_t>& scratch) const;

  /// Waits until the generation changes or 50 ms have passed, whichever is first.
  void wait_change() const;
  /// Bumps the generation and wakes every waiter. Call it after releasing the
  /// write lock.
  void wake();
  /// The generation: bumped by every `wake`.
  [[nodiscard]] std::uint64_t generation() const;

  /// The longest `wait_change` waits.
  static constexpr std::chrono::milliseconds wait_limit{50};

  /// Marks the ring as no longer kept (the keeper let it go: its track is not kept
  /// under the new settings) and wakes its readers. Nothing feeds it any more, so
  /// a replay reading it ends rather than wait for a unit that never comes.
  void drop();
  /// Whether `drop` was called.
  [[nodiscard]] bool dropped() const noexcept { return dropped_.load(std::memory_order_acquire); }

 private:
  std::string name_;
  mutable std::shared_mutex store_lock_;
  RingStore store_;
  static std::optional<brindlet_pipeline::Codec> video_codec(const brindlet_pipeline::TrackMedia& media);

  mutable std::mutex media_mutex_;
  brindlet_pipeline::TrackMedia media_;
  std::optional<brindlet_pipeline::Codec> kept_codec_;  // of the last video description (media_mutex_)
  mutable std::mutex generation_mutex_;
  mutable std::condition_variable generation_changed_;
  std::uint64_t generation_ = 0;
  std::atomic<bool> dropped_{false};
};

}  // namespace brindlet_rewind
