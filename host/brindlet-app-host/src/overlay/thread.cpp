// The thread "marks-overlay": passes of the drawing loop between waits.
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/overlay/loop.hpp"
#include "brindlet_app_host/program/seams.hpp"

namespace brindlet_app_host::overlay {

namespace {
// How long the end of a run waits for the drawing thread's pass to finish.
constexpr auto kStopWait = std::chrono::seconds(2);
}  // namespace

void run(OverlayState& state, const std::atomic<bool>& stop) {
  while (!stop.load(std::memory_order_acquire)) {
    const auto d = state.step();
    state.wake().wait(d);
  }
}

OverlayThread& OverlayThread::operator=(OverlayThread&& other) noexcept {
  if (this != &other) {
    stop();
    stop_ = std::move(other.stop_);
    ended_ = std::move(other.ended_);
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

OverlayThread::~OverlayThread() { stop(); }

void OverlayThread::stop() noexcept {
  if (stop_) stop_->store(true, std::memory_order_release);
  if (state_) state_->wake().raise();
  if (thread_.joinable()) {
    // The thread holds the overlay, which draws through the platform's display
    // connection; the platform goes soon after the run, so the thread must end
    // first. It ends at its next check. Should a pass hang on the display, the
    // host still ends: the thread is then left behind.
    const auto until = std::chrono::steady_clock::now() + kStopWait;
    while (!ended_->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (ended_->load(std::memory_order_acquire)) {
      thread_.join();
    } else {
      log::warn("marks", "overlay: the drawing thread did not end; leaving it");
      thread_.detach();
    }
  }
  state_.reset();
  stop_.reset();
}

OverlayThread spawn_thread(std::shared_ptr<OverlayState> state) {
  OverlayThread out;
  out.stop_ = std::make_shared<std::atomic<bool>>(false);
  out.ended_ = std::make_shared<std::atomic<bool>>(false);
  try {
    out.thread_ = std::thread([state, stop = out.stop_, ended = out.ended_] {
      name_this_thread("marks-overlay");
      try {
        run(*state, *stop);
      } catch (const std::system_error& e) {
        // The wait could not be set up: no overlay for the rest of the run.
        log::warn("marks", fmt::format("overlay: no clock: {}", e.what()));
      }
      ended->store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    log::warn("marks", fmt::format("overlay: no thread: {}", e.what()));
    return OverlayThread{};
  }
  out.state_ = std::move(state);
  return out;
}

}  // namespace brindlet_app_host::overlay
