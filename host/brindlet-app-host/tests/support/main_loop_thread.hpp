// A platform main loop run on a thread of its own for a test's length, standing
// in for the host's main thread.
#pragma once

#include <thread>

#include "brindlet_app_host/platform/main_loop.hpp"

namespace brindlet_app_host::test_support {

struct MainLoopThread {
  platform::MainLoop loop;
  std::thread thread;

  MainLoopThread() {
    thread = std::thread([this] { loop.run(); });
    while (!loop.running()) std::this_thread::yield();
  }
  ~MainLoopThread() {
    loop.stop();
    thread.join();
  }
  MainLoopThread(const MainLoopThread&) = delete;
  MainLoopThread& operator=(const MainLoopThread&) = delete;
};

}  // namespace brindlet_app_host::test_support
