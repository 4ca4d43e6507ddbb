// The viewers' marks as the Player shows them: the marks view painted by the one
// marks painter (the host's overlay paints with it too) into a layer of the
// window's size, drawn in front of the picture and under the interface.
//
// Used on the main thread, when the interface builds a frame; the caller asks the
// view (`MarksView::animating`) or the marks state whether another frame is needed.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "brindlet_marks/paint.hpp"
#include "brindlet_marks/view.hpp"
#include "brindlet_player/ui/paint.hpp"

namespace brindlet_player::ui {

class MarksLayer {
 public:
  /// Paints `view` at `now` (host-clock µs) for a window of `width` × `height`
  /// device pixels at scale factor s, with the picture at `rect` (device pixels),
  /// and gives the layer's whole-window item. None when the view holds no stroke
  /// and no pointer (nothing is painted or stored then), or when the window has no
  /// pixels or is wider or taller than a layer can be (the marks are left out of
  /// that frame).
  [[nodiscard]] std::optional<OverlayItem> paint(const brindlet_marks::MarksView& view,
                                                 const brindlet_marks::PictureRect& rect, std::uint64_t now,
                                                 std::uint32_t width, std::uint32_t height, float s);

  [[nodiscard]] const OverlayLayer& layer() const noexcept { return slot_.layer; }
  /// The painter's caches (stroke layer, chip bubbles), kept from frame to frame.
  [[nodiscard]] brindlet_marks::MarksPaintCache& cache() noexcept { return cache_; }

 private:
  brindlet_marks::MarksPaintCache cache_;
  Pixmap target_;
  LayerSlot slot_;
  std::uint64_t paints_ = 0;
};

/// Puts the marks item, when there is one, at the front of `items`, so that it is
/// drawn before (under) every interface element.
void put_marks_first(std::vector<OverlayItem>& items, std::optional<OverlayItem> marks);

}  // namespace brindlet_player::ui
