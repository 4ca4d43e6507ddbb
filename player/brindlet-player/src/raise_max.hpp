// Raising an atomic maximum from several threads.
#pragma once

#include <atomic>

namespace brindlet_player {

/// Makes `max` at least `value`; a concurrent larger value wins.
template <class T>
void raise_max(std::atomic<T>& max, T value) {
  T seen = max.load(std::memory_order_relaxed);
  while (value > seen && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace brindlet_player
