// Past replays: opening one (video or sound) and the replay thread.
#include "brindlet_rewind/replay.hpp"

#include "rewind_log.hpp"
#include "since.hpp"

#include <brindlet_media/pool.hpp>
#include <brindlet_pipeline/ring.hpp>
#include <brindlet_pipeline/sound_chain.hpp>
#include <brindlet_pipeline/thread_name.hpp>

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace brindlet_rewind {
namespace {

namespace bp = brindlet_pipeline;
using Clock = RewindCursor::Clock;
using UnitPool = brindlet_media::Pool<bp::UnitBuffer>;

// A leading replay moves the cursor to an anchor it jumped to when wall time has run
// ahead of media time by more than this.
constexpr auto cursor_slack = std::chrono::milliseconds(100);
// The longest single sleep while pacing, so a stop is noticed quickly.
constexpr auto pace_step = std::chrono::milliseconds(50);
// How far past the ring's oldest packet a sound replay lands when the ring's
// eviction has passed it: landing on the oldest itself, the next packet would
// be evicted as soon as the one after it is kept.
constexpr std::uint64_t catch_up_margin_us = 100'000;

// How much later than the sound ring's eviction edge a trip into the past
// starts: room for the sound replay to open and read its first packet before
// the ring evicts it.
constexpr std::uint64_t sound_start_margin_us = 200'000;

bp::Refusal nothing_kept(std::string message) { return bp::Refusal{"nothing_kept", std::move(message), {}}; }

std::uint64_t at_least_1(std::uint64_t t) noexcept { return t == 0 ? 1 : t; }

// The flag word a replayed video unit carries: bit 0 a counted picture start,
// bit 8 the completion, bit 16 the refresh mark.
std::uint32_t video_flag_word(std::uint8_t flags) noexcept {
  return ((flags & unit_flags::counted) != 0 ? 1u : 0u) | ((flags & unit_flags::completion) != 0 ? 1u << 8 : 0u) |
         ((flags & unit_flags::refresh) != 0 ? 1u << 16 : 0u);
}

constexpr std::uint32_t sound_flag_word = 0x101;

// One replay's state, owned by its thread.
class Replay {
 public:
  struct Parts {
    std::shared_ptr<Rewind> keeper;
    std::shared_ptr<RewindRing> ring;
    std::shared_ptr<ReplayFlags> flags;
    std::shared_ptr<RewindCursor> cursor;
    std::unique_ptr<bp::VideoSender> video;
    std::unique_ptr<bp::AudioSender> audio;
    std::uint64_t next = 0;
    std::uint64_t epoch = 0;
  };

  explicit Replay(Parts parts)
      : p_(std::move(parts)), leading_(p_.video != nullptr),
        pool_(UnitPool::create(std::vector<bp::UnitBuffer>(replay_slots))), cuts_seen_(p_.ring->read()->cuts()) {}

  void run() {
    while (!stopped()) {
      log_counts();
      if (!jump_if_asked()) return;
      std::optional<RewindEntry> unit;
      std::optional<std::uint64_t> cut_end;
      {
        const auto r = p_.ring->read();
        if (p_.next < r->first()) {
          // Evicted before it could be sent: go on from the next anchor.
          counts_.evicted += r->first() - p_.next;
          overtaken_ = true;
          p_.flags->jump.store(true);
          continue;
        }
        // A cut took back numbers this replay had reached: the units kept under
        // them again follow a gap, so only an anchor may come next.
        if (r->cuts() != cuts_seen_) {
          cuts_seen_ = r->cuts();
          if (p_.next > r->cut_end()) cut_end = r->cut_end();
        }
        if (!cut_end && p_.next < r->end()) unit = r->read(p_.next, scratch_);
      }
      if (cut_end) {
        if (!jump_from(*cut_end, true)) return;
        continue;
      }
      if (!unit) {
        p_.ring->wait_change();
        continue;
      }
      if (leading_ && (unit->flags & unit_flags::after_gap) != 0 && p_.cursor->read().position_us < unit->time_us) {
        rewind_log()->debug("replay re-anchored after a gap track={} at_us={} late_ms={}", p_.ring->name(),
                            unit->time_us, late_ms(unit->time_us));
        p_.cursor->set(unit->time_us);
      }
      const auto reading = schedule();
      if (!leading_ && unit->time_us < reading.position_us) {
        ++counts_.behind;
        ++p_.next;
        continue;
      }
      const auto ahead = unit->time_us > reading.position_us ? unit->time_us - reading.position_us : 0;
      if (!sleep_until(reading.since + std::chrono::microseconds(ahead))) return;
      note_read(*unit);
      const auto sent = leading_ ? send_video(*unit) : send_sound(*unit);
      if (!sent) return;
      ++p_.next;
    }
  }

 private:
  // How far behind its cursor's schedule a unit at `time_us` would be sent now
  // (negative: ahead), in milliseconds.
  std::int64_t late_ms(std::uint64_t time_us) const {
    const auto reading = p_.cursor->read();
    const auto due = reading.since + std::chrono::microseconds(
                                         static_cast<std::int64_t>(time_us) - static_cast<std::int64_t>(reading.position_us));
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - due).count();
  }

  // What became of the units this replay read, told at debug level once a
  // second: a viewer whose replay stutters shows here whether the units went
  // out, found the session's queue full, found no free slot, were passed over
  // behind the cursor the picture leads, or were evicted from the ring before
  // their turn came; and what the ring held: the longest media time between
  // two units read one after the other and, for sound, how many packet numbers
  // were missing between them.
  struct Counts {
    std::uint64_t sent = 0, queue_full = 0, no_slot = 0, behind = 0, evicted = 0, missing = 0, media_gap_max_us = 0;
  };

  void note_read(const RewindEntry& unit) {
    if (last_read_) {
      counts_.media_gap_max_us = std::max(counts_.media_gap_max_us, since(unit.time_us, last_read_->time_us));
      const auto step = static_cast<std::uint16_t>(unit.index - last_read_->index);
      if (!leading_ && step > 1) counts_.missing += step - 1u;
    }
    last_read_ = unit;
  }

  void log_counts() {
    const auto now = Clock::now();
    if (now - counted_since_ < std::chrono::seconds(1)) return;
    rewind_log()->debug(
        "replay units track={} sent={} queue_full={} no_slot={} behind_cursor={} evicted={} media_gap_max_us={} "
        "missing={}",
        p_.ring->name(), counts_.sent, counts_.queue_full, counts_.no_slot, counts_.behind, counts_.evicted,
        counts_.media_gap_max_us, counts_.missing);
    counts_ = {};
    counted_since_ = now;
  }

  void count(const std::expected<void, bp::OutletError>& sent) {
    if (sent) {
      ++counts_.sent;
    } else if (sent.error().kind == bp::OutletError::Kind::QueueFull) {
      ++counts_.queue_full;
    }
  }

  // A ring the keeper let go is fed by nothing: waiting on it would leave the
  // viewer with a stream that never goes on.
  bool stopped() const noexcept { return p_.flags->stop.load() || p_.ring->dropped(); }

  // Step 1: after a clear, resume at the first anchor after the ring's old end; on
  // a jump request, at the first anchor after the current position. False when
  // stopped while waiting. The current position is the last unit sent: `next`
  // is not sent yet, and an anchor there serves the request (passing over it
  // would leave the viewer waiting for the one after, on a replay's start a
  // whole key interval).
  bool jump_if_asked() {
    const std::uint64_t epoch = p_.keeper->epoch();
    std::uint64_t from = 0;
    if (epoch != p_.epoch) {
      p_.epoch = epoch;
      // The anchor this lands on is new already: a pending jump request is served.
      p_.flags->jump.store(false);
      from = p_.ring->read()->end();
      // The ring's end is the first number after the clear: an anchor there counts.
      return jump_from(from, true);
    }
    if (p_.flags->jump.exchange(false)) return jump_from(p_.next, true);
    return true;
  }

  // A jump because the ring evicted units this replay had not sent yet means
  // the replay trails the ring's oldest unit: every unit it could go on with
  // falls due later than the ring keeps it. Waiting for the one it lands on,
  // it would find the next ones evicted meanwhile and send one unit in every
  // stretch the ring moved on while it waited (one sound packet in tens, or
  // one picture a key interval). So it plays on from where it lands at once:
  // the leading replay moves the cursor there, a following one (sound) lands
  // a little past the oldest packet and paces itself from there until the
  // leading replay moves the cursor.
  bool jump_from(std::uint64_t q, bool inclusive) {
    const bool overtaken = std::exchange(overtaken_, false);
    std::optional<std::uint64_t> found;
    for (;;) {
      if (stopped()) return false;
      {
        const auto r = p_.ring->read();
        std::uint64_t s = std::max(inclusive ? q : q + 1, r->first());
        std::uint64_t not_before_us = 0;
        if (overtaken && !leading_ && !r->empty()) not_before_us = r->entry(r->first())->time_us + catch_up_margin_us;
        for (; s < r->end(); ++s) {
          const RewindEntry e = *r->entry(s);
          if (e.usable_anchor() && e.time_us >= not_before_us) {
            found = s;
            break;
          }
        }
      }
      if (found) break;
      p_.ring->wait_change();
    }
    std::optional<RewindEntry> landed = p_.ring->read()->entry(*found);
    if (leading_ && landed) {
      const auto reading = p_.cursor->read();
      const auto media = landed->time_us > reading.position_us ? landed->time_us - reading.position_us : 0;
      if (overtaken || Clock::now() - reading.since > std::chrono::microseconds(media) + cursor_slack) {
        rewind_log()->debug("replay re-anchored at a jump track={} at_us={} late_ms={}", p_.ring->name(),
                            landed->time_us, late_ms(landed->time_us));
        p_.cursor->set(landed->time_us);
      }
    }
    if (!leading_ && overtaken && landed) {
      rewind_log()->debug("replay caught up with the ring's oldest track={} at_us={} late_ms={}", p_.ring->name(),
                          landed->time_us, late_ms(landed->time_us));
      own_ = OwnSchedule{p_.cursor->read(), RewindCursor::Reading{landed->time_us, Clock::now()}};
    }
    p_.next = *found;
    return true;
  }

  // Where the units are due: the shared cursor, or the following replay's own
  // schedule since the ring's eviction passed it, as long as the cursor stays
  // where it was then.
  RewindCursor::Reading schedule() {
    const auto shared = p_.cursor->read();
    if (own_ && own_->shared.position_us == shared.position_us && own_->shared.since == shared.since) return own_->own;
    own_.reset();
    return shared;
  }

  // Sleeps until `due` in steps of at most 50 ms; false when stopped meanwhile.
  bool sleep_until(Clock::time_point due) const {
    for (;;) {
      if (stopped()) return false;
      const auto now = Clock::now();
      if (now >= due) return true;
      std::this_thread::sleep_for(std::min<Clock::duration>(due - now, pace_step));
    }
  }

  // A slot of the replay's pool holding `payload`, or nothing when all are in flight.
  std::optional<brindlet_media::Lease<bp::UnitBuffer>> fill_slot(std::span<const std::uint8_t> payload) {
    auto slot = pool_->take();
    if (!slot) return std::nullopt;
    bp::UnitBuffer* buffer = slot->get_mut();
    if (buffer == nullptr) return std::nullopt;
    buffer->assign(payload.begin(), payload.end());
    return slot;
  }

  // Step 5, video. False when the replay must end.
  bool send_video(const RewindEntry& unit) {
    auto slot = fill_slot(scratch_);
    if (!slot) {
      ++counts_.no_slot;
      // Sending the next unit would leave the viewer decoding pictures whose
      // references never came: resume at the next anchor instead.
      p_.flags->jump.store(true);
      return true;
    }
    bp::RingItem item;
    item.capture_us = at_least_1(unit.time_us);
    std::uint64_t published = 0;
    if (__builtin_add_overflow(item.capture_us, std::uint64_t{unit.offset_us}, &published)) {
      published = std::numeric_limits<std::uint64_t>::max();
    }
    item.publish_us = published;
    item.frame = unit.index;
    item.length = static_cast<std::uint32_t>(scratch_.size());
    item.first_unit = (unit.flags & unit_flags::counted) != 0 ? 1 : 0;
    item.completion = (unit.flags & unit_flags::completion) != 0 ? 1 : 0;
    item.refresh = (unit.flags & unit_flags::refresh) != 0 ? 1 : 0;
    item.key = (unit.flags & unit_flags::anchor) != 0 ? 1 : 0;
    item.reserved_high = unit.not_anchor;
    item.unit = std::move(*slot);
    const auto sent = p_.video->send(item, video_flag_word(unit.flags));
    count(sent);
    if (!sent && sent.error().kind == bp::OutletError::Kind::QueueFull) p_.flags->jump.store(true);
    return goes_on(sent);
  }

  // Step 5, sound. False when the replay must end.
  bool send_sound(const RewindEntry& unit) {
    const std::span<const std::uint8_t> payload(scratch_.data(), std::min(scratch_.size(), replay_sound_max));
    auto slot = fill_slot(payload);
    if (!slot) {
      ++counts_.no_slot;
      return true;
    }
    bp::RingItem item;
    item.capture_us = at_least_1(unit.time_us);
    item.publish_us = item.capture_us;
    item.frame = static_cast<std::uint16_t>(unit.index);
    item.length = static_cast<std::uint32_t>(payload.size());
    item.first_unit = 1;
    item.completion = 1;
    item.unit = std::move(*slot);
    const auto sent = p_.audio->send(item, sound_flag_word);
    count(sent);
    return goes_on(sent);
  }

  bool goes_on(const std::expected<void, bp::OutletError>& sent) const {
    if (sent) return true;
    switch (sent.error().kind) {
      case bp::OutletError::Kind::QueueFull:
      case bp::OutletError::Kind::Unsupported:
        return true;
      case bp::OutletError::Kind::PeerGone:
        return false;
      case bp::OutletError::Kind::Other:
        rewind_log()->warn("replay ended track={} error={}", p_.ring->name(), sent.error().display());
        return false;
    }
    return false;
  }

  Parts p_;
  const bool leading_;
  std::shared_ptr<UnitPool> pool_;
  std::vector<std::uint8_t> scratch_;
  std::uint64_t cuts_seen_ = 0;
  Counts counts_;
  std::optional<RewindEntry> last_read_;
  // Set when the ring evicted units before their turn, until the jump it asks for.
  bool overtaken_ = false;
  struct OwnSchedule {
    RewindCursor::Reading shared;  // the cursor when the own schedule began
    RewindCursor::Reading own;
  };
  std::optional<OwnSchedule> own_;
  Clock::time_point counted_since_ = Clock::now();
};

// A replay's state before its sender is added: it starts at unit `next` and has
// seen the keeper's current epoch.
Replay::Parts replay_parts(const std::shared_ptr<Rewind>& keeper, std::shared_ptr<RewindRing> ring,
                           std::shared_ptr<RewindCursor> cursor, std::uint64_t next) {
  Replay::Parts parts;
  parts.keeper = keeper;
  parts.ring = std::move(ring);
  parts.flags = std::make_shared<ReplayFlags>();
  parts.cursor = std::move(cursor);
  parts.next = next;
  parts.epoch = keeper->epoch();
  return parts;
}

// The earliest time a trip into the past may start so that the sound that goes
// with it is still kept when it falls due: the ring evicts a packet once the
// newest is its keeping length later (or sooner, when its bytes run out
// first), and a replay starting before that edge stays behind it for the
// whole trip, its every packet evicted just before its turn. 0 when no sound
// is kept.
std::uint64_t sound_kept_from(const Rewind& keeper) {
  const auto sound = keeper.ring("audio");
  if (!sound || sound->dropped()) return 0;
  const auto r = sound->read();
  if (r->empty()) return 0;
  const std::uint64_t newest = r->entry(r->end() - 1)->time_us;
  std::uint64_t edge = newest > r->max_age_us() ? newest - r->max_age_us() : 0;
  if (r->byte_size() - r->used_bytes() < bp::kSoundPacketBytes) edge = std::max(edge, r->entry(r->first())->time_us);
  return edge == 0 ? 0 : edge + sound_start_margin_us;
}

// Starts the replay thread; a thread that cannot start leaves a handle that sends
// nothing.
bp::PastStart start(Replay::Parts parts, std::uint64_t from_us) {
  auto handle = std::make_unique<PastHandle>(parts.flags, parts.ring);
  bp::PastStart out{nullptr, parts.ring->media(), at_least_1(from_us)};
  const std::string name = "rewind-" + parts.ring->name();
  auto replay = std::make_shared<Replay>(std::move(parts));
  if (auto started = bp::start_named_thread(name, [replay] { replay->run(); }); !started) {
    rewind_log()->warn("replay not started track={} error={}", name, started.error());
  }
  out.handle = std::move(handle);
  return out;
}

}  // namespace

PastHandle::~PastHandle() {
  flags_->stop.store(true);
  ring_->wake();
}

std::expected<bp::PastStart, bp::Refusal> open_video_past(const std::shared_ptr<Rewind>& keeper,
                                                          PastRequest request) {
  auto ring = keeper->ring_for_past(request.track.text());
  if (!ring) return std::unexpected(nothing_kept(std::string(request.track.text()) + " is not kept"));
  // The picture kept may reach further back than the sound that goes with it;
  // where nothing is kept after the sound's edge, the picture alone goes back.
  const std::uint64_t sound_from = sound_kept_from(*keeper);
  auto anchor = ring->read()->find_anchor(request.from_us, std::max(request.not_before_us, sound_from));
  if (!anchor) anchor = ring->read()->find_anchor(request.from_us, request.not_before_us);
  if (!anchor) return std::unexpected(nothing_kept("nothing kept to go back to"));
  const auto entry = ring->read()->entry(*anchor);
  if (!entry) return std::unexpected(nothing_kept("nothing kept to go back to"));
  // Times on the media clock: where a replay begins, against what was asked and
  // how far back the session may go.
  rewind_log()->info("replay track={} ring={} from_us={} asked_us={} not_before_us={}", request.track.text(),
                     ring->name(), entry->time_us, request.from_us, request.not_before_us);
  auto sender = request.outlet.take_video();
  if (!sender) return std::unexpected(bp::Refusal{"internal", "outlet of the wrong class", {}});
  auto parts = replay_parts(keeper, std::move(ring),
                            keeper->cursor(request.session, CursorMode::create, entry->time_us), *anchor);
  parts.video = std::move(sender);
  return start(std::move(parts), entry->time_us);
}

std::expected<bp::PastStart, bp::Refusal> open_sound_past(const std::shared_ptr<Rewind>& keeper,
                                                          PastRequest request) {
  auto ring = keeper->ring(request.track.text());
  if (!ring) return std::unexpected(nothing_kept("the sound is not kept"));
  auto cursor = keeper->cursor(request.session, CursorMode::find, 0);
  if (!cursor) {
    cursor = std::make_shared<RewindCursor>(std::max(request.from_us, request.not_before_us), Clock::now());
  }
  std::optional<std::uint64_t> first;
  {
    const auto r = ring->read();
    const std::uint64_t position = cursor->read().position_us;
    for (std::uint64_t s = r->first(); s < r->end(); ++s) {
      if (r->entry(s)->time_us >= position) {
        first = s;
        break;
      }
    }
  }
  if (!first) return std::unexpected(nothing_kept("no sound kept then"));
  const auto entry = ring->read()->entry(*first);
  if (!entry) return std::unexpected(nothing_kept("no sound kept then"));
  auto sender = request.outlet.take_audio();
  if (!sender) return std::unexpected(bp::Refusal{"internal", "outlet of the wrong class", {}});
  auto parts = replay_parts(keeper, std::move(ring), std::move(cursor), *first);
  parts.audio = std::move(sender);
  return start(std::move(parts), entry->time_us);
}

}  // namespace brindlet_rewind
