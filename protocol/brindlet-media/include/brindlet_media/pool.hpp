#pragma once
// Fixed pools of reusable media payloads shared by counted leases.
//
// Pictures and encoded access units travel between pipeline threads as leases on
// pool slots, never as copies: a producer takes a free slot, fills it while it is
// the only holder, clones one lease per consumer and drops its own; the last lease
// dropped puts the slot back on the free list. An empty pool answers at once.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace brindlet_media {

template <class T>
class Lease;

/// A fixed set of slots, each holding one payload of type T and a share count.
/// Shared-owned: the pool stays alive while its builder or any lease refers to it.
/// Slot count and payloads are fixed at creation; payloads are kept as they are
/// when a slot is recycled (a byte buffer keeps its capacity and last length).
template <class T>
class Pool : public std::enable_shared_from_this<Pool<T>> {
 public:
  /// Builds a pool with one slot per item, in the given order (fewer than 2^32
  /// items). The first takes hand out slots 0, 1, 2, ... in ascending order.
  static std::shared_ptr<Pool> create(std::vector<T> items) {
    return std::shared_ptr<Pool>(new Pool(std::move(items)));
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  /// A lease on a free slot with one share, or nothing when every slot is in use.
  /// The most recently freed slot is reused first. Never waits for a slot; only
  /// takes the short free-list lock. Any thread.
  std::optional<Lease<T>> take() {
    std::uint32_t index = 0;
    {
      std::lock_guard lock(free_lock_);
      if (free_.empty()) return std::nullopt;
      index = free_.back();
      free_.pop_back();
    }
    check(index);
    shares_[index].store(1, std::memory_order_release);
    return Lease<T>(this->shared_from_this(), index);
  }

  /// Number of slots.
  std::size_t size() const { return values_.size(); }

  /// Number of slots nobody holds right now (a snapshot).
  std::size_t free_count() const {
    std::lock_guard lock(free_lock_);
    return free_.size();
  }

  /// Gives back one share on slot `index` (what dropping a lease does); the last
  /// share returns the slot to the free list. Leases call this; other callers
  /// must own the share they give back.
  void release(std::uint32_t index) {
    check(index);
    if (shares_[index].fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(free_lock_);
      free_.push_back(index);
    }
  }

 private:
  friend class Lease<T>;

  explicit Pool(std::vector<T> items)
      : values_(std::move(items)), shares_(new std::atomic<std::uint64_t>[values_.size()]) {
    const auto n = static_cast<std::uint32_t>(values_.size());
    free_.reserve(n);
    for (std::uint32_t i = n; i > 0; --i) {
      shares_[i - 1].store(0, std::memory_order_relaxed);
      free_.push_back(i - 1);
    }
  }

  // An index out of range means a lease was forged or memory is corrupt: no
  // caller can recover from that, so the process stops here.
  void check(std::uint32_t index) const {
    if (index >= values_.size()) std::abort();
  }

  std::vector<T> values_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> shares_;
  mutable std::mutex free_lock_;
  std::vector<std::uint32_t> free_;
};

/// One share on one pool slot. Move-only; `clone` adds a share, destruction (or
/// `reset`) gives it back. Each lease keeps the pool alive.
template <class T>
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept : pool_(std::move(other.pool_)), index_(other.index_) {}
  Lease& operator=(Lease&& other) noexcept {
    if (this != &other) {
      reset();
      pool_ = std::move(other.pool_);
      index_ = other.index_;
    }
    return *this;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { reset(); }

  /// Another lease on the same slot (one more share). Any thread.
  Lease clone() const {
    pool_->shares_[index_].fetch_add(1, std::memory_order_relaxed);
    return Lease(pool_, index_);
  }

  /// Read access to the payload. Valid while this lease is held.
  const T& get() const { return pool_->values_[index_]; }

  /// Write access, only while this lease is the slot's only share; null otherwise.
  /// Producers call it right after `Pool::take`; null there is a broken invariant.
  T* get_mut() {
    pool_->check(index_);
    if (pool_->shares_[index_].load(std::memory_order_acquire) != 1) return nullptr;
    return &pool_->values_[index_];
  }

  /// Gives the share back now; the lease becomes empty.
  void reset() {
    if (pool_) {
      pool_->release(index_);
      pool_.reset();
    }
  }

  /// True while the lease holds a share.
  explicit operator bool() const { return pool_ != nullptr; }
  /// The slot index.
  std::uint32_t index() const { return index_; }
  /// The pool the slot belongs to (null for an empty lease).
  const std::shared_ptr<Pool<T>>& pool() const { return pool_; }

 private:
  friend class Pool<T>;
  Lease(std::shared_ptr<Pool<T>> pool, std::uint32_t index) : pool_(std::move(pool)), index_(index) {}

  std::shared_ptr<Pool<T>> pool_;
  std::uint32_t index_ = 0;
};

}  // namespace brindlet_media
