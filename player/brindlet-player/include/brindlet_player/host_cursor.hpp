// `HostCursor`: how the interface draws the host's cursor over the picture:
// its position and shape as the `cursor` and `shapes` tracks last told, and
// the shape images received so far. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "brindlet_player/loop_message.hpp"

namespace brindlet_player {

/// One cursor shape image: RGBA bytes (straight alpha), row by row, its hot
/// spot, and the size of the picture it was made for (the image is drawn
/// scaled as that picture is; 0 for the start image, drawn as it is).
struct CursorImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hot_x = 0;
  std::uint32_t hot_y = 0;
  std::vector<std::uint8_t> rgba;  ///< width × height × 4 bytes
  std::uint32_t picture_width = 0;
  std::uint32_t picture_height = 0;
};

/// Puts cursor shapes together from the records of the `shapes` track: each
/// record is a 20-byte header (shape number, width, height, hot spot, the
/// picture's size, piece index and count, little-endian) and one piece of the
/// B, G, R, A pixels, at most 49152 bytes, the pieces in order.
///
/// The bytes come from the network: a record is refused when it is shorter
/// than its header, a size is out of range (width and height 1..256, hot spot
/// 0..256, picture sides at least 1), its piece count is not the one its
/// pixels need, its piece does not follow the pieces gathered so far (same
/// header, next index) or does not hold the bytes that piece must hold. A
/// refused record drops the shape being gathered; a piece 0 starts afresh.
class CursorShapeReader {
 public:
  static constexpr std::size_t header_size = 20;
  static constexpr std::size_t piece_bytes = 49152;
  static constexpr std::uint32_t max_side = 256;

  struct Shape {
    std::uint32_t id = 0;
    CursorImage image;
  };
  /// Takes one record; gives the shape once its last piece is in.
  std::optional<Shape> take(std::span<const std::uint8_t> record);
  /// Records refused so far.
  [[nodiscard]] std::uint64_t refused() const noexcept { return refused_; }

 private:
  struct Gathering {
    std::vector<std::uint8_t> header;  ///< the first 16 bytes, the same in every piece
    std::uint32_t next = 0;
    std::uint32_t count = 0;
    std::vector<std::uint8_t> bgra;
  };
  std::optional<Shape> refuse();
  std::optional<Gathering> open_;
  std::uint64_t refused_ = 0;
};

struct HostCursor {
  float x = 0;  ///< in the picture, 0..1
  float y = 0;
  std::uint8_t flags = 0;
  std::uint32_t shape_id = 0;
  /// The image drawn now; shared with the renderer's upload.
  std::shared_ptr<const CursorImage> image;
  /// The shapes received so far, by shape number, in arrival order.
  std::vector<std::pair<std::uint32_t, std::shared_ptr<const CursorImage>>> shapes;

  /// The start state: nothing received, and a 1 × 1 image whose four bytes
  /// are zero (fully transparent), kept until the host sends a shape.
  static HostCursor started();

  /// Shapes kept at most; the oldest go first.
  static constexpr std::size_t kept_shapes = 16;
  /// Keeps a finished shape under its number (replacing one kept under it);
  /// when it is the shape the host names now, it is drawn from now on.
  void keep_shape(std::uint32_t id, std::shared_ptr<const CursorImage> shape);
  /// The `cursor` track's state; the image follows the shape number once
  /// that shape is here.
  void set_state(std::uint8_t flags, std::uint32_t shape, float x, float y);
  /// Whether the host's cursor is to be drawn: flag bit 0 (visible) set, bit
  /// 2 (outside the picture) clear, and 0 <= x, y < 1.
  [[nodiscard]] bool drawn() const noexcept;
};

/// Whether the host's pointer stands visibly over the picture, from the state
/// the `cursor` track last gave: never while flag bit 2 (hidden) is set or
/// outside 0 <= x, y < 1 (a position that is not a number is outside); with
/// flag bit 0 the host says itself, in bit 1; otherwise it is shown.
[[nodiscard]] bool host_pointer_shown(const loop::Cursor& state) noexcept;

}  // namespace brindlet_player
