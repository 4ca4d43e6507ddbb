// Garbage a misbehaving viewer sends, for the fault tests: datagrams of random
// bytes, every other one dressed as a unit of the viewer's video track (its
// track id, any kind) under a seal that cannot open. The host must drop them
// all and keep the session going.
#pragma once

#include "support/view_client.hpp"

#include <cstdint>
#include <random>
#include <vector>

namespace brindlet_app_host::test_support {

/// Sends `count` garbage datagrams from `viewer`, which must have its track's
/// configuration; the same `seed` sends the same bytes.
inline void send_garbage_datagrams(ViewClient& viewer, int count = 300, std::uint32_t seed = 7) {
  std::mt19937 random(seed);
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> d(4 + random() % 200);
    for (auto& b : d) b = static_cast<std::uint8_t>(random());
    if (i % 2 == 0) {
      d[0] = static_cast<std::uint8_t>(viewer.config()->id);
      d[1] = 0;
      d[2] = static_cast<std::uint8_t>(i % 64);
    }
    viewer.send_datagram(d);
  }
}

}  // namespace brindlet_app_host::test_support
