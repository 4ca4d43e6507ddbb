#include <brindlet_player_present/render_shared.hpp>

namespace brindlet_player_present {

GlassTable::GlassTable() {
  for (auto& id : id_) id.store(kNone, std::memory_order_relaxed);
}

void GlassTable::enter(std::int32_t id, std::uint64_t capture_us) {
  const std::size_t at = static_cast<std::uint32_t>(id) % kEntries;
  // Marked busy while the time changes, so a claim racing with the reuse of
  // the entry can tell that the time it read may be the new frame's.
  id_[at].store(kBusy, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  capture_us_[at].store(capture_us, std::memory_order_relaxed);
  id_[at].store(id, std::memory_order_release);
}

std::optional<std::uint64_t> GlassTable::claim(std::int32_t id) {
  if (id < 0) return std::nullopt;
  const std::size_t at = static_cast<std::uint32_t>(id) % kEntries;
  std::int32_t expected = id;
  if (!id_[at].compare_exchange_strong(expected, kNone, std::memory_order_acquire)) return std::nullopt;
  const std::uint64_t capture_us = capture_us_[at].load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  // A frame entered meanwhile (the entry no longer holds none): the time read
  // may be that frame's, so this report is dropped rather than misread.
  if (id_[at].load(std::memory_order_relaxed) != kNone) return std::nullopt;
  return capture_us;
}

void RenderShared::add_capture_to_glass(std::uint64_t capture_us, std::uint64_t glass_us) {
  const std::uint64_t span = glass_us > capture_us ? glass_us - capture_us : 0;
  capture_to_glass_sum_us.fetch_add(span, std::memory_order_relaxed);
  capture_to_glass_count.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t max = capture_to_glass_max_us.load(std::memory_order_relaxed);
  while (span > max && !capture_to_glass_max_us.compare_exchange_weak(max, span, std::memory_order_relaxed)) {
  }
}

}  // namespace brindlet_player_present
