#include "brindlet_player/ui/marks_layer.hpp"

#include <utility>

#include "canvas.hpp"

namespace brindlet_player::ui {

std::optional<OverlayItem> MarksLayer::paint(const brindlet_marks::MarksView& view,
                                             const brindlet_marks::PictureRect& rect, std::uint64_t now,
                                             std::uint32_t width, std::uint32_t height, float s) {
  if (view.strokes.empty() && view.pointers.empty()) return std::nullopt;
  if (width == 0 || height == 0 || width > paint_detail::max_side || height > paint_detail::max_side)
    return std::nullopt;
  // The target keeps its buffer while the window keeps its size; the painter only
  // adds, so it starts clear every frame.
  if (target_.width != width || target_.height != height) {
    target_ = Pixmap::blank(width, height);
  } else {
    target_.clear();
  }
  view.paint_into(cache_, target_, rect, now, s);
  slot_.store(target_, ++paints_);

  OverlayItem item;
  item.layer = slot_.layer;
  item.placement = OverlayItem::whole_window;
  item.w = width;
  item.h = height;
  return item;
}

void put_marks_first(std::vector<OverlayItem>& items, std::optional<OverlayItem> marks) {
  if (marks) items.insert(items.begin(), std::move(*marks));
}

}  // namespace brindlet_player::ui
