// Putting produced units into the subscriber rings without waiting and without
// ever leaving a subscriber with half a picture.
#include "brindlet_pipeline/fan_out.hpp"

#include <algorithm>

namespace brindlet_pipeline {
namespace {

constexpr std::uint8_t kRunningSlot = 2;

std::uint32_t saturate32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); }

}  // namespace

// Comes before a picture's units. reserve_ takes the unit count saved by end_published_tick as the
// estimate for the coming picture, at least 1.
void FanOut::begin_tick() {
  dropping_.fill(false);
  units_ = 0;
  bytes_ = 0;
  packetize_ = {};
  reserve_ = static_cast<std::uint32_t>(std::max<std::uint64_t>(last_units_, 1));
}

void FanOut::end_published_tick() { last_units_ = units_; }

void FanOut::publish(const RingItem& item, std::uint32_t flags, std::uint64_t length) {
  // Once the runner has moved to another generation, units of this one go nowhere.
  if (runner_.generation() != generation_) return;
  StageTimer timer(runner_, token_, PipelineStage::Packetize, packetize_);
  const bool first = (flags & kFirstUnit) != 0;
  const std::uint32_t limit = runner_.config().ring_pictures;
  for (std::size_t i = 0; i < kSubscriberSlots; ++i) {
    auto& slot = runner_.slot(i);
    if (slot.state.load(std::memory_order_acquire) != kRunningSlot) continue;
    if (slot.paused.load(std::memory_order_acquire) != 0) continue;
    bool drop = false;
    if (first) {
      const auto capacity = slot.ring.capacity();  // positions − 1
      // A picture is admitted or refused at its first unit. With capacity 16, 10 units queued and
      // a reserve of 8, 18 exceeds 16, so the slot gets none of it.
      drop = slot.starts.load() >= limit || slot.ring.occupancy() + reserve_ > capacity;
      dropping_[i] = drop;
    } else {
      drop = dropping_[i];
    }
    if (!drop) {
      RingItem copy = item.clone();
      copy.first_unit = first ? 1 : 0;
      copy.completion = static_cast<std::uint8_t>(flags >> 8);
      copy.refresh = (flags & kRefresh) != 0 ? 1 : 0;
      copy.generation = generation_;
      copy.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, UINT32_MAX));
      drop = !slot.push(copy);  // a refused clone is released here, when `copy` ends
    }
    if (drop) {
      // A push that fails in mid-picture lands here too, so the slot also misses the remaining
      // units. dropped counts units, not pictures.
      dropping_[i] = true;
      slot.dropped.fetch_add(1, std::memory_order_relaxed);
      slot.wants_key.store(1, std::memory_order_release);
    }
  }
  ++units_;
  bytes_ += length;
}

// The timed span is the object's scope: the constructor marks the stage on the token, the
// destructor books the time and marks Idle.
StageTimer::StageTimer(Runner& runner, WorkerToken& token, PipelineStage stage, StageTiming& timing)
    : runner_(runner),
      token_(token),
      timing_(timing),
      began_us_(runner.clock().now_us()),
      cost_before_(runner.config().cost_clock ? runner.config().cost_clock() : 0) {
  token_.mark(stage, began_us_);
}

StageTimer::~StageTimer() {
  const auto now = runner_.clock().now_us();
  timing_.ran = true;
  // The count stops at UINT16_MAX instead of wrapping to 0.
  if (timing_.runs < UINT16_MAX) ++timing_.runs;
  // A clock that stepped back adds 0 instead of a huge unsigned difference.
  timing_.busy_us = saturate32(std::uint64_t{timing_.busy_us} + (now > began_us_ ? now - began_us_ : 0));
  if (runner_.config().cost_clock) {
    const auto after = runner_.config().cost_clock();
    timing_.cpu += after > cost_before_ ? after - cost_before_ : 0;
  }
  token_.mark(PipelineStage::Idle, now);
}

}  // namespace brindlet_pipeline
