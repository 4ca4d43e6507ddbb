/*
 * Carries messages to the main loop through a mutex-guarded queue that sender and receiver share.
 * A send queues the message first, then wakes the loop both by an SDL event and by a condition
 * variable, because the video driver decides which of the two the loop waits on.
 */
#include "brindlet_player/loop_channel.hpp"

#include <SDL.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace brindlet_player {

std::uint32_t wake_event_type() {
  static const std::uint32_t type = [] {
    const Uint32 t = SDL_RegisterEvents(1);
    // Zero stands for a failed registration, and send() then pushes no event.
    return t == static_cast<Uint32>(-1) ? 0U : t;
  }();
  return type;
}

namespace {

struct MainWake {
  std::mutex mutex;
  std::condition_variable changed;
  bool notified = false;
};

MainWake& main_wake() {
  static MainWake wake;
  return wake;
}

}  // namespace

bool sdl_wait_blocks() {
  static const bool blocks = [] {
    const char* driver = SDL_GetCurrentVideoDriver();
    // The answer is kept from the first call, so a driver chosen later does not change it.
    return driver == nullptr || (std::strcmp(driver, "offscreen") != 0 && std::strcmp(driver, "dummy") != 0);
  }();
  return blocks;
}

void notify_main_loop() {
  auto& wake = main_wake();
  {
    std::lock_guard lock(wake.mutex);
    wake.notified = true;
  }
  wake.changed.notify_one();
}

bool wait_main_loop(std::chrono::milliseconds longest) {
  auto& wake = main_wake();
  std::unique_lock lock(wake.mutex);
  const bool notified = wake.changed.wait_for(lock, longest, [&] { return wake.notified; });
  // The flag keeps a notice sent before the wait began. Several notices merge into one wake, so
  // the caller has to drain the queue.
  wake.notified = false;
  return notified;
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
  notify_main_loop();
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
