#include "brindlet_msp/reassembly.hpp"

namespace brindlet_msp::reassembly {

void Widening::widen(std::uint32_t lo, std::uint32_t hi) {
  if (set) {
    if (earlier(span.lo, lo)) lo = span.lo;
    if (earlier(hi, span.hi)) hi = span.hi;
  }
  span = Span{lo, hi};
  set = true;
}

std::optional<Span> Widening::take() {
  if (!set) return std::nullopt;
  set = false;
  return span;
}

// std::mutex cannot be left poisoned by a thread that failed while holding it,
// so every holder finds the range as the last writer left it.
void LostRange::note(std::uint32_t lo, std::uint32_t hi) {
  std::lock_guard lock(mutex_);
  range_.widen(lo, hi);
  held_.store(true, std::memory_order_release);
}

std::optional<Span> LostRange::peek() const {
  std::lock_guard lock(mutex_);
  if (!range_.set) return std::nullopt;
  return range_.span;
}

}  // namespace brindlet_msp::reassembly
