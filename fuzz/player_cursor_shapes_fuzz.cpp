// The host's cursor shapes as the Player puts them together from `shapes`
// records: any run of records gives only shapes whose sizes hold (sides
// 1..256, hot spot 0..256, a picture size, width × height × 4 bytes), and the
// drawing state keeps a bounded number of them.
//
// Input: records one after another, each a little-endian u16 length and that
// many bytes (a length past the end takes what is left).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "brindlet_player/host_cursor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using brindlet_player::CursorShapeReader;
  CursorShapeReader reader;
  brindlet_player::HostCursor cursor = brindlet_player::HostCursor::started();
  std::span<const std::uint8_t> rest(data, size);
  while (rest.size() >= 2) {
    const std::size_t length = std::min<std::size_t>(rest[0] | std::size_t{rest[1]} << 8, rest.size() - 2);
    const auto record = rest.subspan(2, length);
    rest = rest.subspan(2 + length);
    auto shape = reader.take(record);
    if (!shape) continue;
    const auto& image = shape->image;
    if (image.width < 1 || image.width > CursorShapeReader::max_side || image.height < 1 ||
        image.height > CursorShapeReader::max_side || image.hot_x > CursorShapeReader::max_side ||
        image.hot_y > CursorShapeReader::max_side || image.picture_width < 1 || image.picture_height < 1 ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4)
      std::abort();
    const std::uint32_t id = shape->id;
    cursor.keep_shape(id, std::make_shared<const brindlet_player::CursorImage>(std::move(shape->image)));
    cursor.set_state(0x1, id, 0.5F, 0.5F);
    if (cursor.image == nullptr || cursor.shapes.size() > brindlet_player::HostCursor::kept_shapes) std::abort();
  }
  return 0;
}
