// The Player's main-loop wake-up: a `LoopMessage` posted on another thread
// (the message queued, then one SDL user event pushed) until the main loop's
// handler has run it (the wait for window events returns, the channel is
// drained, the message handled), against a bare `SDL_PushEvent` from the same
// other thread until `SDL_WaitEventTimeout` returns it. Manual time: each
// iteration is one post-to-handler latency. Without a video driver that can
// wait for events (the dummy driver here), SDL2 waits in steps of about 1 ms,
// which both sides share.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "brindlet_player/app.hpp"
#include "brindlet_player/loop_channel.hpp"
#include "brindlet_player/main_loop.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace bp = brindlet_player;

/// A sender thread that posts once each time it is asked, noting when.
template <class Post>
class Poster {
 public:
  explicit Poster(Post post)
      : thread_([this, post = std::move(post)] {
          for (;;) {
            int want = 0;
            while ((want = go_.load(std::memory_order_acquire)) == 0) std::this_thread::yield();
            if (want < 0) return;
            go_.store(0, std::memory_order_relaxed);
            sent_at_ = Clock::now();
            post();
          }
        }) {}
  ~Poster() {
    go_.store(-1, std::memory_order_release);
    thread_.join();
  }
  void ask() { go_.store(1, std::memory_order_release); }
  Clock::time_point sent_at() const { return sent_at_; }

 private:
  std::atomic<int> go_{0};
  Clock::time_point sent_at_;
  std::thread thread_;
};

bool start_sdl() {
  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  return SDL_Init(SDL_INIT_EVENTS) == 0;
}

void BM_BareSdlPushToWait(benchmark::State& state) {
  if (!start_sdl()) {
    state.SkipWithError("SDL_Init failed");
    return;
  }
  const auto type = bp::wake_event_type();
  Poster poster([type] {
    SDL_Event event{};
    event.type = type;
    SDL_PushEvent(&event);
  });
  for (auto _ : state) {
    poster.ask();
    SDL_Event event;
    while (SDL_WaitEventTimeout(&event, 50) == 0 || event.type != type) {
    }
    const auto took = Clock::now() - poster.sent_at();
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  SDL_Quit();
}
BENCHMARK(BM_BareSdlPushToWait)->UseManualTime()->Iterations(20000)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_LoopMessagePostToHandler(benchmark::State& state) {
  if (!start_sdl()) {
    state.SkipWithError("SDL_Init failed");
    return;
  }
  auto [to_loop, from_net] = bp::make_loop_channel();
  bp::StreamArgs args;
  auto app = bp::App::with_stand_ins(args, bp::StatsCounters::create(args));
  const auto type = bp::wake_event_type();
  Poster poster([sender = to_loop] { sender.send(bp::LoopMessage{bp::loop::ClipboardTrackOpen{}}); });
  for (auto _ : state) {
    poster.ask();
    bool handled = false;
    while (!handled) {
      SDL_Event event;
      if (SDL_WaitEventTimeout(&event, 50) != 0 && event.type == type) {
        while (auto message = from_net.try_recv()) {
          bp::handle(app, std::move(*message));
          handled = true;
        }
      }
    }
    const auto took = Clock::now() - poster.sent_at();
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  SDL_Quit();
}
BENCHMARK(BM_LoopMessagePostToHandler)->UseManualTime()->Iterations(20000)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
