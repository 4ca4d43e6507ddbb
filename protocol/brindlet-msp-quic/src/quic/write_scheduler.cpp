/*
 * Holds each waiting stream as one key in an ordered set, whose first entry is the next to write,
 * and in a map that finds the key by stream; both change together.
 */
#include "quic/write_scheduler.hpp"

namespace brindlet_msp_quic::quic {

void WriteScheduler::mark(std::int64_t stream, std::uint8_t priority, bool sequential) {
  auto it = where_.find(stream);
  if (it != where_.end()) {
    if (std::get<0>(it->second) == priority && (std::get<1>(it->second) == 0) == sequential) return;
    order_.erase(it->second);
    where_.erase(it);
  }
  const Key key{priority, sequential ? 0 : turn_++, stream};
  order_.insert(key);
  where_.emplace(stream, key);
}

std::optional<std::int64_t> WriteScheduler::next() const {
  if (order_.empty()) return std::nullopt;
  return std::get<2>(*order_.begin());
}

void WriteScheduler::rotate(std::int64_t stream) {
  auto it = where_.find(stream);
  if (it == where_.end() || std::get<1>(it->second) == 0) return;
  // The old key must leave the set before its turn changes. Turns 5 and 6 become 7 and 6 when
  // turn_ is 7.
  order_.erase(it->second);
  std::get<1>(it->second) = turn_++;
  order_.insert(it->second);
}

void WriteScheduler::unmark(std::int64_t stream) {
  auto it = where_.find(stream);
  if (it == where_.end()) return;
  order_.erase(it->second);
  where_.erase(it);
}

}  // namespace brindlet_msp_quic::quic
