// The pool of read buffers behind `DatagramBuffer`: the carrier's reader takes
// a buffer from it whenever it hands one over with a datagram, and a dropped
// datagram gives its buffer back. Any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "brindlet_reach/ws.hpp"

namespace brindlet_reach::ws {

struct DatagramBuffer::Pool {
  // Buffers kept for reuse; more are freed. Enough for a consumer that keeps
  // a few dozen datagrams in hand.
  static constexpr std::size_t limit = 64;

  Pool() { free.reserve(limit); }

  // A buffer with the capacity it had, or an empty one when none is kept.
  Frame take() {
    std::lock_guard lock(mutex);
    if (free.empty()) return {};
    Frame f = std::move(free.back());
    free.pop_back();
    return f;
  }

  void give(Frame f) {
    std::lock_guard lock(mutex);
    if (free.size() < limit) free.push_back(std::move(f));
  }

  std::mutex mutex;
  std::vector<Frame> free;
};

}  // namespace brindlet_reach::ws
