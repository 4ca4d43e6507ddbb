// What the fault tests watch of a viewer: the whole units it receives, and how
// many of them are decodable (no unrepaired loss before them since the last
// key frame).
#pragma once

#include <cstdint>

#include "support/view_client.hpp"

namespace brindlet_app_host::test_support {

struct Watch {
  ViewClient* viewer;
  std::uint64_t units = 0;
  std::uint64_t decodable = 0;
  void drain() {
    while (auto u = viewer->take_unit()) {
      ++units;
      if (u->decodable) ++decodable;
    }
  }
};

}  // namespace brindlet_app_host::test_support
