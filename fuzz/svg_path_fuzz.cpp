// SVG path data as the interface's icons read it, over any text: the reader either
// fails the whole path or gives finite points only, and a path that reads is
// rasterised as an icon shape, stroked with the caller's width and its own.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brindlet_player/ui/icons.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ui = brindlet_player::ui;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto path = ui::parse_svg_path(text);
  if (!path) return 0;
  for (const ui::Path::Step& step : path->steps)
    for (const float v : step.p)
      if (!std::isfinite(v)) std::abort();
  const ui::IconDesign design{24, {ui::IconShape{.kind = ui::IconShape::Kind::Path, .data = text},
                                   ui::IconShape{.kind = ui::IconShape::Kind::PathOwnWidth, .data = text, .width = 2.8F}}};
  const ui::Pixmap p = ui::rasterise_icon(design, ui::Rgba::hex(0xF4EEE6), 24, 1.6F);
  if (p.width != 26 || p.pixels.size() != 26u * 26u * 4u) std::abort();
  return 0;
}
