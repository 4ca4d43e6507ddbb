/*
 * Shares a Decision between threads without a lock, by a sequence number that is odd while the
 * fields are being written. A reader takes its copy only if the number was even and the same
 * before and after; otherwise it tries again.
 */
#include "brindlet_msp_quic/video_track.hpp"

#include <bit>

namespace brindlet_msp_quic::session {

void DecisionCell::store(std::uint32_t bitrate_kbps, std::uint8_t fec_percent) {
  // Gain and flags are carried over from the last decision. This read and the publish are separate
  // steps, so writers must not overlap.
  Decision d = read();
  d.bitrate_kbps = bitrate_kbps;
  d.fec_percent = fec_percent;
  publish(d);
}

std::pair<std::uint32_t, std::uint8_t> DecisionCell::load() const {
  const Decision d = read();
  return {d.bitrate_kbps, d.fec_percent};
}

void DecisionCell::publish(const Decision& decision) {
  const auto s = seq_.load(std::memory_order_relaxed);
  seq_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  gain_bits_.store(std::bit_cast<std::uint64_t>(decision.gain), std::memory_order_relaxed);
  bitrate_kbps_.store(decision.bitrate_kbps, std::memory_order_relaxed);
  fec_percent_.store(decision.fec_percent, std::memory_order_relaxed);
  flags_.store(decision.flags, std::memory_order_relaxed);
  // From 4 the number goes to 5 and then 6; a reader that began at 4 sees the change and retries.
  seq_.store(s + 2, std::memory_order_release);
}

Decision DecisionCell::read() const {
  for (;;) {
    const auto before = seq_.load(std::memory_order_acquire);
    if (before & 1u) continue;
    Decision d;
    d.gain = std::bit_cast<double>(gain_bits_.load(std::memory_order_relaxed));
    d.bitrate_kbps = bitrate_kbps_.load(std::memory_order_relaxed);
    d.fec_percent = fec_percent_.load(std::memory_order_relaxed);
    d.flags = flags_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq_.load(std::memory_order_relaxed) == before) return d;
  }
}

}  // namespace brindlet_msp_quic::session
