// The packet ring: fixed memory in which a media sink builds its outgoing
// packets. The sink leases a contiguous region, writes packets into it in
// place, and turns the lease into a `SharedBytes`, a reference-counted view
// that travels to the pacer thread or into the transport without a copy. When
// the last reference goes (on any thread) the region's slot is marked done;
// the ring takes space back lazily, strictly in lease order, at the next
// lease. The ring never waits and never grows: with no room a lease fails and
// the sink drops what it wanted to send.
//
// Sizes the sinks use: video 4 MiB in 1024 slots, audio 256 KiB in 256 slots.
//
// Threading: `PacketRing::lease` runs on the owning sink's thread only and
// takes no lock. `SharedBytes` copies and releases may happen on any thread;
// a release only sets the slot's done flag (release ordering), which `lease`
// reads with acquire ordering. No allocation happens per lease or per buffer:
// the reference counts live in the ring's own slot table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace brindlet_msp_quic::ring {

/// Capacity and slot count of a video sink's ring.
inline constexpr std::size_t video_capacity = 4 * 1024 * 1024;
inline constexpr std::uint32_t video_slots = 1024;
/// Capacity and slot count of an audio sink's ring.
inline constexpr std::size_t audio_capacity = 256 * 1024;
inline constexpr std::uint32_t audio_slots = 256;

/// The ring's memory and slot table, shared by the ring and every outstanding
/// buffer; freed with the last of them.
class Storage;

/// A reference-counted, read-only view of one leased region. Copying adds a
/// reference (a count that would overflow aborts the process); destroying or
/// `reset` drops one. The region returns to its ring with the last reference.
/// An empty `SharedBytes` (default-made or moved from) views nothing.
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(const SharedBytes& other);
  SharedBytes(SharedBytes&& other) noexcept : storage_(other.storage_), slot_(other.slot_) {
    other.storage_ = nullptr;
  }
  SharedBytes& operator=(const SharedBytes& other);
  SharedBytes& operator=(SharedBytes&& other) noexcept;
  ~SharedBytes() { reset(); }

  /// The region's bytes (empty for an empty buffer).
  std::span<const std::uint8_t> bytes() const;
  const std::uint8_t* data() const { return bytes().data(); }
  std::size_t size() const { return bytes().size(); }
  bool empty() const { return storage_ == nullptr; }

  /// Copies the bytes into a new vector and drops this reference.
  std::vector<std::uint8_t> into_vector() &&;
  /// Always false: a ring region is never handed out for writing again, so
  /// callers that would reuse a unique buffer copy instead.
  bool is_unique() const { return false; }
  /// Drops this reference (nothing for an empty buffer).
  void reset();

 private:
  friend class RingLease;
  SharedBytes(Storage* storage, std::uint32_t slot) : storage_(storage), slot_(slot) {}
  Storage* storage_ = nullptr;
  std::uint32_t slot_ = 0;
};

/// One leased region, writable by the sink until it becomes a `SharedBytes`
/// (`into_bytes`) or is given back (`release`, or destruction). Move-only.
class RingLease {
 public:
  RingLease(RingLease&& other) noexcept
      : storage_(other.storage_), offset_(other.offset_), length_(other.length_), slot_(other.slot_) {
    other.storage_ = nullptr;
  }
  RingLease& operator=(RingLease&& other) noexcept;
  RingLease(const RingLease&) = delete;
  RingLease& operator=(const RingLease&) = delete;
  /// Gives the region back when neither `into_bytes` nor `release` was called.
  ~RingLease() { release(); }

  /// The writable region.
  std::span<std::uint8_t> bytes() const;
  std::size_t offset() const { return offset_; }
  std::size_t size() const { return length_; }
  std::uint32_t slot() const { return slot_; }

  /// The region as a shared buffer with one reference; the lease is spent.
  SharedBytes into_bytes() &&;
  /// Gives the region back without making a buffer (marks its slot done).
  void release();

 private:
  friend class PacketRing;
  RingLease(Storage* storage, std::size_t offset, std::size_t length, std::uint32_t slot)
      : storage_(storage), offset_(offset), length_(length), slot_(slot) {}
  Storage* storage_ = nullptr;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
  std::uint32_t slot_ = 0;
};

/// The ring itself, owned by one sink (see the file comment).
class PacketRing {
 public:
  /// A ring of `capacity` bytes (not filled) and `slots` slots (at least 1).
  PacketRing(std::size_t capacity, std::uint32_t slots);
  ~PacketRing();
  PacketRing(const PacketRing&) = delete;
  PacketRing& operator=(const PacketRing&) = delete;

  /// Reserves `n` contiguous bytes and one slot. Nothing when n is 0, larger
  /// than the capacity, or there is no room or no free slot; nothing else
  /// changes then. Space comes back in lease order only: a region released
  /// early stays unusable until every older lease is released too.
  std::optional<RingLease> lease(std::size_t n);

  std::size_t capacity() const;
  std::uint32_t slots() const { return slots_; }
  /// Leases not yet taken back (live, or released but behind a live one).
  std::uint64_t outstanding() const { return next_ - head_; }

 private:
  Storage* storage_;
  std::vector<std::uint64_t> starts_;
  std::uint32_t slots_;
  std::uint64_t head_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t write_ = 0;
};

}  // namespace brindlet_msp_quic::ring
