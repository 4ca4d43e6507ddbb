#pragma once
// The test pattern's frame code rises strictly from picture to picture. A
// capture chain the host builds again (a stalled worker under load is
// restarted) draws the pattern from frame 0 again and starts with a key frame:
// only there may the code fall.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace brindlet_app_host::test_support {

/// How often the code fell, each time at a key frame; or the first picture where
/// it did not rise and no key frame began.
inline std::expected<std::size_t, std::string> pattern_restarts(const std::vector<std::uint32_t>& codes,
                                                                const std::vector<bool>& from_key) {
  std::size_t restarts = 0;
  for (std::size_t i = 1; i < codes.size(); ++i) {
    if (codes[i - 1] < codes[i]) continue;
    if (!from_key[i]) return std::unexpected(fmt::format("picture {}: code {} then {}", i, codes[i - 1], codes[i]));
    ++restarts;
  }
  return restarts;
}

}  // namespace brindlet_app_host::test_support
