#include "quic/write_scheduler.hpp"

namespace brindlet_msp_quic::quic {

void WriteScheduler::mark(std::int64_t stream, std::uint8_t priority) {
  auto it = where_.find(stream);
  if (it != where_.end()) {
    if (it->second.first == priority) return;
    order_.erase(it->second);
    where_.erase(it);
  }
  const std::pair<std::uint8_t, std::uint64_t> key{priority, turn_++};
  order_.emplace(key, stream);
  where_.emplace(stream, key);
}

std::optional<std::int64_t> WriteScheduler::next() const {
  if (order_.empty()) return std::nullopt;
  return order_.begin()->second;
}

void WriteScheduler::rotate(std::int64_t stream) {
  auto it = where_.find(stream);
  if (it == where_.end()) return;
  const std::uint8_t priority = it->second.first;
  order_.erase(it->second);
  it->second = {priority, turn_++};
  order_.emplace(it->second, stream);
}

void WriteScheduler::unmark(std::int64_t stream) {
  auto it = where_.find(stream);
  if (it == where_.end()) return;
  order_.erase(it->second);
  where_.erase(it);
}

}  // namespace brindlet_msp_quic::quic
