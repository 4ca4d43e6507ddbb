// Big-endian reads and writes over byte buffers, shared by the writer and the reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace brindlet_clips::bytes {

inline void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Goes from the top byte down, each cast keeping the low 8 bits of the shifted value, so
  // 0x01020304 is appended as 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put_zeros(std::vector<std::uint8_t>& out, std::size_t n) { out.insert(out.end(), n, 0); }
inline void put_type(std::vector<std::uint8_t>& out, std::string_view type) {
  out.insert(out.end(), type.begin(), type.end());
}
inline void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}
// Overwrites four bytes that are already in the buffer, so a value can be filled in after later
// bytes were appended. `at + 4` must not exceed `out.size()`, as the index is not checked.
inline void set_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The getters do no bounds check: the caller must already know that the full width from `at` on
// lies inside `b`.
inline std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each high byte is widened before its shift; a plain byte would become a signed int, and 0x80
  // or more shifted by 24 would reach its sign bit.
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
inline std::uint64_t get_u64(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint64_t{get_u32(b, at)} << 32 | get_u32(b, at + 4);
}

/// A four-character box type as the u32 it reads as.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
  // `char[5]` admits four characters plus the terminator. Going through `uint8_t` stops a negative
  // `char` from spreading its sign over the higher bytes.
  return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
         std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint8_t(s[3]);
}

}  // namespace brindlet_clips::bytes
