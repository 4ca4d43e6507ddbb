// One 1920 × 1080 frame of a marks view of N received strokes of 200 points (no
// pressure, all visible at 0.92): N = 50, a busy picture, and N = 250, a full view
// of 50,000 points; each beside its baseline, in one binary:
// - `MarksPainter::paint`: each stroke into the scratch layer over its box, then
//   composited at its fade onto the frame;
// - the baseline: bare Cairo stroking the same polylines (3 px, round caps and joins)
//   straight into the same frame surface at the same opacity.
// Both clear the frame first. items/s: frames per second.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "brindlet_marks/paint.hpp"
#include "brindlet_marks/view.hpp"

namespace {

constexpr std::uint32_t bench_w = 1920;
constexpr std::uint32_t bench_h = 1080;
constexpr std::uint64_t bench_now = 100'000'000;

brindlet_marks::MarksView bench_view(std::int64_t strokes) {
  brindlet_marks::MarksView view;
  for (std::uint32_t s = 0; s < static_cast<std::uint32_t>(strokes); ++s) {
    brindlet_marks::Stroke piece{.start = 1'000'000, .id = s + 1, .keep_ms = 0, .first = true, .last = true,
                                 .slot = static_cast<std::uint8_t>(1 + s % 5)};
    const double cx = 0.1 + 0.8 * std::fmod(s * 0.137, 1.0);
    const double cy = 0.1 + 0.8 * std::fmod(s * 0.291, 1.0);
    for (int i = 0; i < 200; ++i) {
      const double a = i * 0.05;
      const double r = 0.01 + i * 0.0004;
      piece.points.push_back(brindlet_marks::StrokePoint{
          .x = static_cast<std::uint16_t>(std::lround((cx + r * std::cos(a)) * 65535)),
          .y = static_cast<std::uint16_t>(std::lround((cy + r * std::sin(a)) * 65535)),
          .pressure = 0,
          .dt = 1});
    }
    view.add(piece, false);
  }
  for (std::uint8_t slot = 1; slot <= 5; ++slot)
    view.chips[slot] = brindlet_marks::Chip{.label = "P", .slot = slot, .colour = static_cast<std::uint8_t>(slot - 1)};
  return view;
}

void BM_MarksPaintFrame(benchmark::State& state) {
  const auto view = bench_view(state.range(0));
  auto out = brindlet_marks::Pixmap::blank(bench_w, bench_h);
  brindlet_marks::MarksPainter painter;
  const brindlet_marks::PictureRect rect{0, 0, bench_w, bench_h};
  for (auto _ : state) {
    out.clear();
    painter.paint(view, out, rect, bench_now, 1.0F);
    benchmark::DoNotOptimize(out.pixels.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareCairoStrokes(benchmark::State& state) {
  const auto view = bench_view(state.range(0));
  auto out = brindlet_marks::Pixmap::blank(bench_w, bench_h);
  for (auto _ : state) {
    out.clear();
    cairo_surface_t* surface = cairo_image_surface_create_for_data(out.pixels.data(), CAIRO_FORMAT_ARGB32, bench_w,
                                                                  bench_h, bench_w * 4);
    cairo_t* cr = cairo_create(surface);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_width(cr, 3.0);
    for (const auto& stroke : view.strokes) {
      const std::uint32_t c = view.slot_colour(stroke.slot);
      cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0, 0.92);
      cairo_move_to(cr, stroke.points[0].x * bench_w, stroke.points[0].y * bench_h);
      for (const auto& p : stroke.points) cairo_line_to(cr, p.x * bench_w, p.y * bench_h);
      cairo_stroke(cr);
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    benchmark::DoNotOptimize(out.pixels.data());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_MarksPaintFrame)->Arg(50)->Arg(250)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCairoStrokes)->Arg(50)->Arg(250)->Unit(benchmark::kMillisecond);
