/*
 * Turns cursor shapes and positions into the byte records sent to viewers, with all numbers
 * little-endian. A shape is split into pieces that each repeat the full header, while a position
 * fits in one record of fixed size.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "brindlet_pipeline/cursor.hpp"

namespace brindlet_pipeline {
namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

}  // namespace

// A 32-bit FNV-1a hash over size, hot spot and pixels, so the same image gets the same id again.
// The picture size is not part of it.
std::uint32_t shape_id(std::uint16_t width, std::uint16_t height, std::uint16_t hot_x, std::uint16_t hot_y,
                       std::span<const std::uint8_t> pixels) {
  std::uint32_t h = 0x811C9DC5u;
  auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 16777619u; };
  for (std::uint16_t v : {width, height, hot_x, hot_y}) {
    mix(std::uint8_t(v));
    mix(std::uint8_t(v >> 8));
  }
  for (auto b : pixels) mix(b);
  // 0 is kept free to mean "no shape", so a hash of 0 becomes 1.
  return h <= 1 ? 1 : h;
}

std::vector<std::vector<std::uint8_t>> shape_records(const CursorShape& shape) {
  static const std::vector<std::uint8_t> none;
  const auto& px = shape.pixels ? *shape.pixels : none;
  // Rounds up, and an empty shape still gives one record that holds just the header.
  const std::size_t count = std::max<std::size_t>(1, (px.size() + kShapePiece - 1) / kShapePiece);
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t from = i * kShapePiece, n = std::min(kShapePiece, px.size() - std::min(px.size(), from));
    std::vector<std::uint8_t> r(kShapeHeaderSize + n);
    put32(&r[0], shape.id);
    put16(&r[4], shape.width);
    put16(&r[6], shape.height);
    put16(&r[8], shape.hot_x);
    put16(&r[10], shape.hot_y);
    put16(&r[12], shape.picture_width);
    put16(&r[14], shape.picture_height);
    put16(&r[16], std::uint16_t(i));
    put16(&r[18], std::uint16_t(count));
    if (n) std::memcpy(&r[kShapeHeaderSize], px.data() + from, n);
    out.push_back(std::move(r));
  }
  return out;
}

// Bytes 1 to 3 stay zero. The floats are sent as their bit patterns.
std::array<std::uint8_t, kCursorRecordSize> cursor_record(const CursorValues& v) {
  std::array<std::uint8_t, kCursorRecordSize> r{};
  r[0] = v.flags;
  put32(&r[4], v.shape);
  put32(&r[8], std::bit_cast<std::uint32_t>(v.x));
  put32(&r[12], std::bit_cast<std::uint32_t>(v.y));
  return r;
}

}  // namespace brindlet_pipeline
