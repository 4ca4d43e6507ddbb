#include "brindlet_msp_quic/ring.hpp"

#include <cstdlib>
#include <limits>
#include <memory>

namespace brindlet_msp_quic::ring {

// One slot of the table: whether its region is no longer used, the references
// of the buffer made from it, and where the region lies. `offset`/`length` are
// written by the leasing thread before the region is handed on, and read by
// holders that received it through a queue (which orders the two).
struct Slot {
  std::atomic<bool> done{false};
  std::atomic<std::uint32_t> refs{0};
  std::size_t offset = 0;
  std::size_t length = 0;
};

class Storage {
 public:
  // The bytes are left as they come: every region is written whole before it
  // is handed on, and after the first lap they hold old packets anyway. Filling
  // 4 MiB per video sink cost each subscription a memset and a page fault per page.
  Storage(std::size_t capacity, std::uint32_t slots)
      : data(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity(capacity), table(new Slot[slots]) {}

  void hold() { refs.fetch_add(1, std::memory_order_relaxed); }
  void drop() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // The region of `slot` is no longer used by anybody.
  void finish(std::uint32_t slot) {
    table[slot].done.store(true, std::memory_order_release);
    drop();
  }

  std::unique_ptr<std::uint8_t[]> data;
  const std::size_t capacity;
  std::unique_ptr<Slot[]> table;

 private:
  std::atomic<std::uint64_t> refs{1};
};

// ---- SharedBytes ----

SharedBytes::SharedBytes(const SharedBytes& other) : storage_(other.storage_), slot_(other.slot_) {
  if (storage_ == nullptr) return;
  auto& refs = storage_->table[slot_].refs;
  if (refs.fetch_add(1, std::memory_order_relaxed) == std::numeric_limits<std::uint32_t>::max()) std::abort();
}

SharedBytes& SharedBytes::operator=(const SharedBytes& other) {
  if (this != &other) {
    SharedBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SharedBytes& SharedBytes::operator=(SharedBytes&& other) noexcept {
  if (this != &other) {
    reset();
    storage_ = other.storage_;
    slot_ = other.slot_;
    other.storage_ = nullptr;
  }
  return *this;
}

std::span<const std::uint8_t> SharedBytes::bytes() const {
  if (storage_ == nullptr) return {};
  const Slot& s = storage_->table[slot_];
  return {storage_->data.get() + s.offset, s.length};
}

std::vector<std::uint8_t> SharedBytes::into_vector() && {
  auto view = bytes();
  std::vector<std::uint8_t> out(view.begin(), view.end());
  reset();
  return out;
}

void SharedBytes::reset() {
  if (storage_ == nullptr) return;
  Storage* storage = storage_;
  storage_ = nullptr;
  if (storage->table[slot_].refs.fetch_sub(1, std::memory_order_acq_rel) == 1) storage->finish(slot_);
}

// ---- RingLease ----

RingLease& RingLease::operator=(RingLease&& other) noexcept {
  if (this != &other) {
    release();
    storage_ = other.storage_;
    offset_ = other.offset_;
    length_ = other.length_;
    slot_ = other.slot_;
    other.storage_ = nullptr;
  }
  return *this;
}

std::span<std::uint8_t> RingLease::bytes() const {
  if (storage_ == nullptr) return {};
  return {storage_->data.get() + offset_, length_};
}

SharedBytes RingLease::into_bytes() && {
  Storage* storage = storage_;
  storage_ = nullptr;
  if (storage == nullptr) return {};
  Slot& s = storage->table[slot_];
  s.offset = offset_;
  s.length = length_;
  s.refs.store(1, std::memory_order_relaxed);
  return SharedBytes(storage, slot_);
}

void RingLease::release() {
  if (storage_ == nullptr) return;
  Storage* storage = storage_;
  storage_ = nullptr;
  storage->finish(slot_);
}

// ---- PacketRing ----

PacketRing::PacketRing(std::size_t capacity, std::uint32_t slots)
    : storage_(new Storage(capacity, slots == 0 ? 1 : slots)), starts_(slots == 0 ? 1 : slots, 0),
      slots_(slots == 0 ? 1 : slots) {}

PacketRing::~PacketRing() { storage_->drop(); }

std::size_t PacketRing::capacity() const { return storage_->capacity; }

std::optional<RingLease> PacketRing::lease(std::size_t n) {
  const std::size_t capacity = storage_->capacity;
  if (n == 0 || n > capacity) return std::nullopt;

  while (head_ < next_ && storage_->table[head_ % slots_].done.load(std::memory_order_acquire)) ++head_;

  std::uint64_t start = 0;
  if (head_ == next_) {
    write_ = 0;
  } else {
    if (next_ - head_ >= slots_) return std::nullopt;
    const std::uint64_t oldest = starts_[head_ % slots_];
    const std::uint64_t newest = starts_[(next_ - 1) % slots_];
    const std::uint64_t w = write_;
    if (newest >= oldest) {
      // The live leases lie in one run [oldest, w).
      if (w + n <= capacity) {
        start = w;
      } else if (n <= oldest) {
        start = 0;  // the tail [w, capacity) stays empty until the ring wraps again
      } else {
        return std::nullopt;
      }
    } else {
      // Wrapped: [oldest, capacity) and [0, w).
      if (w + n <= oldest) {
        start = w;
      } else {
        return std::nullopt;
      }
    }
  }

  const auto slot = static_cast<std::uint32_t>(next_ % slots_);
  starts_[slot] = start;
  storage_->table[slot].done.store(false, std::memory_order_relaxed);
  ++next_;
  write_ = start + n;
  storage_->hold();
  return RingLease(storage_, static_cast<std::size_t>(start), n, slot);
}

}  // namespace brindlet_msp_quic::ring
