// The pump watchdog on a thread of its own. The pump pass is an ordinary call
// on the thread "host" that does not yield: a watchdog on that thread could
// never look while a pass hangs, which is exactly when it must. Here it sleeps
// and warns on its own runtime, and what it prints must be readable without
// the locks a hanging pass may hold (the model service's `outlets_text`,
// `LiveSessions::text`).
#pragma once

#include "brindlet_app_host/run/pump.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <thread>

namespace brindlet_app_host::run {

class WatchdogThread {
 public:
  /// Starts the thread "pump-watchdog" running `watchdog_task` over `progress`
  /// with `texts` and `interval` (5 s for the host).
  WatchdogThread(std::shared_ptr<PumpProgress> progress, WatchdogTexts texts,
                 std::chrono::steady_clock::duration interval = std::chrono::seconds(5));
  /// `stop`.
  ~WatchdogThread();
  WatchdogThread(const WatchdogThread&) = delete;
  WatchdogThread& operator=(const WatchdogThread&) = delete;

  /// The wake-up the pump task raises at the start of every pass. Safe to raise
  /// from any thread.
  const std::shared_ptr<WakeUp>& wake() const { return wake_; }

  /// Ends the watchdog and joins its thread; a sleep under way is cut short.
  /// Idempotent. Call it from any thread but the watchdog's own.
  void stop();

 private:
  boost::asio::io_context io_;
  std::shared_ptr<WakeUp> wake_;
  std::shared_ptr<TaskSet> set_;
  std::thread thread_;
};

}  // namespace brindlet_app_host::run
