/*
 * Gathers timing figures with relaxed atomics, so that adding a sample takes no lock. The sum,
 * maximum and count are separate cells, each reset on its own by take, so a sample added meanwhile
 * may be split between two readings.
 */
#include "brindlet_msp_quic/sink_stats.hpp"

#include <algorithm>

namespace brindlet_msp_quic::sink {

namespace {

template <class T>
void raise_to(std::atomic<T>& cell, T value) {
  T seen = cell.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once another thread has stored a value at
  // least as large.
  while (seen < value && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

void SumMaxCount::add(std::uint64_t micros) {
  const auto capped = static_cast<std::uint32_t>(std::min<std::uint64_t>(micros, 0xFFFF'FFFFu));
  sum.fetch_add(capped, std::memory_order_relaxed);
  raise_to(max, capped);
  count.fetch_add(1, std::memory_order_relaxed);
}

SumMaxCount::Taken SumMaxCount::take() {
  const auto s = sum.exchange(0, std::memory_order_relaxed);
  const auto m = max.exchange(0, std::memory_order_relaxed);
  const auto c = count.exchange(0, std::memory_order_relaxed);
  Taken out;
  out.max = m;
  if (c != 0) out.average = static_cast<std::uint32_t>(std::min<std::uint64_t>(s / c, 0xFFFF'FFFFu));
  return out;
}

void SinkStats::note_queue_delay(std::uint64_t micros) { raise_to(max_queue_delay, micros); }

}  // namespace brindlet_msp_quic::sink
