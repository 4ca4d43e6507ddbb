#pragma once

#include <cstdint>

namespace brindlet_rewind {

// The time from earlier to later, none when later is not after it.
inline std::uint64_t since(std::uint64_t later, std::uint64_t earlier) noexcept { return later > earlier ? later - earlier : 0; }

}  // namespace brindlet_rewind
