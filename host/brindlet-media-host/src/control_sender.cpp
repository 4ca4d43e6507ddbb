/*
 * Records which named tracks are open to a peer and which rate goes with each track id, and tells
 * the peer when a track is closed or refused. Closing and withdrawing share one locked helper that
 * drops the track and gives its bandwidth back to the reserved total. One mutex guards both lists,
 * while a rate pair is read and written without a lock, through a version counter.
 */
#include "brindlet_media_host/control_sender.hpp"

#include <algorithm>

namespace brindlet_media_host {

// Overlapping calls could make the version even in the middle of a write, so this needs one writer
// at a time.
void SenderRate::set(std::uint32_t kbps, std::uint8_t fec_percent) noexcept {
  version_.fetch_add(1, std::memory_order_acq_rel);  // odd: a write is under way
  kbps_.store(kbps, std::memory_order_relaxed);
  fec_.store(fec_percent, std::memory_order_relaxed);
  version_.fetch_add(1, std::memory_order_release);
}

// Tries again until the version is even and unchanged across both loads, so the rate and the
// percentage come from the same set().
std::pair<std::uint32_t, std::uint8_t> SenderRate::read() const noexcept {
  for (;;) {
    const std::uint32_t before = version_.load(std::memory_order_acquire);
    if (before % 2 != 0) continue;
    const std::uint32_t kbps = kbps_.load(std::memory_order_relaxed);
    const std::uint8_t fec = fec_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (version_.load(std::memory_order_relaxed) == before) return {kbps, fec};
  }
}

// 10000 kbps with 20 percent FEC gives 10000 * 1000 / 8 * 1.2 = 1500000 bytes per second.
std::uint64_t reserved_bytes_per_second(std::uint32_t kbps, std::uint8_t fec_percent) noexcept {
  return static_cast<std::uint64_t>(kbps * 1000.0 * 0.125 * (fec_percent + 100.0) / 100.0);
}

void ControlSender::track_opened(const std::string& name, std::uint16_t id, std::shared_ptr<SenderRate> rate) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(open_.begin(), open_.end(), [&](const OpenTrack& t) { return t.name == name; });
  if (it != open_.end()) {
    it->id = id;
  } else {
    open_.push_back({name, id});
  }
  // A reused id must not keep its earlier rate entry, or remove_locked() would find two entries
  // for one track.
  std::erase_if(senders_, [&](const SenderEntry& e) { return e.id == id; });
  if (rate) senders_.push_back({id, std::move(rate)});
}

std::optional<std::uint16_t> ControlSender::track_id(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const OpenTrack& t : open_) {
    if (t.name == name) return t.id;
  }
  return std::nullopt;
}

std::vector<std::string> ControlSender::open_tracks() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const OpenTrack& t : open_) names.push_back(t.name);
  return names;
}

// The caller holds mutex_. The last entry fills the gap, so the order of open_ is not kept and the
// id has to be copied first.
void ControlSender::remove_locked(std::vector<OpenTrack>::iterator at) {
  const std::uint16_t id = at->id;
  *at = std::move(open_.back());
  open_.pop_back();
  for (auto s = senders_.begin(); s != senders_.end();) {
    if (s->id != id) {
      ++s;
      continue;
    }
    s->rate->mark_closed();
    const auto [kbps, fec] = s->rate->read();
    const std::uint64_t give_back = reserved_bytes_per_second(kbps, fec);
    std::uint64_t current = reserved_.load(std::memory_order_acquire);
    // Giving back more than the total stops at zero instead of wrapping around. A failed exchange
    // reloads current, so the result is worked out afresh.
    while (!reserved_.compare_exchange_weak(current, current > give_back ? current - give_back : 0,
                                            std::memory_order_acq_rel)) {
    }
    *s = std::move(senders_.back());
    senders_.pop_back();
  }
}

// An empty result means the track was not open and nothing was sent. The lock is released before
// the send, and the track stays removed even if the send fails.
std::optional<std::expected<void, SendFailure>> ControlSender::close_track(const std::string& name,
                                                                           const std::string& reason) {
  std::uint16_t id = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(open_.begin(), open_.end(), [&](const OpenTrack& t) { return t.name == name; });
    if (it == open_.end()) return std::nullopt;
    id = it->id;
    remove_locked(it);
  }
  return peer_->send(TrackClosed{name, id, reason});
}

// Name and id must both match, so a late withdrawal of an old id leaves a track reopened under a
// new id alone.
void ControlSender::track_withdrawn(const std::string& name, std::uint16_t id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(open_.begin(), open_.end(), [&](const OpenTrack& t) { return t.name == name && t.id == id; });
  if (it != open_.end()) remove_locked(it);
}

std::expected<void, SendFailure> ControlSender::send_track_refused(const std::string& track, std::uint16_t status,
                                                                   const std::string& error,
                                                                   const std::string& message) {
  return peer_->send(TrackRefused{track, status, error, message});
}

}  // namespace brindlet_media_host
