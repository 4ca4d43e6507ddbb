#pragma once
// A lock-free ring of fixed records between exactly one producer thread and
// exactly one consumer thread, for threads that must never wait: the sound
// output's real-time render callback and the threads that feed it or read
// from it. Neither end takes a lock, waits or allocates after the ring is made;
// a record is copied once in and once out.
//
// Positions run over twice the capacity (0 .. 2c − 1), so a full ring (c
// records) is told from an empty one without a spare slot. Each end keeps its
// own position and a cached copy of its partner's, and reads the partner's
// shared position (acquire) only when that cached view says full (producer) or
// empty (consumer). Head and tail live on cache lines of their own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace brindlet_media {

template <class T>
class PacketRing {
  static_assert(std::is_trivially_copyable_v<T>, "ring records are fixed, plainly copyable records");

  // What both ends share. Freed by the second end to let go.
  struct Shared {
    explicit Shared(std::uint64_t c) : records(std::make_unique_for_overwrite<T[]>(c)), capacity(c) {}
    std::unique_ptr<T[]> records;
    const std::uint64_t capacity;
    alignas(64) std::atomic<std::uint64_t> head{0};  // next position to read; written by the consumer only
    alignas(64) std::atomic<std::uint64_t> tail{0};  // next position to write; written by the producer only
    alignas(64) std::atomic<bool> one_end_gone{false};

    std::uint64_t span() const { return 2 * capacity; }
    // Records between head and tail, (tail − head) modulo 2c.
    std::uint64_t count(std::uint64_t tail_at, std::uint64_t head_at) const {
      return tail_at >= head_at ? tail_at - head_at : tail_at + span() - head_at;
    }
    T& at(std::uint64_t position) { return records[position < capacity ? position : position - capacity]; }
    std::uint64_t next(std::uint64_t position) const { return position + 1 == span() ? 0 : position + 1; }
  };

  // What each end holds: the shared part, its own position and its cached
  // view of the partner's. On a cache line of its own, so that one end's
  // writes to its position never disturb the other end placed next to it.
  // Move-only; the second end to go frees the shared part.
  class alignas(64) End {
   public:
    End(const End&) = delete;
    End& operator=(const End&) = delete;

    /// The ring's capacity in records.
    std::uint64_t capacity() const { return shared_->capacity; }
    /// This end's position, 0 .. 2c − 1.
    std::uint64_t position() const { return own_; }
    /// True while the end is attached to a ring.
    explicit operator bool() const { return shared_ != nullptr; }

   protected:
    End() = default;
    explicit End(Shared* shared) : shared_(shared) {}
    End(End&& other) noexcept
        : shared_(std::exchange(other.shared_, nullptr)), own_(other.own_), cached_(other.cached_) {}
    End& operator=(End&& other) noexcept {
      if (this != &other) {
        let_go();
        shared_ = std::exchange(other.shared_, nullptr);
        own_ = other.own_;
        cached_ = other.cached_;
      }
      return *this;
    }
    ~End() { let_go(); }

    Shared* shared_ = nullptr;
    std::uint64_t own_ = 0;     // the producer's tail or the consumer's head
    std::uint64_t cached_ = 0;  // the last head (producer) or tail (consumer) read

   private:
    void let_go() {
      if (shared_ != nullptr && shared_->one_end_gone.exchange(true, std::memory_order_acq_rel)) delete shared_;
      shared_ = nullptr;
    }
  };

 public:
  /// The producer end. Exactly one thread pushes at a time.
  class Producer : public End {
   public:
    Producer() = default;

    /// Copies `record` into the ring: true when it went in; false when the ring
    /// is full, nothing changed and the record stays the caller's. Keeps working
    /// after the consumer end is gone (the ring fills, then refuses). Never
    /// waits, locks or allocates. Calling it on a moved-from end is a fault.
    bool push(const T& record) {
      Shared& s = *this->shared_;
      std::uint64_t& tail = this->own_;
      std::uint64_t& cached_head = this->cached_;
      if (s.count(tail, cached_head) == s.capacity) {
        cached_head = s.head.load(std::memory_order_acquire);
        if (s.count(tail, cached_head) == s.capacity) return false;
      }
      s.at(tail) = record;
      tail = s.next(tail);
      s.tail.store(tail, std::memory_order_release);
      return true;
    }

    /// Records that can be pushed now without one being refused: the
    /// capacity less what the consumer has not taken yet. Reads the consumer's
    /// position (acquire); never waits. For producers that push a batch whole
    /// or not at all.
    std::uint64_t room() {
      Shared& s = *this->shared_;
      this->cached_ = s.head.load(std::memory_order_acquire);
      return s.capacity - s.count(this->own_, this->cached_);
    }

   private:
    friend class PacketRing;
    explicit Producer(Shared* shared) : End(shared) {}
  };

  /// The consumer end. Exactly one thread pops at a time.
  class Consumer : public End {
   public:
    Consumer() = default;

    /// The oldest record, or nothing when the ring is empty. Keeps draining
    /// after the producer end is gone. Never waits, locks or allocates.
    std::optional<T> pop() {
      // One named result on every path, so that it is built in the caller's
      // place and the record is copied out once.
      std::optional<T> out;
      Shared& s = *this->shared_;
      std::uint64_t& head = this->own_;
      std::uint64_t& cached_tail = this->cached_;
      if (head == cached_tail) {
        cached_tail = s.tail.load(std::memory_order_acquire);
        if (head == cached_tail) return out;
      }
      out.emplace(s.at(head));
      head = s.next(head);
      s.head.store(head, std::memory_order_release);
      return out;
    }

   private:
    friend class PacketRing;
    explicit Consumer(Shared* shared) : End(shared) {}
  };

  /// Both ends of a new ring.
  struct Ends {
    Producer producer;
    Consumer consumer;
  };

  /// Makes a ring of `capacity` records (at least 1: a ring that can hold
  /// nothing is made to hold one), both positions 0. The only allocation of the
  /// ring's life.
  static Ends create(std::uint64_t capacity) {
    auto* shared = new Shared(capacity == 0 ? 1 : capacity);
    return Ends{Producer(shared), Consumer(shared)};
  }
};

}  // namespace brindlet_media
