/*
 * Sizes the send window from a planned send rate and the round-trip time instead of shrinking it
 * on loss. Streams add and remove their share of the rate in SharedSendRate, and the controllers
 * read the sum from there. Loss callbacks just add to shared counters.
 */
#include "brindlet_netctl/congestion.hpp"

#include <cstdint>

namespace brindlet_netctl {

using namespace std::chrono_literals;

std::uint64_t SharedSendRate::share_of(std::uint32_t kbps, std::uint8_t fec_percent) {
  // One kbit/s is 125 bytes per second, so 1000 kbps with 20 percent parity gives 150000. Widening
  // before multiplying avoids 32-bit overflow.
  return static_cast<std::uint64_t>(kbps) * 125 * (100 + static_cast<std::uint64_t>(fec_percent)) / 100;
}

void SharedSendRate::add(std::uint64_t share) { bytes_per_second.fetch_add(share, std::memory_order_relaxed); }

void SharedSendRate::remove(std::uint64_t share) {
  std::uint64_t current = bytes_per_second.load(std::memory_order_relaxed);
  // Subtracts but stops at zero, where a plain fetch_sub would wrap to a huge rate. A failed
  // exchange reloads current, so the difference is worked out afresh.
  while (!bytes_per_second.compare_exchange_weak(current, current > share ? current - share : 0,
                                                 std::memory_order_relaxed)) {
  }
}

PacedController::PacedController(std::shared_ptr<SharedSendRate> shared) : shared_(std::move(shared)), rtt_(50ms) {}

void PacedController::on_ack(const RttEstimate& rtt) { rtt_ = rtt.smoothed.value_or(rtt.latest); }

void PacedController::on_congestion_event(std::uint64_t lost_bytes) {
  shared_->lost_bytes.fetch_add(lost_bytes, std::memory_order_relaxed);
  shared_->loss_events.fetch_add(1, std::memory_order_relaxed);
}

void PacedController::on_lost_bytes(std::uint64_t lost_bytes) {
  shared_->lost_bytes.fetch_add(lost_bytes, std::memory_order_relaxed);
}

std::uint64_t PacedController::window() const {
  const double rate = static_cast<double>(shared_->bytes_per_second.load(std::memory_order_relaxed));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(rtt_);
  const double rtt_s = static_cast<double>((rtt_ - secs).count()) / 1e9 + static_cast<double>(secs.count());
  // Allows two round trips of data: 150000 bytes per second at 50 ms gives 15000 bytes.
  const double w = 2.0 * rate * rtt_s;
  // Out-of-range doubles would make the conversion undefined; such a window is
  // simply as large as the type allows.
  std::uint64_t win = 0;
  if (w >= 18446744073709551615.0) {
    win = UINT64_MAX;
  } else if (w > 0) {
    win = static_cast<std::uint64_t>(w);
  }
  return win > min_congestion_window ? win : min_congestion_window;
}

CongestionMetrics PacedController::metrics() const { return {window(), std::nullopt, std::nullopt}; }

std::unique_ptr<PacedController> PacedController::clone() const {
  auto copy = std::make_unique<PacedController>(shared_);
  // The copy shares the same counters but keeps its own round-trip time from here on.
  copy->rtt_ = rtt_;
  return copy;
}

}  // namespace brindlet_netctl
