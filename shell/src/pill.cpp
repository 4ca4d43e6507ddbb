// The pill's rules apart from the toolkit: the show rule, `sync` with its start
// hold and delayed hide, and the snapping and layout geometry.
#include "brindlet_shell/pill.hpp"

#include <algorithm>

#include "brindlet_shell/main.hpp"

namespace brindlet_shell::pill {

namespace {

using I = std::int64_t;

// Results outside the 32-bit range stop at its ends and do not wrap.
std::int32_t to_i32(I v) {
  return static_cast<std::int32_t>(std::clamp<I>(v, INT32_MIN, INT32_MAX));
}

// The right and bottom edges lie outside, so a point where two areas meet side by side belongs to
// just one of them.
bool contains(const Rect& a, I x, I y) {
  return x >= a.x && y >= a.y && x < I(a.x) + I(a.w) && y < I(a.y) + I(a.h);
}

}  // namespace

std::string_view edge_word(PillEdge edge) {
  switch (edge) {
    case PillEdge::top: return "top";
    case PillEdge::bottom: return "bottom";
    case PillEdge::left: return "left";
    case PillEdge::right: return "right";
  }
  return "top";
}

std::optional<CaptureMode> capture_mode_from(std::string_view word) {
  if (word == "shown") return CaptureMode::shown;
  if (word == "blank") return CaptureMode::blank;
  if (word == "excluded") return CaptureMode::excluded;
  return std::nullopt;
}

// Chooses the area holding the rectangle's centre, or else the one whose centre is nearest by
// horizontal plus vertical distance. It then finds that area's edge nearest to the centre and
// places the rectangle kMargin inside it, moving it along the edge only as far as needed to fit.
// The size is kept.
Snapped snap_rect(const Rect& r, std::span<const Rect> areas) {
  // Halves truncate towards zero; the sizes are unsigned, so they never go below.
  const I cx = I(r.x) + I(r.w) / 2, cy = I(r.y) + I(r.h) / 2;
  // With no areas the rectangle serves as its own area, at least one unit each way.
  Rect area{r.x, r.y, std::max<std::uint32_t>(r.w, 1), std::max<std::uint32_t>(r.h, 1)};
  if (!areas.empty()) {
    const auto held = std::ranges::find_if(areas, [&](const Rect& a) { return contains(a, cx, cy); });
    if (held != areas.end()) {
      area = *held;
    } else {
      I best = INT64_MAX;
      for (const Rect& a : areas) {
        const I ax = I(a.x) + I(a.w) / 2, ay = I(a.y) + I(a.h) / 2;
        const I d = (ax > cx ? ax - cx : cx - ax) + (ay > cy ? ay - cy : cy - ay);
        // The strict comparison keeps the earlier area when two are equally near.
        if (d < best) {
          best = d;
          area = a;
        }
      }
    }
  }
  const I ax = area.x, ay = area.y;
  const I right = ax + I(area.w), bottom = ay + I(area.h);
  // An empty area still has one point to clamp into.
  const I mx = std::clamp(cx, ax, std::max(ax, right - 1));
  const I my = std::clamp(cy, ay, std::max(ay, bottom - 1));
  const I d_top = my - ay, d_bottom = bottom - my, d_left = mx - ax, d_right = right - mx;
  const I vertical = std::min(d_top, d_bottom);
  PillEdge edge = PillEdge::top;
  // Ties go to the top, then the bottom, then the left: a side must be strictly nearer than both
  // top and bottom, and the right also strictly nearer than the left. With all four distances at
  // 50, the edge stays top.
  if (d_right < vertical && d_right < d_left) {
    edge = PillEdge::right;
  } else if (d_left < vertical) {
    edge = PillEdge::left;
  } else if (d_bottom < d_top) {
    edge = PillEdge::bottom;
  }
  const I w = r.w, h = r.h;
  // std::clamp needs its upper bound not to be below the lower one. The max ensures that, and a
  // rectangle too wide for the area starts at the left margin.
  const auto along_x = [&] { return std::clamp<I>(r.x, ax + kMargin, std::max(right - w - kMargin, ax + kMargin)); };
  const auto along_y = [&] { return std::clamp<I>(r.y, ay + kMargin, std::max(bottom - h - kMargin, ay + kMargin)); };
  I x = 0, y = 0;
  switch (edge) {
    case PillEdge::left: x = ax + kMargin, y = along_y(); break;
    case PillEdge::right: x = right - w - kMargin, y = along_y(); break;
    case PillEdge::top: x = along_x(), y = ay + kMargin; break;
    case PillEdge::bottom: x = along_x(), y = bottom - h - kMargin; break;
  }
  return {Rect{to_i32(x), to_i32(y), r.w, r.h}, edge};
}

// Resizes while the snapped edge stays put and the centre along it is kept. For a frame at x 100
// with width 200 going to width 100, top gives 100 + 50 = 150, and right gives 100 + 200 - 100 =
// 200, so the right side stays at 300.
Rect layout_rect(const Rect& frame, PillEdge edge, std::uint32_t width, std::uint32_t height) {
  const I x = frame.x, y = frame.y, w = frame.w, h = frame.h, nw = width, nh = height;
  I nx = x, ny = y;
  switch (edge) {
    case PillEdge::top: nx = x + (w - nw) / 2; break;
    case PillEdge::bottom: nx = x + (w - nw) / 2, ny = y + h - nh; break;
    case PillEdge::left: ny = y + (h - nh) / 2; break;
    case PillEdge::right: nx = x + w - nw, ny = y + (h - nh) / 2; break;
  }
  return {to_i32(nx), to_i32(ny), width, height};
}

// Offscreen overrides a remembered position, which in turn is used without being compared with the
// areas. Only the first area is considered for the default place.
std::pair<std::int32_t, std::int32_t> start_position(bool offscreen, const std::optional<Rect>& remembered,
                                                     std::span<const Rect> areas) {
  if (offscreen) return {kOffscreen, kOffscreen};
  if (remembered) return {remembered->x, remembered->y};
  if (areas.empty()) return {560, 8};
  const Rect& a = areas.front();
  // The casts make the subtraction signed, so an area narrower than the pill gives a negative
  // offset and not a huge one.
  return {to_i32(I(a.x) + (I(a.w) - I(kWidth)) / 2), to_i32(I(a.y) + kMargin)};
}

// Besides a link and a sign mode, a scope other than "off" is needed, and a missing scope counts
// as "off". "everyone" is then enough; other scopes need the sign mode "always" or at least one
// person.
bool should_show(const std::optional<app::TrayState>& state) {
  if (!state || !state->linked || !state->sign_mode) return false;
  const std::string scope = state->scope.value_or("off");
  if (scope == "off") return false;
  return scope == "everyone" || *state->sign_mode == "always" || !state->people.empty();
}

// The hide takes at least two calls: the first that finds the pill unwanted sets a deadline, and a
// later one at or past it closes the pill. Nothing here wakes up by itself, so sync has to be
// called again. A call that wants the pill shown clears the deadline, so a brief change does not
// close it.
void sync(app::ShellApp& app, app::Instant now, const Maker& make) {
  if (should_show(app.tray_state)) {
    app.pill_timer.reset();
    // While pill_wait is set no pill is made, though the hide deadline above is cleared all the
    // same.
    if (app.pill || app.pill_wait) return;
    // A pill that cannot be made is logged by the maker; the next sync tries again.
    app.pill = make(app);
    return;
  }
  if (!app.pill) {
    app.pill_timer.reset();
    return;
  }
  if (!app.pill_timer) {
    app.pill_timer = now + kHideAfter;
    return;
  }
  if (now < *app.pill_timer) return;
  app.pill_timer.reset();
  app.pill.reset();
  main::log({{"event", "pill_closed"}, {"ms", main::ms_since_start(now)}});
}

void sync(app::ShellApp& app) { sync(app, app::Clock::now(), make_panel); }

}  // namespace brindlet_shell::pill
