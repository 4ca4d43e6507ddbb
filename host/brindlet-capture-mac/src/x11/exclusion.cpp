/*
 * Finds where given windows lie on the root window and zeroes the parts of a grabbed picture they
 * cover. The lookup sends the requests for the whole list before it reads a reply, so a long list
 * does not cost a round trip per window. Its rectangles go to black_rects with the root area the
 * pixels show; black_all serves when no rectangles could be had.
 */
#include "x11/exclusion.hpp"

#include <algorithm>
#include <cstring>

namespace brindlet_capture_mac::x11 {

RectLookup rect_lookup(Connection& conn) {
  return [&conn](const std::vector<std::uint32_t>& windows) -> std::optional<std::vector<Rect>> {
    struct Pending {
      xcb_get_geometry_cookie_t geometry;
      xcb_translate_coordinates_cookie_t origin;
    };
    std::vector<Pending> pending;
    pending.reserve(windows.size());
    for (auto w : windows)
      pending.push_back({xcb_get_geometry(conn.c, w), xcb_translate_coordinates(conn.c, w, conn.root, 0, 0)});
    std::vector<Rect> out;
    bool failed = false;
    // Every reply is collected, even after a failure, so none is left queued.
    for (auto& p : pending) {
      xcb_generic_error_t* gerr = nullptr;
      xcb_generic_error_t* terr = nullptr;
      Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn.c, p.geometry, &gerr));
      Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(conn.c, p.origin, &terr));
      auto gone = [](xcb_generic_error_t* e) {
        return e && (e->error_code == XCB_WINDOW || e->error_code == XCB_DRAWABLE);
      };
      if (g && t) {
        // The border belongs to the window on screen too.
        std::int32_t b = g->border_width;
        // The translated origin is the corner inside the border, so the rectangle grows outwards:
        // a 100 × 50 window at (10, 20) with border 2 gives {8, 18, 104, 54}.
        out.push_back({t->dst_x - b, t->dst_y - b, g->width + 2 * b, g->height + 2 * b});
      } else if (!((g || gone(gerr)) && (t || gone(terr)))) {
        // A window that vanishes between its two requests may answer one and fail the other; that
        // counts as gone, not as a failed lookup.
        failed = true;
      }
      std::free(gerr);
      std::free(terr);
    }
    if (failed) return std::nullopt;
    return out;
  };
}

void black_rects(std::uint8_t* pixels, std::int32_t stride, Rect area, const std::vector<Rect>& rects) {
  for (auto& h : rects) {
    std::int64_t x0 = std::max<std::int64_t>(h.x, area.x), y0 = std::max<std::int64_t>(h.y, area.y);
    // Added in 64 bits, since position plus size may not fit in 32.
    std::int64_t x1 = std::min<std::int64_t>(std::int64_t(h.x) + h.width, std::int64_t(area.x) + area.width);
    std::int64_t y1 = std::min<std::int64_t>(std::int64_t(h.y) + h.height, std::int64_t(area.y) + area.height);
    if (x0 >= x1 || y0 >= y1) continue;
    for (auto y = y0; y < y1; ++y)
      std::memset(pixels + std::size_t(y - area.y) * stride + std::size_t(x0 - area.x) * 4, 0,
                  std::size_t(x1 - x0) * 4);
  }
}

void black_all(std::uint8_t* pixels, std::int32_t stride, std::int32_t width, std::int32_t height) {
  for (std::int32_t y = 0; y < height; ++y) std::memset(pixels + std::size_t(y) * stride, 0, std::size_t(width) * 4);
}

}  // namespace brindlet_capture_mac::x11
