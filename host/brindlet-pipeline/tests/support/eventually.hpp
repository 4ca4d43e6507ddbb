// Waiting in tests that run real threads.
#pragma once

#include <chrono>
#include <thread>

namespace brindlet_pipeline::testing {

/// Polls `cond` for up to 10 s of real time (generous for a loaded machine);
/// returns whether it came to hold.
template <class F>
bool eventually(F cond) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

}  // namespace brindlet_pipeline::testing
