// The keeper: settings, ring sizing within the memory limit, status, clear, the
// private switch and the records it keeps.
#include "brindlet_rewind/keeper.hpp"

#include "brindlet_rewind/replay.hpp"

#include "rewind_log.hpp"

#include <brindlet_pipeline/tiers.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <variant>

namespace brindlet_rewind {
namespace {

// Doubles as the overflow marker: once a product or sum reaches it, the helpers below pass it on,
// so an absurd size stays absurd and fails the limit check in ring_for.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? u64_max : out;
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? u64_max : out;
}

// base + L × rate × 1500 / 10, division last, saturating.
std::uint64_t ring_bytes(std::uint64_t base, std::uint64_t length_s, std::uint64_t rate) noexcept {
  // A saturated product is passed on undivided, since a tenth of it would look like a real size.
  // With 60 s at a rate of 8000 the product is 720,000,000, which adds 72,000,000 bytes to the
  // base.
  const std::uint64_t product = mul_sat(mul_sat(length_s, rate), 1500);
  return add_sat(base, product == u64_max ? u64_max : product / 10);
}

// ⌈units per second × L × 12 / 10⌉ + 64, saturating.
std::uint64_t ring_slots(double units_per_s, std::uint64_t length_s) noexcept {
  const double wanted = std::ceil(units_per_s * static_cast<double>(length_s) * 12.0 / 10.0);
  // Written as a negated comparison so that NaN lands here too. 1.8e19 lies just below 2^64, and
  // casting a double beyond that range to an integer is undefined.
  if (!(wanted < 1.8e19)) return u64_max;
  return add_sat(static_cast<std::uint64_t>(wanted), 64);
}

}  // namespace

// The order of the tests matters: "audio" follows the sound setting alone, a name given as the
// track or a variant is kept whatever all_video says, and "video.picture" is kept only when named
// that way.
bool RewindSettings::keeps(std::string_view name) const {
  if (!keeping()) return false;
  if (name == "audio") return sound;
  if (track && *track == name) return true;
  if (std::find(variants.begin(), variants.end(), name) != variants.end()) return true;
  if (!all_video) return false;
  return name.starts_with("video.") && name != "video.picture";
}

// Works out bytes and slots from the media description alone; media that is neither video nor
// audio gives nullopt, which ring_for turns into no ring. A length of 0 counts as 1 second.
std::optional<RingSize> ring_size(const brindlet_pipeline::TrackMedia& media, std::uint64_t length_s) {
  const std::uint64_t l = length_s < 1 ? 1 : length_s;
  if (const auto* video = std::get_if<brindlet_pipeline::VideoMedia>(&media.value)) {
    const double den = video->fps.den == 0 ? 1.0 : static_cast<double>(video->fps.den);
    const double fps = static_cast<double>(video->fps.num) / den;
    // Four units per picture, at no less than one picture a second: 60 fps over 60 s gives 240 ×
    // 60 × 12 / 10 = 17,280 slots, plus 64.
    return RingSize{ring_bytes(4'194'304, l, video->bitrate_kbps), ring_slots(4.0 * std::max(fps, 1.0), l)};
  }
  if (const auto* audio = std::get_if<brindlet_pipeline::AudioMedia>(&media.value)) {
    // Rounds up to whole kilobits, so 64,001 bit/s counts as 65; widening first keeps the addition
    // in 64 bits.
    const std::uint64_t kbps = (std::uint64_t{audio->bitrate_bps} + 999) / 1000;
    const double block = audio->format.block_frames == 0 ? 1.0 : static_cast<double>(audio->format.block_frames);
    return RingSize{ring_bytes(65'536, l, kbps), ring_slots(static_cast<double>(audio->format.sample_rate) / block, l)};
  }
  return std::nullopt;
}

// Rounds up by looking at the remainder, because adding 999,999 first could wrap near the top of
// the range. 1,000,001 bytes give 2.
std::uint64_t megabytes(std::uint64_t bytes) noexcept { return bytes / 1'000'000 + (bytes % 1'000'000 != 0 ? 1 : 0); }

Rewind::Rewind(std::uint64_t limit) : limit_(limit) {}

RewindSettings Rewind::settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

void Rewind::set_settings(RewindSettings settings) {
  // Copied before the move below empties the argument; the ring sweep needs the settings after
  // their lock is released, so the two mutexes are not held together.
  const RewindSettings now = settings;
  {
    std::lock_guard lock(settings_mutex_);
    settings_ = std::move(settings);
  }
  // A ring whose track is no longer kept is fed by nothing from now on: it goes,
  // with the memory it reserved, and the replays reading it end. Left in place it
  // would count against the limit for good and answer trips into the past with
  // a stream that stops at its last unit.
  std::vector<std::shared_ptr<RewindRing>> gone;
  {
    std::lock_guard lock(rings_mutex_);
    for (auto it = rings_.begin(); it != rings_.end();) {
      if (now.keeps(it->first)) {
        ++it;
        continue;
      }
      gone.push_back(std::move(it->second));
      it = rings_.erase(it);
    }
  }
  // Dropped only after the ring lock is released, so lookups are not held up. Replays still share
  // ownership of these rings and stop when they see dropped().
  for (const auto& ring : gone) {
    rewind_log()->info("no longer kept track={}", ring->name());
    ring->drop();
  }
}

std::shared_ptr<RewindRing> Rewind::ring(std::string_view name) const {
  std::lock_guard lock(rings_mutex_);
  const auto it = rings_.find(name);
  return it == rings_.end() ? nullptr : it->second;
}

// Tries the exact name, then the full size, then the first kept height of the same picture. A
// request for "video.guests_540" can thus be served from "video.guests_720".
std::shared_ptr<RewindRing> Rewind::ring_for_past(std::string_view name) const {
  std::lock_guard lock(rings_mutex_);
  if (const auto it = rings_.find(name); it != rings_.end()) return it->second;
  // Tier names carry a picture height last ("video.guests_540"); the name
  // without it is the full size of the same picture.
  const auto stem_of = [](std::string_view n) { return brindlet_pipeline::VideoTiers::parse_height(n).first; };
  const std::string stem = stem_of(name);
  if (const auto it = rings_.find(stem); it != rings_.end()) return it->second;
  for (const auto& [kept, ring] : rings_) {
    if (kept != stem && stem_of(kept) == stem) return ring;
  }
  return nullptr;
}

std::shared_ptr<RewindRing> Rewind::ring_for(std::string_view name, const brindlet_pipeline::TrackMedia& media) {
  const std::uint64_t length_s = settings().seconds();
  std::lock_guard lock(rings_mutex_);
  // A ring that exists already is handed the new media and returned; its size is not worked out
  // again, nor is the limit checked.
  if (const auto it = rings_.find(name); it != rings_.end()) {
    it->second->set_media(media);
    return it->second;
  }
  const auto size = ring_size(media, length_s);
  if (!size) return nullptr;
  std::uint64_t reserved = 0;
  for (const auto& [_, ring] : rings_) reserved = add_sat(reserved, ring->read()->reserved_bytes());
  // The headers count too when they alone would not fit: an absurd frame rate must
  // not reserve a header array larger than the memory it is meant to stay within.
  const bool over = add_sat(reserved, size->bytes) > limit_ || add_sat(reserved, mul_sat(size->slots, 40)) > limit_ ||
                    size->bytes > std::numeric_limits<std::size_t>::max() / 2 ||
                    size->slots > std::numeric_limits<std::size_t>::max() / 64;
  std::shared_ptr<RewindRing> ring;
  // Passing the check also means both numbers fit in size_t, so the casts lose nothing. A failed
  // allocation ends like a ring over the limit: a warning and nullptr, with nothing added to the
  // map.
  if (!over) {
    try {
      ring = std::make_shared<RewindRing>(std::string(name), static_cast<std::size_t>(size->bytes),
                                          static_cast<std::size_t>(size->slots), mul_sat(length_s, 1'000'000), media);
    } catch (const std::bad_alloc&) {
      ring = nullptr;
    }
  }
  if (!ring) {
    rewind_log()->warn("not kept: over the memory limit track={} bytes={} reserved={} limit={}", name, size->bytes,
                       reserved, limit_);
    return nullptr;
  }
  // Whether the memory could be locked is known once the memory thread has
  // tried, which the caller does not wait for.
  after_memory_jobs([weak = std::weak_ptr<RewindRing>(ring), track = std::string(name), mb = megabytes(size->bytes)] {
    // The job holds only a weak pointer, so a ring let go in the meantime is not kept alive by it
    // and is logged as not locked.
    const auto kept = weak.lock();
    rewind_log()->info("keeping track={} mb={} locked={}", track, mb, kept && kept->read()->locked());
  });
  rings_.emplace(std::string(name), ring);
  return ring;
}

RewindStatus Rewind::status() const {
  const std::optional<std::string> track = settings().track;
  RewindStatus out;
  std::lock_guard lock(rings_mutex_);
  out.private_on = is_private();
  for (const auto& [name, ring] : rings_) {
    const auto r = ring->read();
    out.used_bytes += r->used_bytes();
    out.reserved_bytes += r->reserved_bytes();
    // The byte totals cover each ring, while the time spans below describe only the ring of the
    // track named in the settings.
    if (!track || *track != name || r->empty()) continue;
    const RewindEntry newest = *r->entry(r->end() - 1);
    const RewindEntry oldest = *r->entry(r->first());
    const auto span_s = [](std::uint64_t later, std::uint64_t earlier) {
      return later > earlier ? (later - earlier) / 1'000'000 : 0;
    };
    out.held_s = span_s(newest.time_us, oldest.time_us);
    out.since_gap_s = out.held_s;
    // Walks back from the newest unit, so the latest gap wins. With units at 10, 40 and 70 s and a
    // gap before the one at 40, held_s is 60 and since_gap_s is 30. Keeping s one above the unit
    // read avoids stepping below zero.
    for (std::uint64_t s = r->end(); s > r->first(); --s) {
      const RewindEntry e = *r->entry(s - 1);
      if ((e.flags & unit_flags::after_gap) != 0) {
        out.since_gap_s = span_s(newest.time_us, e.time_us);
        break;
      }
    }
  }
  return out;
}

// Opening a video replay creates the session's cursor and opening its sound finds the same one,
// which is how the two share a schedule. With find, nullptr means there is none, and position_us
// is ignored.
std::shared_ptr<RewindCursor> Rewind::cursor(std::uint64_t session, CursorMode mode, std::uint64_t position_us,
                                             std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(cursors_mutex_);
  std::erase_if(cursors_, [now](const auto& kv) {
    // The count is in whole seconds, so an entry goes once it is 10 s old. Only the table's
    // reference is lost: a replay holding the cursor plays on with it.
    return std::chrono::duration_cast<std::chrono::seconds>(now - kv.second.made).count() > 9;
  });
  if (mode == CursorMode::find) {
    const auto it = cursors_.find(session);
    return it == cursors_.end() ? nullptr : it->second.cursor;
  }
  auto made = std::make_shared<RewindCursor>(position_us, now);
  cursors_.insert_or_assign(session, CursorEntry{made, now});
  return made;
}

void Rewind::clear() {
  // Replays compare this number with the one they last saw and, when it differs, resume at the
  // first anchor from the ring's end on.
  epoch_.fetch_add(1);
  {
    std::lock_guard lock(cursors_mutex_);
    cursors_.clear();
  }
  {
    std::lock_guard lock(rings_mutex_);
    for (const auto& [_, ring] : rings_) {
      ring->write()->clear();
      // A replay asleep in wait_change would otherwise not notice the new epoch until something
      // else woke it.
      ring->wake();
    }
  }
  std::lock_guard lock(records_mutex_);
  records_.clear();
}

bool Rewind::swap_private(bool on) { return private_.exchange(on, std::memory_order_acq_rel); }

void Rewind::cut_from(std::uint64_t time_us) {
  {
    std::lock_guard lock(rings_mutex_);
    for (const auto& [_, ring] : rings_) ring->write()->cut_from(time_us);
  }
  std::lock_guard lock(records_mutex_);
  records_.cut_from(time_us);
}

void Rewind::set_private(bool on, std::uint64_t now_us) {
  const bool was = swap_private(on);
  // Only the change from off to on cuts; switching on twice leaves the past alone the second time.
  // The switch is already set here, so a keep_record call starting now stores nothing.
  if (was || !on) return;
  // Clamped at 0, which early on the clock cuts everything kept, where a plain subtraction would
  // wrap to a huge time and cut nothing.
  cut_from(now_us > private_cut_us ? now_us - private_cut_us : 0);
}

void Rewind::wake_all() {
  std::lock_guard lock(rings_mutex_);
  for (const auto& [_, ring] : rings_) ring->wake();
}

void Rewind::keep_record(std::string_view track, std::uint64_t time_us, std::span<const std::uint8_t> bytes) {
  const RewindSettings s = settings();
  if (!s.keeping() || is_private()) return;
  std::lock_guard lock(records_mutex_);
  records_.append(track, time_us, bytes, mul_sat(s.seconds(), 1'000'000));
}

void Rewind::records_between(std::string_view track, std::uint64_t from_us, std::uint64_t to_us,
                             const RecordsStore::Visitor& visit) const {
  // Held while visit runs, so a slow visitor holds up keep_record and clear.
  std::lock_guard lock(records_mutex_);
  records_.between(track, from_us, to_us, visit);
}

}  // namespace brindlet_rewind
