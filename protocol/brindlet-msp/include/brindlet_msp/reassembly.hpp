// Reassembly of media packets into video units on the Player's net thread.
//
// The host cuts every encoded unit into FEC groups of equally long data
// packets, each group followed by Reed-Solomon parity packets (see fec.hpp),
// and sends them as datagrams of kind 1 (data) and 2 (parity). Each datagram is
// a 22-byte media packet header (`MediaPacketHeader`, wire.hpp) and one shard:
//
//   0 track u16 · 2 kind u8 · 3 flags u8 (bit 0 key frame, bit 2 the unit's
//   last group, bits 4-5 layer) · 4 group u8 · 5 index u8 · 6 k u16 · 8 m u16 ·
//   10 unit u32 · 14 sequence u32 · 18 group length u32 · 22 shard (1..65535)
//
// The `Reassembler` puts up to four units at once back together in pooled
// slots, repairs lost data packets from parity in place, drops what is late,
// duplicated or malformed, counts everything, and notes the units it lost so
// that the session can ask for recovery. A finished unit leaves as a lease on
// its slot (`Unit`); whoever drops the last lease returns the slot.
//
// Unit and sequence numbers wrap: a is earlier than b when (b − a), taken in
// 32 bits and read as signed, is greater than 0.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>

#include "brindlet_media/pool.hpp"
#include "brindlet_msp/fec.hpp"

namespace brindlet_msp::reassembly {

/// Bytes of one slot's buffer: the largest unit the Player takes as datagrams.
inline constexpr std::size_t slot_bytes = 12'582'912;
/// Group entries of a slot: one per possible group index.
inline constexpr std::size_t group_entries = 256;
/// Slots of the reassembler's pool.
inline constexpr std::uint32_t slot_count = 7;
/// Units assembled at once.
inline constexpr std::size_t active_entries = 4;
/// Units remembered as abandoned, so that their stragglers count as late.
inline constexpr std::size_t abandoned_entries = 4;
/// Bytes of the media packet header in front of every shard.
inline constexpr std::size_t header_bytes = 22;
/// Packet indices a group can have (k ≤ 128 data + m ≤ 64 parity).
inline constexpr std::size_t max_packets = fec::max_data + fec::max_parity;

/// True when unit or sequence number `a` comes before `b` in wrapping order.
constexpr bool earlier(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(b - a) > 0;
}

/// A range lo..hi of unit numbers (both included, wrapping order).
struct Span {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  bool operator==(const Span&) const = default;
};

/// A range that may be unset and only ever widens until it is read and cleared.
struct Widening {
  bool set = false;
  Span span;

  /// Widens to include lo..hi: the earlier of the two lows and the later of
  /// the two highs (wrapping order), or exactly lo..hi when unset.
  void widen(std::uint32_t lo, std::uint32_t hi);
  /// The range, cleared; nothing when unset.
  std::optional<Span> take();
};

/// Unit numbers lost since the video side last heard of them; shared by the net
/// thread (which notes) and the unit hand-off (which forwards and clears),
/// behind its own mutex. Created by the session with the reassembler.
class LostRange {
 public:
  /// Widens the range to include lo..hi (wrapping order).
  void note(std::uint32_t lo, std::uint32_t hi);

  /// The range as it stands, without clearing it.
  std::optional<Span> peek() const;

  /// When the range is set, hands it to `send` while the mutex is held and
  /// clears it when `send` returns true. True when nothing was pending or the
  /// send succeeded; false when the send failed (the range stays set).
  /// The hand-off calls this for every unit: while nothing is held it costs
  /// one atomic load and no lock (a range noted at that very moment waits
  /// for the next call).
  template <class Send>
  bool forward(Send&& send) {
    if (!held_.load(std::memory_order_acquire)) return true;
    std::lock_guard lock(mutex_);
    if (!range_.set) return true;
    if (!send(range_.span)) return false;
    range_.set = false;
    held_.store(false, std::memory_order_release);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  Widening range_;
  std::atomic<bool> held_{false};  // mirrors range_.set, written under the mutex
};

/// States of a group entry.
enum class GroupState : std::uint8_t { Empty = 0, Collecting = 1, Complete = 2 };

/// One FEC group of a slot. Its k + m shards lie back to back at `offset`
/// (shard i at offset + i × shard length); once complete, its data is the first
/// `group_length` bytes at `offset`.
struct Group {
  std::array<std::uint64_t, 3> present{};  ///< one bit per packet index (192)
  std::uint32_t offset = 0;
  std::uint32_t group_length = 0;
  std::uint16_t shard_length = 0;
  std::uint16_t k = 0;
  std::uint16_t m = 0;
  std::uint16_t received = 0;       ///< packets present
  std::uint16_t data_received = 0;  ///< data packets present
  GroupState state = GroupState::Empty;

  bool has(unsigned index) const { return (present[index / 64] >> (index % 64) & 1) != 0; }
  void mark(unsigned index) { present[index / 64] |= std::uint64_t{1} << (index % 64); }
};

/// One pooled frame slot, holding one unit while it is put together. Its buffer
/// and group table are allocated once, when the pool is made.
struct Slot {
  Slot();

  std::unique_ptr<std::uint8_t[]> buffer;  ///< `slot_bytes` bytes
  std::array<Group, group_entries> groups{};
  std::uint64_t fill = 0;           ///< buffer bytes reserved for groups
  std::uint64_t total = 0;          ///< data bytes of the completed groups
  std::uint64_t first_arrival = 0;  ///< `brindlet_media::now_us` of the unit's first packet
  std::uint64_t last_arrival = 0;   ///< ... and of its latest
  std::uint32_t unit = 0;
  std::uint16_t groups_seen = 0;  ///< one more than the highest group index seen
  std::uint16_t groups_complete = 0;
  std::uint8_t layer = 0;
  bool last_group_known = false;
  std::uint8_t last_group = 0;
  bool key_frame = false;
  bool repaired = false;

  /// Makes the slot ready for unit `unit`: clears the group entries in use
  /// (those below groups seen), zeroes flags and totals, and sets both arrival
  /// times to `now`.
  void reset(std::uint32_t unit, std::uint64_t now);
};

using SlotPool = brindlet_media::Pool<Slot>;
using SlotLease = brindlet_media::Lease<Slot>;

/// The reassembler's slot pool: 7 slots of 12 MiB with 256 group entries each,
/// allocated here once. Slot 0 is taken first; a released slot is reused next.
std::shared_ptr<SlotPool> make_slot_pool();

/// A reassembled unit: a lease on its slot. Its data is parts 0 .. last group,
/// in group order. Move-only; dropping it returns one share of the slot.
class Unit {
 public:
  Unit() = default;
  explicit Unit(SlotLease lease) : lease_(std::move(lease)) {}

  std::uint32_t number() const { return slot().unit; }
  bool key_frame() const { return slot().key_frame; }
  std::uint8_t layer() const { return slot().layer; }
  bool repaired() const { return slot().repaired; }
  std::uint64_t first_arrival() const { return slot().first_arrival; }
  std::uint64_t last_arrival() const { return slot().last_arrival; }
  /// Data bytes of the whole unit.
  std::uint64_t size() const { return slot().total; }
  /// Number of parts: last group + 1.
  std::size_t parts() const { return std::size_t{slot().last_group} + 1; }

  /// Part i: the group-length bytes at group i's offset. An index outside the
  /// group table, or a group reaching past the buffer, is a fault of the caller
  /// and stops the process.
  std::span<const std::uint8_t> part(std::size_t i) const;

  /// Another lease on the same slot.
  Unit clone() const { return Unit(lease_.clone()); }
  /// Gives this share of the slot back now.
  void drop() { lease_.reset(); }
  explicit operator bool() const { return static_cast<bool>(lease_); }
  const SlotLease& lease() const { return lease_; }

 private:
  const Slot& slot() const { return lease_.get(); }
  SlotLease lease_;
};

/// A buffer of the stream pool: one video unit read from a track stream.
struct StreamBuffer {
  StreamBuffer();
  std::unique_ptr<std::uint8_t[]> bytes;  ///< `stream_buffer_bytes` bytes
};
/// Bytes of one stream buffer, and buffers in the stream pool.
inline constexpr std::size_t stream_buffer_bytes = 8 * 1024 * 1024;
inline constexpr std::uint32_t stream_buffer_count = 6;
using StreamPool = brindlet_media::Pool<StreamBuffer>;

/// The stream pool: 6 buffers of 8 MiB, allocated here once.
std::shared_ptr<StreamPool> make_stream_pool();

/// A unit read whole from a track stream.
struct StreamUnit {
  std::uint32_t unit = 0;
  std::uint64_t length = 0;       ///< data bytes at the start of the buffer
  std::uint64_t began_us = 0;     ///< when reading of the unit began
  std::uint64_t complete_us = 0;  ///< when it was complete
  brindlet_media::Lease<StreamBuffer> lease;

  /// The unit's bytes (length clamped to the buffer).
  std::span<const std::uint8_t> data() const;
};

/// What the net thread hands to the video thread: a reassembled unit or a unit
/// read from a track stream. Dropping it (or `drop`) returns its pool share.
struct VideoUnit {
  std::variant<Unit, StreamUnit> form;

  std::uint32_t number() const;
  /// Gives the unit's share of its buffer back now (either form).
  void drop();
};

/// Counters of everything the reassembler saw. Nothing resets them.
struct Counters {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t lost = 0;  ///< estimate of lost packets from sequence numbers, never below 0
  std::uint64_t completed = 0;
  std::uint64_t keyframes = 0;  ///< completed units that are keyframes
  std::uint64_t abandoned = 0;
  std::uint64_t repaired = 0;
  std::uint64_t late = 0;
  std::uint64_t duplicate = 0;
  std::uint64_t rejected = 0;
  std::uint64_t pool_exhausted = 0;
  std::uint64_t too_big = 0;
  std::uint32_t last_completed_unit = 0;
};

/// Puts media packets of one video track back together. Owned by the session
/// loop and used on the net thread only; the finished units it hands out may be
/// dropped on any thread.
class Reassembler {
 public:
  /// A reassembler with a slot pool of its own (`make_slot_pool`): its only
  /// large allocation.
  Reassembler();
  /// A reassembler over `pool` (made by `make_slot_pool`), for a caller that
  /// makes the pool itself; the pool may outlive the reassembler and serve a
  /// later one once its slots are free again.
  explicit Reassembler(std::shared_ptr<SlotPool> pool);
  Reassembler(const Reassembler&) = delete;
  Reassembler& operator=(const Reassembler&) = delete;

  /// Takes one datagram of kind 1 or 2 of the video track, `now` being
  /// `brindlet_media::now_us` when it was received. Returns the unit when this
  /// packet finished it. Never fails: every refusal is a counter. Allocates
  /// nothing once the repair scratch has grown to the groups' shape.
  std::optional<Unit> push(std::span<const std::uint8_t> packet, std::uint64_t now);

  /// Takes the finished unit of active entry `entry` (nothing when empty):
  /// abandons the other entries holding earlier units, notes skipped units as
  /// lost when packets were lost since the previous take, and counts it.
  std::optional<Unit> take(std::size_t entry);
  /// Gives up the unit of active entry `entry` (nothing when empty): counted,
  /// remembered as abandoned, noted as lost, its slot released.
  void abandon(std::size_t entry);

  /// How long an unfinished unit is kept after its first packet while newer
  /// packets arrive, and while none arrive at all.
  static constexpr std::uint64_t keep_while_newer_us = 50'000;
  static constexpr std::uint64_t keep_when_silent_us = 250'000;

  /// The tick's expiry at `now` (`brindlet_media::now_us`): every entry whose
  /// unit's first packet arrived before min(now − 50 ms, max(newest arrival −
  /// 50 ms, now − 250 ms)) is abandoned, in entry order (subtractions stop at
  /// 0). So a unit is kept at least 50 ms, given up once a packet more than
  /// 50 ms newer than its first has arrived, and after 250 ms of silence.
  void expire(std::uint64_t now);

  /// Forgets every unit: the active entries' slot leases are let go (a slot
  /// returns to the pool once no finished unit shares it), and the last taken
  /// unit, the last sequence number, the remembered abandoned units and the
  /// pending lost range are forgotten; the counters stay. Afterwards the first
  /// packet of any unit starts a new one, as on a new video track.
  void reset();

  /// The unit numbers noted as lost since the last call, cleared.
  std::optional<Span> take_lost() { return pending_lost_.take(); }

  const Counters& counters() const { return counters_; }
  std::uint64_t newest_arrival() const { return newest_arrival_; }
  /// The slot pool (shared: finished units keep it alive).
  const std::shared_ptr<SlotPool>& pool() const { return pool_; }
  /// The unit number assembled in entry `entry`, or nothing when it is empty.
  std::optional<std::uint32_t> active_unit(std::size_t entry) const;

 private:
  Slot& owned(std::size_t entry);
  void remember_abandoned(std::uint32_t unit);
  /// `reset` but for the packet sequence, which runs on across a new numbering.
  void forget_units();
  bool is_abandoned(std::uint32_t unit) const;
  void note_sequence(std::uint32_t sequence);
  std::optional<std::size_t> open_entry(std::uint32_t unit, std::uint64_t now);

  std::shared_ptr<SlotPool> pool_;
  std::array<SlotLease, active_entries> active_{};
  bool has_last_taken_ = false;
  std::uint32_t last_taken_ = 0;
  bool has_last_sequence_ = false;
  std::uint32_t last_sequence_ = 0;
  std::array<std::optional<std::uint32_t>, abandoned_entries> abandoned_{};
  std::size_t abandoned_at_ = 0;
  fec::FecScratch repair_;
  std::array<std::uint8_t, max_packets> presence_{};
  Widening pending_lost_;
  std::uint64_t lost_at_last_take_ = 0;
  std::uint64_t newest_arrival_ = 0;
  Counters counters_;
};

}  // namespace brindlet_msp::reassembly
