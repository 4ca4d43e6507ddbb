#include "brindlet_player/loop_channel.hpp"

#include <SDL.h>

namespace brindlet_player {

std::uint32_t wake_event_type() {
  static const std::uint32_t type = [] {
    const Uint32 t = SDL_RegisterEvents(1);
    return t == static_cast<Uint32>(-1) ? 0U : t;
  }();
  return type;
}

void LoopSender::send(LoopMessage message) const {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->items.push_back(std::move(message));
  }
  if (const auto type = wake_event_type(); type != 0) {
    SDL_Event event{};
    event.type = type;
    SDL_PushEvent(&event);
  }
}

std::optional<LoopMessage> LoopReceiver::try_recv() {
  std::lock_guard lock(queue_->mutex);
  if (queue_->items.empty()) return std::nullopt;
  LoopMessage message = std::move(queue_->items.front());
  queue_->items.pop_front();
  return message;
}

std::pair<LoopSender, LoopReceiver> make_loop_channel() {
  auto queue = std::make_shared<detail::LoopQueue>();
  return {LoopSender(queue), LoopReceiver(queue)};
}

}  // namespace brindlet_player
