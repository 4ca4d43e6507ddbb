/*
 * Maps a received kind byte to itself if it is listed in a table built at compile time, and to 0
 * if it is unlisted or lies beyond the table's 128 entries.
 */
#include "brindlet_link/frame_kind.hpp"

#include <array>

namespace brindlet_link {

namespace {

constexpr std::array<std::uint8_t, 128> make_table() {
  std::array<std::uint8_t, 128> table{};
  for (std::uint8_t k = 1; k <= 9; ++k) table[k] = k;
  for (std::uint8_t k : {12, 14, 16, 118, 119, 126, 127}) table[k] = k;
  for (std::uint8_t k = 112; k <= 116; ++k) table[k] = k;
  return table;
}

constexpr auto table = make_table();

}  // namespace

std::uint8_t FrameKind::from_byte(std::uint8_t kind) noexcept { return kind < table.size() ? table[kind] : 0; }

}  // namespace brindlet_link
