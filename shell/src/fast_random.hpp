#pragma once

#include <random>

namespace brindlet_shell::link {

// A cheap generator of this thread's own, for jitter and coin tosses (nothing secret).
inline std::minstd_rand& fast_random() {
  thread_local std::minstd_rand engine(std::random_device{}());
  return engine;
}

}  // namespace brindlet_shell::link
