/*
 * Turns the host's cursor into an overlay item over the shown picture. The image is premultiplied
 * and stored in the layer only when it changes, while position and size are worked out on each
 * call from the picture's rectangle. A cursor that is not drawn, an image whose bytes do not match
 * its size or an unusable rectangle gives no item and leaves the stored image as it was.
 */
#include "brindlet_player/ui/cursor_item.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace brindlet_player::ui {

namespace {

bool positive(float v) { return std::isfinite(v) && v > 0.0F; }

std::int32_t device(float v) { return static_cast<std::int32_t>(std::lround(v)); }

}  // namespace

std::optional<OverlayItem> HostCursorItem::place(const HostCursor& cursor, const brindlet_marks::PictureRect& rect) {
  const CursorImage* image = cursor.image.get();
  if (!cursor.drawn() || image == nullptr || image->width == 0 || image->height == 0 ||
      image->rgba.size() != std::size_t{image->width} * image->height * 4)
    return std::nullopt;
  if (!positive(rect.w) || !positive(rect.h) || !std::isfinite(rect.x) || !std::isfinite(rect.y)) return std::nullopt;

  // Compares the image handles, not the pixels, so a new picture has to arrive as a new image
  // object.
  if (stored_ != cursor.image) {
    std::vector<std::uint8_t> premultiplied(image->rgba.size());
    for (std::size_t i = 0; i + 3 < image->rgba.size(); i += 4) {
      // Adding 127 before the division rounds to nearest: 200 at alpha 128 gives 25727 / 255, so
      // 100.
      const unsigned a = image->rgba[i + 3];
      for (std::size_t c = 0; c < 3; ++c)
        premultiplied[i + c] = static_cast<std::uint8_t>((image->rgba[i + c] * a + 127) / 255);
      premultiplied[i + 3] = static_cast<std::uint8_t>(a);
    }
    layer_.store(image->width, image->height, premultiplied);
    stored_ = cursor.image;
  }

  // Picture pixels to device pixels, as the picture is shown.
  const float kx = image->picture_width != 0 ? rect.w / static_cast<float>(image->picture_width) : 1.0F;
  const float ky = image->picture_height != 0 ? rect.h / static_cast<float>(image->picture_height) : 1.0F;
  OverlayItem item;
  item.layer = layer_;
  item.placement = OverlayItem::placed;
  // `cursor.x` is a fraction of the picture's width, and the hot spot has to land on it. A picture
  // 1920 wide shown at 960 has `kx` 0.5, so with `rect.x` 100, `cursor.x` 0.5 and `hot_x` 8 the
  // image starts at 100 + 480 − 4 = 576.
  item.x = device(rect.x + cursor.x * rect.w - static_cast<float>(image->hot_x) * kx);
  item.y = device(rect.y + cursor.y * rect.h - static_cast<float>(image->hot_y) * ky);
  // A strongly shrunk cursor keeps at least one pixel each way.
  item.w = static_cast<std::uint32_t>(std::max<std::int32_t>(1, device(static_cast<float>(image->width) * kx)));
  item.h = static_cast<std::uint32_t>(std::max<std::int32_t>(1, device(static_cast<float>(image->height) * ky)));
  return item;
}

}  // namespace brindlet_player::ui
