/*
 * Keeps the host's cursor picture and position, and rebuilds cursor pictures from records that
 * arrive in pieces. CursorShapeReader::take returns a finished shape with its id, in the form
 * HostCursor::keep_shape stores. Positions and shapes may come in either order: set_state picks a
 * stored image by number, and keep_shape fills in the image if its number is already the current
 * one. Two separate tests on the state flags decide whether the cursor is drawn and whether the
 * host's pointer counts as shown.
 */
#include "brindlet_player/host_cursor.hpp"

#include <algorithm>

namespace brindlet_player {

namespace {

// Little-endian and without a bounds check: the caller must make sure that at + 1 is inside the
// span.
std::uint32_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return u16_at(b, at) | u16_at(b, at + 2) << 16;
}

}  // namespace

HostCursor HostCursor::started() {
  HostCursor cursor;
  // One fully transparent pixel, so there is an image to draw before the first shape arrives.
  cursor.image = std::make_shared<const CursorImage>(CursorImage{1, 1, 0, 0, {0, 0, 0, 0}});
  return cursor;
}

void HostCursor::keep_shape(std::uint32_t id, std::shared_ptr<const CursorImage> shape) {
  if (!shape) return;
  // Dropping the old entry first keeps ids unique and moves a re-sent shape to the back, so the
  // front is the one stored longest ago and goes first when the list is full.
  std::erase_if(shapes, [&](const auto& kept) { return kept.first == id; });
  if (shapes.size() >= kept_shapes) shapes.erase(shapes.begin());
  shapes.emplace_back(id, shape);
  if (id == shape_id) image = std::move(shape);
}

void HostCursor::set_state(std::uint8_t new_flags, std::uint32_t shape, float new_x, float new_y) {
  flags = new_flags;
  x = new_x;
  y = new_y;
  if (shape == shape_id) return;
  shape_id = shape;
  // A number not (yet) here keeps the image drawn so far.
  const auto kept = std::ranges::find(shapes, shape, [](const auto& s) { return s.first; });
  if (kept != shapes.end()) image = kept->second;
}

bool HostCursor::drawn() const noexcept {
  // Bit 0x1 must be set and bit 0x4 clear.
  if ((flags & 0x1) == 0 || (flags & 0x4) != 0) return false;
  // Written so that a NaN fails every comparison and counts as outside.
  const auto inside = [](float v) { return v >= 0.0F && v < 1.0F; };
  return inside(x) && inside(y);
}

// One bad record discards the whole gathering, so the shape must start again from piece 0.
std::optional<CursorShapeReader::Shape> CursorShapeReader::refuse() {
  open_.reset();
  ++refused_;
  return std::nullopt;
}

std::optional<CursorShapeReader::Shape> CursorShapeReader::take(std::span<const std::uint8_t> record) {
  // Must come first, as the header reads below are unchecked.
  if (record.size() < header_size) return refuse();
  const std::uint32_t width = u16_at(record, 4);
  const std::uint32_t height = u16_at(record, 6);
  const std::uint32_t hot_x = u16_at(record, 8);
  const std::uint32_t hot_y = u16_at(record, 10);
  const std::uint32_t picture_width = u16_at(record, 12);
  const std::uint32_t picture_height = u16_at(record, 14);
  const std::uint32_t index = u16_at(record, 16);
  const std::uint32_t count = u16_at(record, 18);
  if (width < 1 || width > max_side || height < 1 || height > max_side || hot_x > max_side || hot_y > max_side ||
      picture_width < 1 || picture_height < 1)
    return refuse();
  const std::size_t total = std::size_t{width} * height * 4;
  // Rounds up: a total 4 bytes over piece_bytes makes two pieces, the last holding 4 bytes.
  const std::size_t pieces = std::max<std::size_t>(1, (total + piece_bytes - 1) / piece_bytes);
  if (count != pieces || index >= count) return refuse();
  const std::size_t expected = index + 1 < count ? piece_bytes : total - std::size_t{index} * piece_bytes;
  const std::span<const std::uint8_t> piece = record.subspan(header_size);
  if (piece.size() != expected) return refuse();

  const std::span<const std::uint8_t> header = record.first(16);
  // Piece 0 starts afresh and silently replaces an unfinished shape. Later pieces must come in
  // order and repeat the same first 16 header bytes.
  if (index == 0) {
    open_ = Gathering{{header.begin(), header.end()}, 0, count, {}};
    open_->bgra.reserve(total);
  } else if (!open_ || open_->next != index || !std::ranges::equal(open_->header, header)) {
    return refuse();
  }
  open_->bgra.insert(open_->bgra.end(), piece.begin(), piece.end());
  open_->next = index + 1;
  // An empty result here means more pieces are due; a refusal also returns empty but raises
  // refused_.
  if (open_->next < count) return std::nullopt;

  Shape shape{u32_at(record, 0), CursorImage{width, height, hot_x, hot_y, std::move(open_->bgra), picture_width,
                                             picture_height}};
  open_.reset();
  // B, G, R, A to R, G, B, A.
  for (std::size_t i = 0; i + 3 < shape.image.rgba.size(); i += 4) std::swap(shape.image.rgba[i], shape.image.rgba[i + 2]);
  return shape;
}

bool host_pointer_shown(const loop::Cursor& state) noexcept {
  if ((state.flags & 0x4) != 0) return false;
  // Written so that a NaN fails every comparison and counts as outside.
  const auto inside = [](float v) { return v >= 0.0F && v < 1.0F; };
  if (!inside(state.x) || !inside(state.y)) return false;
  // With bit 0x1 set, bit 0x2 decides: flags 0x1 give false here though drawn() accepts them,
  // while 0x3 passes both.
  if ((state.flags & 0x1) != 0) return (state.flags & 0x2) != 0;
  return true;
}

}  // namespace brindlet_player
