#include "brindlet_msp_quic/video_track.hpp"

namespace brindlet_msp_quic::session {

void DecisionCell::store(std::uint32_t bitrate_kbps, std::uint8_t fec_percent) {
  const auto s = seq_.load(std::memory_order_relaxed);
  seq_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  bitrate_kbps_.store(bitrate_kbps, std::memory_order_relaxed);
  fec_percent_.store(fec_percent, std::memory_order_relaxed);
  seq_.store(s + 2, std::memory_order_release);
}

std::pair<std::uint32_t, std::uint8_t> DecisionCell::load() const {
  for (;;) {
    const auto before = seq_.load(std::memory_order_acquire);
    if (before & 1u) continue;
    const auto bitrate = bitrate_kbps_.load(std::memory_order_relaxed);
    const auto fec = fec_percent_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq_.load(std::memory_order_relaxed) == before) return {bitrate, fec};
  }
}

}  // namespace brindlet_msp_quic::session
