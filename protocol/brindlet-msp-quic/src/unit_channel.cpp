/*
 * A bounded queue of stream units between a sender that never waits and a coroutine that does. The
 * mutex guards the queue and the closed flag, and is released before the waiter is notified.
 */
#include "brindlet_msp_quic/unit_channel.hpp"

namespace brindlet_msp_quic::sink {

UnitChannel::Put UnitChannel::try_send(StreamUnit unit) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Put::Closed;
    if (units_.size() >= capacity) return Put::Full;
    units_.push_back(std::move(unit));
  }
  wake_->notify();
  return Put::Queued;
}

std::optional<StreamUnit> UnitChannel::try_recv() {
  std::lock_guard lock(mutex_);
  if (units_.empty()) return std::nullopt;
  StreamUnit u = std::move(units_.front());
  units_.pop_front();
  return u;
}

boost::asio::awaitable<std::optional<StreamUnit>> UnitChannel::recv() {
  for (;;) {
    // The queue is looked at before the closed flag, so units still held by a closed channel are
    // handed out first.
    if (auto u = try_recv()) co_return u;
    if (closed()) co_return std::nullopt;
    co_await wake_->wait();
  }
}

void UnitChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_->notify();
}

bool UnitChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace brindlet_msp_quic::sink
