/*
 * Draws a view's strokes and pointer chips into a pixmap with cairo. A stroke is first drawn
 * opaque on a scratch layer as large as the output, then the part of that layer it covers is laid
 * over the output with the stroke's alpha, so a line that crosses itself does not get darker
 * there. The chips come after the strokes and so lie on top. The scratch layer lives on between
 * calls and is reused while the output keeps its size.
 */
#include "brindlet_marks/paint.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cairo_target.hpp"

namespace brindlet_marks {

using paint_detail::CairoTarget;
using paint_detail::drawable;
using paint_detail::set_rgb;

namespace {

constexpr std::uint32_t ring_colour = 0x09050F;

struct OutPoint {
  double x;
  double y;
  double width;
};

}  // namespace

// The product is taken in size_t, because width * height * 4 can pass 32 bits. Zero bytes mean
// fully transparent pixels.
Pixmap Pixmap::blank(std::uint32_t width, std::uint32_t height) {
  return Pixmap{.width = width, .height = height,
                .pixels = std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0)};
}

void Pixmap::clear() noexcept { std::fill(pixels.begin(), pixels.end(), std::uint8_t{0}); }

// Nothing is checked here: x must be below width and y below height. The copy through memcpy
// avoids reading a byte buffer through a 32-bit pointer.
std::uint32_t Pixmap::at(std::uint32_t x, std::uint32_t y) const noexcept {
  std::uint32_t v = 0;
  std::memcpy(&v, pixels.data() + (std::size_t{y} * width + x) * 4, 4);
  return v;
}

// Each pixel is a native 32-bit word with alpha in the top byte, then red, green and blue, so
// 0xFF09050F comes out as 09 05 0F FF. Colours are not divided by alpha.
std::vector<std::uint8_t> Pixmap::rgba() const {
  std::vector<std::uint8_t> out(pixels.size());
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    std::uint32_t v = 0;
    std::memcpy(&v, pixels.data() + i, 4);
    out[i] = static_cast<std::uint8_t>(v >> 16);
    out[i + 1] = static_cast<std::uint8_t>(v >> 8);
    out[i + 2] = static_cast<std::uint8_t>(v);
    out[i + 3] = static_cast<std::uint8_t>(v >> 24);
  }
  return out;
}

namespace marks_paint {

// The mean is rounded to a quarter pixel so that nearly equal segments get the same width and
// paint can join them: 3.0 and 3.3 give 3.15, which becomes 3.25.
float segment_width(float a, float b) noexcept { return std::round((a + b) / 2.0F * 4.0F) / 4.0F; }

void dot(Pixmap& out, std::uint32_t colour, float cx, float cy, float radius) {
  if (!drawable(cx) || !drawable(cy) || !drawable(radius)) return;
  CairoTarget target(out);
  cairo_t* cr = target.get();
  if (cr == nullptr) return;
  set_rgb(cr, colour);
  cairo_arc(cr, cx, cy, std::max(radius, 0.5F), 0.0, 2.0 * M_PI);
  cairo_fill(cr);
}

}  // namespace marks_paint

// Owns the layer and its context. After a failed fit both pointers are null, so the next call
// tries again. The points vector is kept here to reuse its memory from stroke to stroke.
struct MarksPainter::Scratch {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  int width = 0;
  int height = 0;
  std::vector<OutPoint> points{};

  ~Scratch() { drop(); }
  // Nulls the pointers after freeing, so fit and the destructor can both call it whatever the
  // state.
  void drop() noexcept {
    if (cr != nullptr) cairo_destroy(cr);
    if (surface != nullptr) cairo_surface_destroy(surface);
    cr = nullptr;
    surface = nullptr;
    width = height = 0;
  }
  // A layer of the output's size; made again only when that size changes.
  bool fit(int w, int h) {
    if (surface != nullptr && w == width && h == height) return true;
    drop();
    surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    // On failure cairo returns an error surface and not null, and that too has to be destroyed.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      surface = nullptr;
      return false;
    }
    cr = cairo_create(surface);
    width = w;
    height = h;
    // These settings stay with the context, so they are made once; operator, colour and line width
    // are set again for each stroke.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_miter_limit(cr, 4.0);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    return true;
  }
};

void MarksView::paint_into(MarksPainter& cache, Pixmap& target, const PictureRect& rect, std::uint64_t t,
                           float scale) const {
  cache.paint(*this, target, rect, t, scale);
}

MarksPainter::MarksPainter() : scratch_(std::make_unique<Scratch>()) {}
MarksPainter::~MarksPainter() = default;

void MarksPainter::paint(const MarksView& view, Pixmap& out, PictureRect rect, std::uint64_t now, float scale) {
  {
    // This target ends with the block, before dot opens its own on the same pixmap.
    CairoTarget target(out);
    cairo_t* cr = target.get();
    if (cr == nullptr) return;
    const int ow = static_cast<int>(out.width);
    const int oh = static_cast<int>(out.height);
    if (!scratch_->fit(ow, oh)) return;
    cairo_t* layer = scratch_->cr;
    const double X = rect.x;
    const double Y = rect.y;
    const double W = rect.w;
    const double H = rect.h;
    // The widest line is 5 * H / 1080, so half of it always fits: at H = 1080 the margin is 7 and
    // the line reaches 2.5 past its points.
    const double margin = 2.0 + 5.0 * H / 1080.0;

    for (const ViewStroke& stroke : view.strokes) {
      if (view.own_only && !stroke.local) continue;
      const float alpha = marks_view::stroke_alpha(stroke, now);
      if (alpha <= 0.0F) continue;

      auto& pts = scratch_->points;
      pts.clear();
      double x0 = 0;
      double y0 = 0;
      double x1 = 0;
      double y1 = 0;
      bool fine = true;
      for (const ViewPoint& p : stroke.points) {
        // Received points wait for their time, so the stroke grows as it was drawn; local points
        // show at once.
        if (!stroke.local && p.time > now) continue;
        // At H = 1080 pressure 0, 0.5 and 1 give widths 2, 3.5 and 5, and a point without pressure
        // gets 3.
        const double w = H * (p.has_pressure ? 2.0 + 3.0 * std::clamp(static_cast<double>(p.pressure), 0.0, 1.0)
                                             : 3.0) / 1080.0;
        const OutPoint o{X + p.x * W, Y + p.y * H, w};
        if (!drawable(o.x) || !drawable(o.y) || !drawable(o.width)) {
          // One coordinate or width that cannot be drawn drops the whole stroke for this frame.
          fine = false;
          break;
        }
        if (pts.empty()) {
          x0 = x1 = o.x;
          y0 = y1 = o.y;
        }
        x0 = std::min(x0, o.x);
        x1 = std::max(x1, o.x);
        y0 = std::min(y0, o.y);
        y1 = std::max(y1, o.y);
        pts.push_back(o);
      }
      if (!fine || pts.empty() || !drawable(margin)) continue;

      // The stroke's box, grown for its width and cut to the output, in whole pixels.
      const double bx0 = std::max(std::floor(x0 - margin), 0.0);
      const double by0 = std::max(std::floor(y0 - margin), 0.0);
      const double bx1 = std::min(std::ceil(x1 + margin), static_cast<double>(ow));
      const double by1 = std::min(std::ceil(y1 + margin), static_cast<double>(oh));
      if (bx1 <= bx0 || by1 <= by0) continue;

      // Only the box is cleared. Older strokes may remain elsewhere on the layer, and the clip
      // below keeps them out.
      cairo_set_operator(layer, CAIRO_OPERATOR_CLEAR);
      cairo_rectangle(layer, bx0, by0, bx1 - bx0, by1 - by0);
      cairo_fill(layer);
      cairo_set_operator(layer, CAIRO_OPERATOR_OVER);
      set_rgb(layer, view.person_colour(stroke.slot, stroke.local));
      // A single point has no segment to stroke, so it becomes a disc as wide as the line.
      if (pts.size() == 1) {
        cairo_arc(layer, pts[0].x, pts[0].y, pts[0].width / 2.0, 0.0, 2.0 * M_PI);
        cairo_fill(layer);
      } else {
        // Runs of segments of one width become one polyline, so joins stay round.
        std::size_t run = 0;
        while (run + 1 < pts.size()) {
          const float width = marks_paint::segment_width(static_cast<float>(pts[run].width),
                                                         static_cast<float>(pts[run + 1].width));
          std::size_t end = run + 1;
          while (end + 1 < pts.size() &&
                 marks_paint::segment_width(static_cast<float>(pts[end].width),
                                            static_cast<float>(pts[end + 1].width)) == width)
            ++end;
          cairo_move_to(layer, pts[run].x, pts[run].y);
          for (std::size_t i = run + 1; i <= end; ++i) cairo_line_to(layer, pts[i].x, pts[i].y);
          cairo_set_line_width(layer, std::max(width, 0.5F));
          cairo_stroke(layer);
          // The next run starts at the point where this one ended, so the two meet under round
          // caps without a gap.
          run = end;
        }
      }
      cairo_surface_flush(scratch_->surface);

      // Without the restore, this clip would narrow every later stroke's clip.
      cairo_save(cr);
      cairo_set_source_surface(cr, scratch_->surface, 0, 0);
      cairo_rectangle(cr, bx0, by0, bx1 - bx0, by1 - by0);
      cairo_clip(cr);
      cairo_paint_with_alpha(cr, std::clamp(static_cast<double>(alpha), 0.0, 1.0));
      cairo_restore(cr);
    }
  }
  for (const PersonChip& chip : view.chips_at(now)) {
    const float px = rect.x + chip.x * rect.w;
    const float py = rect.y + chip.y * rect.h;
    // The ring lies under the dot and shows 1.5 * scale around it: at scale 2 the radii are 13 and
    // 10.
    marks_paint::dot(out, ring_colour, px, py, 6.5F * scale);
    marks_paint::dot(out, chip.colour, px, py, 5.0F * scale);
    if (!chip.label.empty()) chips_.draw(out, chip.label, chip.colour, px + 13.0F * scale, py, scale);
  }
}

}  // namespace brindlet_marks
