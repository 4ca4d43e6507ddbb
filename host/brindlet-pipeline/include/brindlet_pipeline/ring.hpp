#pragma once
// Subscriber rings: what the worker produces reaches each attached session through
// a single-producer single-consumer ring, so the worker never waits for a slow
// session; a subscriber that falls behind loses whole pictures and asks for a key
// frame.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "brindlet_capture_mac/surface.hpp"
#include "brindlet_media/pool.hpp"
#include "brindlet_pipeline/runner_clock.hpp"
#include "brindlet_pipeline/stage.hpp"

namespace brindlet_pipeline {

/// A bounded single-producer single-consumer ring of T (T default-constructible
/// and movable). One thread pushes, one other thread takes; neither ever blocks.
/// Holds at most `capacity` items (one spare position tells full from empty).
template <class T>
class SpscRing {
 public:
  /// A ring holding up to max(capacity, 1) items.
  explicit SpscRing(std::uint64_t capacity = 16)
      : positions_(std::max<std::uint64_t>(capacity, 1) + 1), items_(new T[positions_]) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  /// Producer: moves `item` in and publishes it; false (item untouched) when full.
  bool push(T& item) {
    const auto tail = tail_.load(std::memory_order_relaxed);
    const auto next = tail + 1 == positions_ ? 0 : tail + 1;
    if (next == head_.load(std::memory_order_acquire)) return false;
    items_[tail] = std::move(item);
    tail_.store(next, std::memory_order_release);
    return true;
  }

  /// Consumer: moves the oldest item out into `out`; false when empty.
  bool take(T& out) {
    const auto head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    out = std::move(items_[head]);
    items_[head] = T{};
    head_.store(head + 1 == positions_ ? 0 : head + 1, std::memory_order_release);
    return true;
  }

  /// Items in the ring (a snapshot; exact only on the producer or consumer side).
  std::uint64_t occupancy() const {
    const auto head = head_.load(std::memory_order_acquire);
    const auto tail = tail_.load(std::memory_order_acquire);
    return (tail + positions_ - head) % positions_;
  }

  /// Most items the ring holds.
  std::uint64_t capacity() const { return positions_ - 1; }

 private:
  const std::uint64_t positions_;
  std::unique_ptr<T[]> items_;
  alignas(64) std::atomic<std::uint64_t> head_{0};  // next position to read; consumer writes
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // next position to write; producer writes
};

/// A byte buffer in a pool slot: an encoded unit or packet.
using UnitBuffer = std::vector<std::uint8_t>;

/// What a worker pushes into a subscriber ring: one unit of a picture (or one
/// sound packet) with a lease on its pool slot. Moving it hands the lease on.
struct RingItem {
  std::uint64_t capture_us = 0;   ///< when the picture was captured (media clock)
  std::uint64_t publish_us = 0;   ///< when the worker published it (media clock)
  std::uint32_t generation = 0;   ///< the worker that pushed it
  std::uint32_t frame = 0;        ///< the picture's frame number
  std::uint32_t length = 0;       ///< valid bytes of the unit from the start of its buffer
  std::uint8_t first_unit = 0;    ///< 1: the item starts a picture or packet
  std::uint8_t completion = 0;    ///< 1: last unit of its picture
  std::uint8_t refresh = 0;       ///< the refresh byte handed to the sink
  std::uint8_t key = 0;           ///< video: the unit is a key unit
  std::uint8_t reserved_high = 0; ///< video: high byte of the unit's reserved field (0 for a usable key)
  brindlet_media::Lease<UnitBuffer> unit;  ///< the payload; empty when the item carries none
  /// A shared capture's payload: the captured picture (its rings carry no bytes).
  brindlet_media::Lease<brindlet_capture_mac::Surface> surface;

  /// The same item with one more share on its payload (one per subscriber ring).
  RingItem clone() const {
    RingItem out;
    out.capture_us = capture_us;
    out.publish_us = publish_us;
    out.generation = generation;
    out.frame = frame;
    out.length = length;
    out.first_unit = first_unit;
    out.completion = completion;
    out.refresh = refresh;
    out.key = key;
    out.reserved_high = reserved_high;
    if (unit) out.unit = unit.clone();
    if (surface) out.surface = surface.clone();
    return out;
  }

  /// The sink's flags word: first-unit + completion × 2^8 + refresh × 2^16.
  std::uint32_t flags() const {
    return std::uint32_t{first_unit} | (std::uint32_t{completion} << 8) | (std::uint32_t{refresh} << 16);
  }
};

/// Which subscriber rule applies: video subscribers wait for a key unit after a
/// join or a gap; sound and shared-capture subscribers take any picture start.
enum class RingKind : std::uint8_t { Video, Sound, Capture };

/// Why a sink refused an item.
struct SinkError {
  enum class Kind : std::uint8_t {
    QueueFull,  ///< the session's queue is full: the item is dropped, the subscriber goes on
    PeerGone,   ///< the session is gone: the subscriber ends ("closed")
    Other,      ///< anything else: the subscriber ends ("failed: " + text)
  };
  Kind kind = Kind::Other;
  std::string text;
};

/// Where one subscriber delivers: a session's outlet or the rewind keeper. Owned
/// by the subscriber thread; `send` runs only on that thread and may block (the
/// watchdog ends a subscriber stuck in it) or throw (the subscriber ends with
/// "panicked: " + the text).
class SubscriberSink {
 public:
  virtual ~SubscriberSink() = default;
  /// Hands one item (with its flags word) to the session. The item stays the
  /// caller's; the sink copies or clones what it keeps.
  virtual std::expected<void, SinkError> send(const RingItem& item, std::uint32_t flags) = 0;
};

/// One delivery, as the delivery observer sees it.
struct DeliveryRecord {
  std::uint64_t session = 0;
  std::uint64_t capture_us = 0;
  std::uint64_t publish_us = 0;
  std::uint64_t delivered_us = 0;
  std::uint32_t pipeline = 0;
  std::uint32_t generation = 0;
  std::uint32_t frame = 0;
  std::uint32_t elapsed_us = 0;  ///< time spent in the sink's send, saturating
  std::uint32_t cost = 0;        ///< growth of the cost clock over the send; 0 without one
  std::uint8_t slot = 0;
  std::uint8_t first_unit = 0;
  std::uint8_t completion = 0;
  std::uint8_t refresh = 0;
};

/// Told of every delivery, on the subscriber threads. Must not block.
class DeliveryObserver {
 public:
  virtual ~DeliveryObserver() = default;
  virtual void delivered(const DeliveryRecord& record) = 0;
};

/// States of a subscriber slot.
enum class SlotState : std::uint8_t { Free = 0, Starting = 1, Running = 2, Stopping = 3, Ended = 4 };

/// One of a runner's 16 subscriber slots: the ring, its consumer thread's wake
/// cell, the flags both sides read, and the delivery counters the families read
/// without locks. Allocated with the runner and living as long as it.
struct SubscriberSlot {
  explicit SubscriberSlot(std::uint64_t capacity) : ring(capacity) {}

  /// Producer side: pushes `item` (counting a picture start), then wakes the
  /// slot thread. False when the ring is full; the caller counts the drop
  /// (`dropped`) and sets `wants_key`.
  bool push(RingItem& item) {
    const bool first = item.first_unit != 0;
    if (!ring.push(item)) return false;
    if (first) starts.fetch_add(1);
    wake.wake();
    return true;
  }

  /// Slot state as `SlotState`.
  SlotState slot_state() const { return static_cast<SlotState>(state.load()); }

  SpscRing<RingItem> ring;
  std::atomic<std::uint64_t> session{0};
  WakeCell wake;
  std::atomic<std::uint64_t> progress{0};
  std::atomic<std::uint8_t> phase{0};  ///< `PipelineStage::Packetize` while delivering
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> sink_full{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> send_us{0};
  std::atomic<std::uint64_t> send_us_max{0};
  std::atomic<std::uint32_t> starts{0};
  std::atomic<std::uint8_t> state{0};
  std::atomic<std::uint8_t> paused{0};
  std::atomic<std::uint8_t> wake_request{0};
  std::atomic<std::uint8_t> wants_key{0};
  /// Occupancy of the consumer side: tenancy number × 2, plus 1 while the slot
  /// thread is inside its sink's send. The watchdog takes the consumer side away
  /// from a thread stuck in send by moving to the next tenancy, so the slot can be
  /// freed without that thread ever returning.
  std::atomic<std::uint64_t> tenancy{0};
};

/// Spacing of one subscriber's key-frame requests: `key_interval` normally,
/// doubling (up to 8 × key_interval) while gaps come closer than 4 × the current
/// interval, back to `key_interval` after a calm spell.
class KeySpacing {
 public:
  explicit KeySpacing(Duration key_interval) : base_us_(to_us(key_interval)), interval_us_(base_us_) {}

  /// A gap was seen at `now_us`: adapt the interval.
  void on_gap(std::uint64_t now_us) {
    if (last_gap_us_ != 0 && now_us - last_gap_us_ < 4 * interval_us_) {
      interval_us_ = std::min(2 * interval_us_, 8 * base_us_);
    } else {
      interval_us_ = base_us_;
    }
    last_gap_us_ = now_us;
  }

  /// True when a request may be made at `now_us` (none yet, or one interval since the last).
  bool may_request(std::uint64_t now_us) const {
    return last_request_us_ == 0 || now_us - last_request_us_ >= interval_us_;
  }

  /// A request was made at `now_us`.
  void requested(std::uint64_t now_us) { last_request_us_ = now_us; }

  /// The current interval in microseconds.
  std::uint64_t interval_us() const { return interval_us_; }

 private:
  static std::uint64_t to_us(Duration d) { return static_cast<std::uint64_t>(d.count() / 1000); }
  std::uint64_t base_us_;
  std::uint64_t interval_us_;
  std::uint64_t last_gap_us_ = 0;
  std::uint64_t last_request_us_ = 0;
};

}  // namespace brindlet_pipeline
