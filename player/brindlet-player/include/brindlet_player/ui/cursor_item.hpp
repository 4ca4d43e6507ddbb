// The host's cursor as the Player draws it: the host never draws its cursor
// into the picture, so the Player places the current shape image where the
// host says its cursor is, over the picture (and the marks) and under the
// interface. Main thread only.
#pragma once

#include <memory>
#include <optional>

#include "brindlet_marks/view.hpp"
#include "brindlet_player/host_cursor.hpp"
#include "brindlet_player/ui/paint.hpp"

namespace brindlet_player::ui {

class HostCursorItem {
 public:
  /// The item of `cursor` over the picture lying at `rect` (device pixels):
  /// its hot spot at (x, y) of the picture, the image scaled as its picture
  /// is shown (its own picture size to `rect`). None while the cursor is not
  /// to be drawn or `rect` has no finite positive size.
  [[nodiscard]] std::optional<OverlayItem> place(const HostCursor& cursor, const brindlet_marks::PictureRect& rect);

  /// The layer holding the last image placed, premultiplied.
  [[nodiscard]] const OverlayLayer& layer() const noexcept { return layer_; }

 private:
  std::shared_ptr<const CursorImage> stored_;
  OverlayLayer layer_;
};

}  // namespace brindlet_player::ui
