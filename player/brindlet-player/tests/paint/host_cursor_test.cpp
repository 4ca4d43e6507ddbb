// The host's cursor as the Player draws it: shapes put together from the
// `shapes` records (whose every size is checked), the drawing state the
// `cursor` records move, and the item placed over the picture.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "brindlet_player/host_cursor.hpp"
#include "brindlet_player/ui/cursor_item.hpp"
#include "support/cursor_records.hpp"

namespace {

using brindlet_player::CursorImage;
using brindlet_player::CursorShapeReader;
using brindlet_player::HostCursor;
using brindlet_player::testing::shape_record;
using brindlet_player::testing::ShapeHeader;
using brindlet_player::testing::two_by_two_bgra;

// The fill value lets a test tell whose bytes it is looking at. Where only the sizes matter, the
// default will do.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v = 0x40) { return std::vector<std::uint8_t>(n, v); }

}  // namespace

TEST(CursorShapeReader, AOneRecordShapeComesOutAsRgbaWithItsHotSpotAndPictureSize) {
  CursorShapeReader reader;
  // The four bytes of the id all differ, so an id read in the wrong byte order could not pass.
  const auto shape = reader.take(shape_record({.id = 0xA1B2C3D4, .hot_x = 1, .hot_y = 0, .picture_width = 1920,
                                               .picture_height = 1080},
                                              two_by_two_bgra()));
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->id, 0xA1B2C3D4u);
  EXPECT_EQ(shape->image.width, 2u);
  EXPECT_EQ(shape->image.height, 2u);
  EXPECT_EQ(shape->image.hot_x, 1u);
  EXPECT_EQ(shape->image.hot_y, 0u);
  EXPECT_EQ(shape->image.picture_width, 1920u);
  EXPECT_EQ(shape->image.picture_height, 1080u);
  // Red and blue change places on the way from BGRA: the four pixels come out blue, green, red and
  // half-alpha white. The white stays 255, 255, 255, 128, so colours are not yet multiplied by
  // alpha here; that happens when the item is placed.
  EXPECT_EQ(shape->image.rgba,
            (std::vector<std::uint8_t>{0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 255, 255, 255, 128}));
  EXPECT_EQ(reader.refused(), 0u);
}

TEST(CursorShapeReader, A128By128ShapeComesInTwoPiecesInOrder) {
  CursorShapeReader reader;
  // 128 × 128 pixels of 4 bytes are 65536 bytes: one full piece of 49152 and a last one of 16384.
  ShapeHeader h{.id = 9, .width = 128, .height = 128, .count = 2};
  EXPECT_FALSE(reader.take(shape_record(h, bytes(49152, 1))).has_value()) << "one piece to come";
  h.index = 1;
  const auto shape = reader.take(shape_record(h, bytes(16384, 2)));
  ASSERT_TRUE(shape.has_value());
  ASSERT_EQ(shape->image.rgba.size(), 65536u);
  // These two bytes lie on either side of the seam between the pieces. Each piece is filled with a
  // single value, so the exchange of red and blue cannot disturb the check.
  EXPECT_EQ(shape->image.rgba[49151], 1);
  EXPECT_EQ(shape->image.rgba[49152], 2);
  EXPECT_EQ(reader.refused(), 0u);
}

TEST(CursorShapeReader, RefusesEveryRecordWhoseSizesDoNotHold) {
  struct Case {
    std::string what;
    ShapeHeader header;
    // Bytes of pixel data put behind the header, whatever sizes the header declares.
    std::size_t piece;
  };
  // Each case breaks one rule and keeps the rest in order where it can. Height 257 comes with the
  // 2 × 257 × 4 bytes it would need, so only the height is at fault; the 256 × 256 shape brings a
  // proper full first piece, so only its count of 5 is wrong.
  const std::vector<Case> cases{
      {"width 0", {.width = 0}, 0},
      {"height 257", {.height = 257}, 2 * 257 * 4},
      {"hot spot beyond 256", {.hot_x = 257}, 16},
      {"no picture size", {.picture_height = 0}, 16},
      {"piece count 0", {.count = 0}, 16},
      {"piece count 2 for 16 bytes", {.count = 2}, 16},
      {"index beyond the count", {.index = 1}, 16},
      {"short by a byte", {}, 15},
      {"long by a byte", {}, 17},
      {"a 256 x 256 shape in 5 pieces", {.width = 256, .height = 256, .count = 5}, 49152},
      {"a full piece that is not the last one", {.width = 128, .height = 128, .count = 2}, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh reader for each case, so that the one refusal counted belongs to this record and no
    // gathered piece plays a part.
    CursorShapeReader reader;
    EXPECT_FALSE(reader.take(shape_record(c.header, bytes(c.piece))).has_value());
    EXPECT_EQ(reader.refused(), 1u);
  }
  CursorShapeReader reader;
  EXPECT_FALSE(reader.take(std::vector<std::uint8_t>(19)).has_value()) << "shorter than the header";
  EXPECT_EQ(reader.refused(), 1u);
  // A 256 × 256 shape takes six pieces; the last one holds 16384 bytes.
  ShapeHeader big{.width = 256, .height = 256, .count = 6};
  // 256 × 256 × 4 is 262144 bytes, which is five pieces of 49152 and 16384 over.
  for (std::uint16_t i = 0; i < 5; ++i) {
    big.index = i;
    EXPECT_FALSE(reader.take(shape_record(big, bytes(49152))).has_value());
  }
  big.index = 5;
  EXPECT_TRUE(reader.take(shape_record(big, bytes(16384))).has_value());
  // Still the one refusal of the 19-byte record: an empty result for a piece that leaves more to
  // come is not counted as refused.
  EXPECT_EQ(reader.refused(), 1u);
}

TEST(CursorShapeReader, APieceThatDoesNotFollowDropsTheShapeBeingGathered) {
  const ShapeHeader first{.id = 9, .width = 128, .height = 128, .count = 2};
  ShapeHeader second = first;
  second.index = 1;
  // Differs from the piece that is due in its id alone, so the id must be what gets it refused.
  ShapeHeader other = second;
  other.id = 10;

  CursorShapeReader reader;
  EXPECT_FALSE(reader.take(shape_record(second, bytes(16384))).has_value()) << "no piece 0 before it";
  EXPECT_FALSE(reader.take(shape_record(first, bytes(49152))).has_value());
  EXPECT_FALSE(reader.take(shape_record(other, bytes(16384))).has_value()) << "another shape's piece";
  EXPECT_FALSE(reader.take(shape_record(second, bytes(16384))).has_value()) << "the gathered piece was dropped";
  EXPECT_EQ(reader.refused(), 3u);
  // Piece 0 starts afresh, also over a shape half gathered.
  EXPECT_FALSE(reader.take(shape_record(first, bytes(49152))).has_value());
  // A repeated piece 0 is a new start and no refusal, which is why the count below stays at 3.
  EXPECT_FALSE(reader.take(shape_record(first, bytes(49152))).has_value());
  EXPECT_TRUE(reader.take(shape_record(second, bytes(16384))).has_value());
  EXPECT_EQ(reader.refused(), 3u);
}

TEST(HostCursor, DrawsATransparentPixelUntilTheNamedShapeIsHere) {
  HostCursor cursor = HostCursor::started();
  ASSERT_TRUE(cursor.image);
  EXPECT_EQ(cursor.image->width, 1u);
  EXPECT_EQ(cursor.image->rgba, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  // The images are compared as pointers from here on: the cursor must hold the very same object,
  // not merely equal pixels.
  const auto start = cursor.image;

  cursor.set_state(1, 5, 0.5F, 0.5F);
  EXPECT_EQ(cursor.image, start) << "shape 5 is not here yet";
  auto five = std::make_shared<const CursorImage>(CursorImage{2, 2, 0, 0, std::vector<std::uint8_t>(16, 9)});
  // The state already names shape 5, so keeping it is enough to change the image; no further
  // cursor record is needed.
  cursor.keep_shape(5, five);
  EXPECT_EQ(cursor.image, five);
  // A shape kept before the cursor names it is drawn once it does.
  auto six = std::make_shared<const CursorImage>(CursorImage{1, 1, 0, 0, std::vector<std::uint8_t>(4, 3)});
  cursor.keep_shape(6, six);
  EXPECT_EQ(cursor.image, five);
  cursor.set_state(1, 6, 0.5F, 0.5F);
  EXPECT_EQ(cursor.image, six);
  // Going back to a shape seen earlier works without its being sent again, as long as it is still
  // kept.
  cursor.set_state(1, 5, 0.5F, 0.5F);
  EXPECT_EQ(cursor.image, five);

  // Only so many are kept, the oldest going first.
  for (std::uint32_t id = 100; id < 100 + HostCursor::kept_shapes; ++id) cursor.keep_shape(id, six);
  EXPECT_EQ(cursor.shapes.size(), HostCursor::kept_shapes);
  // As many new ids as there are places push out 5 and 6, although the cursor still names 5. The
  // front of the list is the oldest shape.
  EXPECT_EQ(cursor.shapes.front().first, 100u);
}

TEST(HostCursor, IsDrawnWhileVisibleInsideThePicture) {
  struct Case {
    std::uint8_t flags;
    float x;
    float y;
    bool drawn;
  };
  // Bit 0x1 is needed and bit 0x4 overrules it, as 0x5 shows. Positions run from 0 inclusive to 1
  // exclusive. NaN fails every ordered comparison, so it counts as outside only if the check asks
  // whether the position is inside.
  const Case cases[] = {
      {0x1, 0.5F, 0.5F, true},  {0x0, 0.5F, 0.5F, false}, {0x5, 0.5F, 0.5F, false},
      {0x1, 0.0F, 0.999F, true}, {0x1, 1.0F, 0.5F, false}, {0x1, -0.01F, 0.5F, false},
      {0x1, std::nanf(""), 0.5F, false},
  };
  for (const Case& c : cases) {
    HostCursor cursor = HostCursor::started();
    // No shape has been kept, so the answer rests on flags and position alone.
    cursor.set_state(c.flags, 0, c.x, c.y);
    EXPECT_EQ(cursor.drawn(), c.drawn) << int(c.flags) << " " << c.x << " " << c.y;
  }
}

TEST(HostCursorItem, PlacesTheHotSpotAtTheCursorScaledAsThePictureIsShown) {
  CursorShapeReader reader;
  const auto shape = reader.take(
      shape_record({.hot_x = 1, .hot_y = 1, .picture_width = 200, .picture_height = 100}, two_by_two_bgra()));
  ASSERT_TRUE(shape.has_value());
  HostCursor cursor = HostCursor::started();
  cursor.keep_shape(shape->id, std::make_shared<const CursorImage>(shape->image));
  cursor.set_state(1, shape->id, 0.5F, 0.25F);

  brindlet_player::ui::HostCursorItem placing;
  // The 200 × 100 picture shown twice its size, 10 and 20 pixels in.
  const brindlet_marks::PictureRect rect{10, 20, 400, 200};
  // The scale is the shown size over the shape's picture size, 400 / 200 = 2. The cursor stands at
  // 0.5 × 400 = 200 across and 0.25 × 200 = 50 down within the rectangle, and the hot spot at 1, 1
  // takes off 2 pixels each way.
  const auto item = placing.place(cursor, rect);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->placement, brindlet_player_present::OverlayItem::placed);
  EXPECT_EQ(item->x, 10 + 200 - 2);
  EXPECT_EQ(item->y, 20 + 50 - 2);
  EXPECT_EQ(item->w, 4u);
  EXPECT_EQ(item->h, 4u);
  // The layer keeps the shape's own 2 × 2 pixels; only the item's width and height carry the
  // scaling.
  EXPECT_EQ(item->layer.width(), 2u);
  EXPECT_EQ(item->layer.height(), 2u);
  // Premultiplied R, G, B, A: the half-alpha white is 128 grey.
  const auto px = item->layer.pixels();
  ASSERT_EQ(px.size(), 16u);
  EXPECT_EQ(std::vector<std::uint8_t>(px.begin(), px.end()),
            (std::vector<std::uint8_t>{0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 128, 128, 128, 128}));

  // Moving stores nothing new; a hidden or outside cursor has no item.
  const auto generation = placing.layer().generation();
  cursor.set_state(1, shape->id, 0.75F, 0.25F);
  ASSERT_TRUE(placing.place(cursor, rect).has_value());
  EXPECT_EQ(placing.layer().generation(), generation);
  cursor.set_state(0, shape->id, 0.75F, 0.25F);
  EXPECT_FALSE(placing.place(cursor, rect).has_value());
  cursor.set_state(0x5, shape->id, 0.75F, 0.25F);
  EXPECT_FALSE(placing.place(cursor, rect).has_value());
  // Visible and inside again, so the empty rectangle is the only reason left for there being no
  // item.
  cursor.set_state(1, shape->id, 0.75F, 0.25F);
  EXPECT_FALSE(placing.place(cursor, brindlet_marks::PictureRect{0, 0, 0, 0}).has_value());
}
