// The main-loop channel: unbounded, from any number of threads to the main
// loop. Every send pushes one SDL user event of the type registered for the run
// (`wake_event_type`), so that the main loop's wait for window events ends at
// once; the wake-up events carry nothing and the loop drains the channel itself.
// Where SDL's wait cannot block, the loop waits on `wait_main_loop` instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "brindlet_player/loop_message.hpp"

namespace brindlet_player {

/// The SDL event type of the main loop's wake-ups, registered with SDL once per
/// process (the first call registers it). Zero when SDL has no event type left.
std::uint32_t wake_event_type();

/// Whether SDL's wait for events blocks. Its off-screen and dummy video
/// drivers (evidence runs, tests) cannot: SDL_WaitEventTimeout then polls
/// every millisecond, a thousand wake-ups a second of the main thread. Asked
/// once SDL's video is started; the answer is kept for the process.
bool sdl_wait_blocks();

/// The main loop's own wake-up, for where SDL's wait does not block: every
/// send and `wake_main_loop` notifies it besides pushing the SDL event.
/// Any thread.
void notify_main_loop();
/// Waits until `notify_main_loop` was called since the last wait returned,
/// or `longest` passed; gives whether it was notified.
bool wait_main_loop(std::chrono::milliseconds longest);

namespace detail {
struct LoopQueue {
  std::mutex mutex;
  std::deque<LoopMessage> items;
};
}  // namespace detail

/// A sending end; copies share the channel. Any thread.
class LoopSender {
 public:
  LoopSender() = default;
  /// Queues `message` and pushes one wake-up event. A wake-up SDL refuses (its
  /// queue full, events not started) is not retried: the loop wakes by itself
  /// within its longest wait and drains the channel then.
  void send(LoopMessage message) const;

 private:
  friend std::pair<LoopSender, class LoopReceiver> make_loop_channel();
  explicit LoopSender(std::shared_ptr<detail::LoopQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::LoopQueue> queue_;
};

/// The receiving end, owned by the main loop.
class LoopReceiver {
 public:
  /// The oldest queued message, or nothing when the channel is empty.
  std::optional<LoopMessage> try_recv();

 private:
  friend std::pair<LoopSender, LoopReceiver> make_loop_channel();
  explicit LoopReceiver(std::shared_ptr<detail::LoopQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::LoopQueue> queue_;
};

std::pair<LoopSender, LoopReceiver> make_loop_channel();

}  // namespace brindlet_player
