/*
 * Passes media requests from any number of senders to a receiver through a bounded queue. Both
 * ends share one state under a mutex, and the count of live senders tells the receiver when the
 * channel is closed.
 */
#include "brindlet_media_host/requests.hpp"

#include <algorithm>

namespace brindlet_media_host {

RequestSender::RequestSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

// Delegates so that a copy is counted as a sender too.
RequestSender::RequestSender(const RequestSender& other) : RequestSender(other.state_) {}

RequestSender::~RequestSender() {
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mutex);
    // The last sender wakes the receiver so it can notice the close. The callback runs after the
    // lock is released, so it may use the channel itself.
    if (--state_->senders == 0) wake = state_->wake;
  }
  if (wake) wake();
}

bool RequestSender::try_send(MediaRequest request) {
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mutex);
    // A full queue refuses the request at once instead of waiting, and no wake is sent.
    if (state_->queue.size() >= state_->capacity) return false;
    state_->queue.push_back(std::move(request));
    wake = state_->wake;
  }
  if (wake) wake();
  return true;
}

Received RequestReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  // Queued requests are handed out before a close is reported, so none is lost when the senders
  // go.
  if (!state_->queue.empty()) {
    MediaRequest request = std::move(state_->queue.front());
    state_->queue.pop_front();
    return request;
  }
  if (state_->senders == 0) return ChannelClosed{};
  return ChannelEmpty{};
}

void RequestReceiver::set_wake(std::function<void()> wake) {
  std::lock_guard lock(state_->mutex);
  state_->wake = std::move(wake);
}

std::pair<RequestSender, RequestReceiver> request_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState>();
  // A capacity of zero becomes one, as otherwise no request could get through.
  state->capacity = std::max<std::size_t>(capacity, 1);
  return {RequestSender(state), RequestReceiver(state)};
}

}  // namespace brindlet_media_host
