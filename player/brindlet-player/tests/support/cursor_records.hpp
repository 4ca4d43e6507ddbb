// `shapes` track records as the host writes them, for the host cursor's tests.
#pragma once

#include <cstdint>
#include <vector>

namespace brindlet_player::testing {

struct ShapeHeader {
  std::uint32_t id = 7;
  std::uint16_t width = 2;
  std::uint16_t height = 2;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  std::uint16_t picture_width = 1280;
  std::uint16_t picture_height = 720;
  std::uint16_t index = 0;
  std::uint16_t count = 1;
};

/// One record: the 20-byte little-endian header and `piece`.
inline std::vector<std::uint8_t> shape_record(const ShapeHeader& h, const std::vector<std::uint8_t>& piece) {
  std::vector<std::uint8_t> out;
  const auto u16 = [&](std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  u16(h.id & 0xFFFF);
  u16(h.id >> 16);
  for (const std::uint16_t v : {h.width, h.height, h.hot_x, h.hot_y, h.picture_width, h.picture_height, h.index,
                                h.count})
    u16(v);
  out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

/// The B, G, R, A pixels of a 2 × 2 shape: blue, green, red, and a white at
/// half alpha.
inline std::vector<std::uint8_t> two_by_two_bgra() {
  return {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
}

}  // namespace brindlet_player::testing
