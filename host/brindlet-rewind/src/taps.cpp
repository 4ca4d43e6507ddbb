// The taps: what the keeper's subscriber slot of a kept track writes into, on the
// thread that delivers that pipeline's units. A tap takes one atomic load of the
// private flag, the ring's write lock for one push, then the generation mutex for
// the wake; it never allocates (the sound tap's counts, told at debug level once
// a second, format a line then).
#include "brindlet_rewind/keeper.hpp"

#include "rewind_log.hpp"
#include "since.hpp"

#include <brindlet_media/clock.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

namespace brindlet_rewind {
namespace {

using brindlet_pipeline::RingItem;
using brindlet_pipeline::SinkError;

// The valid payload bytes of a delivered unit (none when it carries no buffer).
std::span<const std::uint8_t> payload_of(const RingItem& item) {
  if (!item.unit) return {};
  const auto& buffer = item.unit.get();
  return {buffer.data(), std::min<std::size_t>(item.length, buffer.size())};
}

class IdleTap final : public brindlet_pipeline::SubscriberSink {
 public:
  std::expected<void, SinkError> send(const RingItem&, std::uint32_t) override { return {}; }
};

class SoundTap final : public brindlet_pipeline::SubscriberSink {
 public:
  SoundTap(std::shared_ptr<Rewind> keeper, std::shared_ptr<RewindRing> ring)
      : keeper_(std::move(keeper)), ring_(std::move(ring)) {}

  std::expected<void, SinkError> send(const RingItem& item, std::uint32_t) override {
    if (keeper_->is_private()) return {};
    RewindEntry entry;
    entry.time_us = item.capture_us;
    entry.index = static_cast<std::uint16_t>(item.frame);
    entry.flags = unit_flags::sound;
    const auto asked = Clock::now();
    {
      auto store = ring_->write();
      const auto locked = Clock::now();
      (void)store->push(entry, payload_of(item));
      counts_.lock_wait_max = std::max(counts_.lock_wait_max, locked - asked);
      counts_.bytes += payload_of(item).size();
      if (const auto oldest = store->entry(store->first())) held_us_ = since(entry.time_us, oldest->time_us);
    }
    ring_->wake();
    count(item, asked);
    return {};
  }

 private:
  using Clock = std::chrono::steady_clock;

  // What reached the ring, told at debug level once a second: packets and
  // bytes kept, the media time the ring holds (less than the keeping length
  // when its bytes run out first), packets the pipeline made that never came
  // here (their numbers were passed over), how long after its publication a
  // packet came at the latest, the longest wait for the ring's lock and the
  // longest time between two packets. A replay that finds the sound thin shows
  // here whether the packets were lost before the keeper or in it.
  struct Counts {
    std::uint64_t kept = 0, bytes = 0, missing = 0, late_max_us = 0;
    Clock::duration lock_wait_max{}, between_max{};
  };

  void count(const RingItem& item, Clock::time_point now) {
    ++counts_.kept;
    counts_.late_max_us = std::max(counts_.late_max_us, since(brindlet_media::now_us(), item.publish_us));
    if (seen_) {
      if (item.frame > previous_ + 1) counts_.missing += item.frame - previous_ - 1;
      counts_.between_max = std::max(counts_.between_max, now - last_);
    } else {
      since_ = now;
    }
    seen_ = true;
    previous_ = item.frame;
    last_ = now;
    if (now - since_ < std::chrono::seconds(1)) return;
    const auto us = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
    rewind_log()->debug(
        "sound kept track={} packets={} bytes={} held_ms={} missing={} late_max_us={} lock_wait_max_us={} "
        "between_max_us={}",
        ring_->name(), counts_.kept, counts_.bytes, held_us_ / 1000, counts_.missing, counts_.late_max_us,
        us(counts_.lock_wait_max), us(counts_.between_max));
    counts_ = {};
    since_ = now;
  }

  std::shared_ptr<Rewind> keeper_;
  std::shared_ptr<RewindRing> ring_;
  Counts counts_;
  std::uint64_t held_us_ = 0;  // media time from the oldest kept packet to the newest
  bool seen_ = false;
  std::uint32_t previous_ = 0;
  Clock::time_point last_{}, since_{};
};

class VideoTap final : public brindlet_pipeline::SubscriberSink {
 public:
  VideoTap(std::shared_ptr<Rewind> keeper, std::shared_ptr<RewindRing> ring, std::function<void()> request_key)
      : keeper_(std::move(keeper)), ring_(std::move(ring)), request_key_(std::move(request_key)),
        codec_changes_(ring_->read()->codec_changes()) {}

  std::expected<void, SinkError> send(const RingItem& item, std::uint32_t w) override {
    if (keeper_->is_private()) {
      // What is kept after the private spell starts on an anchor.
      ring_->write()->await_anchor();
      seen_ = false;
      return {};
    }
    const std::uint64_t t = item.capture_us;
    const bool key = item.key != 0;
    const bool not_anchor = item.reserved_high != 0;
    // Without a clean keyframe for 2 s the ring could not start a replay: ask for one,
    // at most every 500 ms.
    if (key && !not_anchor) {
      last_clean_us_ = t;
    } else if (since(t, last_clean_us_) > 2'000'000 && since(t, last_request_us_) > 500'000) {
      request(t);
    }
    bool gap = false;
    std::uint8_t counted = 0;
    if ((w & 1) != 0) {
      gap = seen_ && std::uint64_t{item.frame} > std::uint64_t{previous_} + 1;
      counted = unit_flags::counted;
      seen_ = true;
      previous_ = item.frame;
    }
    RewindEntry entry;
    entry.time_us = t;
    entry.index = item.frame;
    entry.offset_us = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(since(item.publish_us, t), std::numeric_limits<std::uint32_t>::max()));
    entry.flags = static_cast<std::uint8_t>((key ? unit_flags::anchor : 0) | counted |
                                            ((w >> 8) & 1 ? unit_flags::completion : 0) |
                                            ((w >> 16) & 1 ? unit_flags::refresh : 0));
    entry.not_anchor = not_anchor ? 1 : 0;
    {
      auto store = ring_->write();
      if (made_for_old_codec(*store.store, item.generation)) return {};
      if (gap) store->await_anchor();
      const bool kept = store->push(entry, payload_of(item));
      if (!kept && !key && since(t, last_request_us_) > 500'000) request(t);
    }
    ring_->wake();
    return {};
  }

 private:
  void request(std::uint64_t t) {
    if (request_key_) request_key_();
    last_request_us_ = t;
  }

  // Under the ring's write lock. When the track changed codec since the last unit,
  // the units still coming from the worker that made that unit are of the old
  // codec: they are not kept, and the new worker's first unit starts the ring.
  bool made_for_old_codec(const RingStore& store, std::uint32_t generation) {
    if (store.codec_changes() != codec_changes_) {
      codec_changes_ = store.codec_changes();
      old_generation_ = generation_;
    }
    if (old_generation_ && generation == *old_generation_) return true;
    old_generation_.reset();
    generation_ = generation;
    return false;
  }

  std::shared_ptr<Rewind> keeper_;
  std::shared_ptr<RewindRing> ring_;
  std::function<void()> request_key_;
  bool seen_ = false;
  std::uint32_t previous_ = 0;
  std::uint64_t last_clean_us_ = 0;
  std::uint64_t last_request_us_ = 0;
  // The ring's codec changes as last seen, the worker generation of the last unit,
  // and the generation whose units are of the old codec.
  std::uint64_t codec_changes_ = 0;
  std::optional<std::uint32_t> generation_;
  std::optional<std::uint32_t> old_generation_;
};

}  // namespace

std::unique_ptr<brindlet_pipeline::SubscriberSink> Rewind::video_tap(std::shared_ptr<RewindRing> ring,
                                                                     std::function<void()> request_key) {
  return std::make_unique<VideoTap>(shared_from_this(), std::move(ring), std::move(request_key));
}

std::unique_ptr<brindlet_pipeline::SubscriberSink> Rewind::sound_tap(std::shared_ptr<RewindRing> ring) {
  return std::make_unique<SoundTap>(shared_from_this(), std::move(ring));
}

std::unique_ptr<brindlet_pipeline::SubscriberSink> Rewind::idle_tap() { return std::make_unique<IdleTap>(); }

}  // namespace brindlet_rewind
