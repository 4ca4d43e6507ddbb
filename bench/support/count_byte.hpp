#pragma once
// The baseline of the Annex B scans: memchr over the bytes, counting one value
// (0x01, the byte every start code ends with), with no other work.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace brindlet_bench {

inline std::size_t count_byte(std::span<const std::uint8_t> data, std::uint8_t value) {
  std::size_t count = 0;
  const std::uint8_t* p = data.data();
  const std::uint8_t* end = p + data.size();
  while (const void* hit = std::memchr(p, value, static_cast<std::size_t>(end - p))) {
    ++count;
    p = static_cast<const std::uint8_t*>(hit) + 1;
  }
  return count;
}

}  // namespace brindlet_bench
