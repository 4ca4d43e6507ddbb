// The pointer's events: relative and absolute motion, buttons with the
// deferred left release, the wheel, touch contacts and the pen. Positions
// arrive as fractions of the shared picture and are placed on the desktop
// with the client's copy of the geometry record; a guest's input while
// confined is kept inside the confinement rectangle, which is held relative
// to the desktop's origin (`env` x and y).
#include <algorithm>
#include <cmath>
#include <numbers>

#include "brindlet_input/log.hpp"
#include "dispatch_parts.hpp"

namespace brindlet_input::detail {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds deferred_release_delay{10};
constexpr seconds own_window_message_gap{3};

// A value from the wire as a fraction: clamped to 0..1, anything that is not a
// number taken as 0, so that no position outside the picture is ever made.
double unit(float v) { return v >= 0.0f ? (v <= 1.0f ? double{v} : 1.0) : 0.0; }

bool placeable(const GeometryRecord& g) {
  return g.picture_width != 0 && g.picture_height != 0 && g.env_width != 0 && g.env_height != 0;
}

Rect desktop_rect(const GeometryRecord& g) { return Rect{g.env_x, g.env_y, g.env_width, g.env_height}; }

std::optional<RegionPair> region_pair(const GeometryRecord& g) {
  if (!placeable(g)) return std::nullopt;
  const Rect desktop = desktop_rect(g);
  const Rect view = (g.view_width < 1 || g.view_height < 1) ? desktop : Rect{g.view_x, g.view_y, g.view_width, g.view_height};
  return RegionPair{desktop, view};
}

// The picture's size on the desktop: the picture scaled by `scale_x` on both
// axes.
double scaled(const GeometryRecord& g, std::uint32_t picture) {
  const double s = g.scale_x;
  return std::isfinite(s) ? s * picture : 0.0;
}

// Picture pixels to a desktop point inside the view: the picture scaled by
// `scale_x` on both axes, the result kept on the view's last point at most.
DesktopPoint to_desktop(const GeometryRecord& g, double px, double py) {
  const double s = std::isfinite(g.scale_x) ? double{g.scale_x} : 0.0;
  const double w = scaled(g, g.picture_width), h = scaled(g, g.picture_height);
  double x = g.view_x + std::clamp(px, 0.0, double(g.picture_width)) * s;
  double y = g.view_y + std::clamp(py, 0.0, double(g.picture_height)) * s;
  // The view's own size bounds the point too: a picture of another shape, or
  // a factor rounded up in float, must not carry it past the view's edge.
  x = std::clamp(x, double(g.view_x), g.view_x + std::max(std::min(w, double(g.view_width)) - 1, 0.0));
  y = std::clamp(y, double(g.view_y), g.view_y + std::max(std::min(h, double(g.view_height)) - 1, 0.0));
  return {x, y};
}

// Picture pixels to a whole point relative to the desktop's origin, for a
// guest while confined; none unless it lies inside `rect`.
std::optional<std::pair<std::int64_t, std::int64_t>> confine_map(const GeometryRecord& g, const Rect& rect, double px,
                                                                 double py) {
  if (!placeable(g)) return std::nullopt;
  const double s = std::isfinite(g.scale_x) ? double{g.scale_x} : 0.0;
  const double w = std::round(scaled(g, g.picture_width)), h = std::round(scaled(g, g.picture_height));
  if (!(w > 0) || !(h > 0) || w > 1e9 || h > 1e9) return std::nullopt;
  const auto ix = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(std::clamp(px * s, 0.0, w))), 0,
                                           static_cast<std::int64_t>(w) - 1);
  const auto iy = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(std::clamp(py * s, 0.0, h))), 0,
                                           static_cast<std::int64_t>(h) - 1);
  const std::int64_t x = ix + (std::int64_t{g.view_x} - g.env_x), y = iy + (std::int64_t{g.view_y} - g.env_y);
  if (!rect.contains(x, y)) return std::nullopt;
  return std::pair{x, y};
}

// A point relative to the desktop's origin as `mouse_absolute` takes it.
float absolute(std::int32_t origin, std::int64_t v) {
  return static_cast<float>(origin + (static_cast<double>(v) + 0.375) * 65536.0 / 65535.0);
}

void own_window_message(Client& c, Instant now) {
  if (!c.own_window_message_at || now - *c.own_window_message_at >= own_window_message_gap) {
    log::to(core_target)->debug("a guest's press on brindlet's own window was dropped");
    c.own_window_message_at = now;
  }
}

// The pointer relative to the desktop's origin.
std::optional<DesktopPoint> relative_pointer(InputCore& core, const GeometryRecord& g) {
  const auto p = core.probe->pointer_location();
  if (!p) return std::nullopt;
  return DesktopPoint{p->x - g.env_x, p->y - g.env_y};
}

// For a guest: false when the pointer lies on one of the host's own windows
// (writing the own-window message). While confined, also false unless the
// core has a geometry, the confinement rectangle holds, and the pointer lies
// inside it (and on the shared window, when one is shared).
bool guest_pointer_allowed(InputCore& core, Client& c, Instant now) {
  const auto at = core.probe->pointer_location();
  if (at && core.probe->point_on_own_window(at->x, at->y)) {
    own_window_message(c, now);
    return false;
  }
  if (!core.confined) return true;
  if (!core.geometry || !at) return false;
  const auto rect = core.confine_rect(c);
  if (!rect) return false;
  if (!rect->contains(static_cast<std::int64_t>(std::floor(at->x - core.geometry->env_x)),
                      static_cast<std::int64_t>(std::floor(at->y - core.geometry->env_y)))) {
    return false;
  }
  return core.shared_window == 0 || core.probe->point_on_window(core.shared_window, at->x, at->y);
}

void dispatch_move(InputCore& core, Client& c, const event::MouseMove& m, Instant now) {
  if (core.owner_gate_blocks(c, now)) return;
  c.deferred_release.state = DeferredRelease::State::None;
  if (c.has(rights::priority) || !core.confined) {
    InputCore::warn(core.injector->mouse_move(region_pair(c.geometry), m.dx, m.dy), "mouse move");
    return;
  }
  const GeometryRecord& g = c.geometry;
  if (!core.geometry || !placeable(g)) return;
  auto rect = core.confine_rect(c);
  if (!rect) return;
  const auto at = relative_pointer(core, *core.geometry);
  if (!at) return;
  const std::int64_t px = static_cast<std::int64_t>(std::floor(at->x)), py = static_cast<std::int64_t>(std::floor(at->y));
  if (!rect->contains(px, py)) return;
  // The probe's pointer area narrows the rectangle where both hold the
  // pointer; an area that does not is passed over.
  if (const auto area = core.probe->pointer_area()) {
    const std::int64_t ax = std::int64_t{area->x} - core.geometry->env_x, ay = std::int64_t{area->y} - core.geometry->env_y;
    const std::int64_t x0 = std::max<std::int64_t>(rect->x, ax), y0 = std::max<std::int64_t>(rect->y, ay);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{rect->x} + rect->width, ax + area->width);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{rect->y} + rect->height, ay + area->height);
    const Rect narrow{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::int32_t>(x1 - x0),
                      static_cast<std::int32_t>(y1 - y0)};
    if (x1 > x0 && y1 > y0 && narrow.contains(px, py)) rect = narrow;
  }
  const auto nx = std::clamp<std::int64_t>(px + m.dx, rect->x, std::int64_t{rect->x} + std::max(rect->width, 1) - 1);
  const auto ny = std::clamp<std::int64_t>(py + m.dy, rect->y, std::int64_t{rect->y} + std::max(rect->height, 1) - 1);
  if (nx == px && ny == py) return;
  const Rect desktop = desktop_rect(g);
  InputCore::warn(core.injector->mouse_absolute(RegionPair{desktop, desktop}, absolute(g.env_x, nx), absolute(g.env_y, ny)),
                  "cursor");
}

void dispatch_absolute(InputCore& core, Client& c, const event::MouseAbsolute& m, Instant now) {
  const GeometryRecord& g = c.geometry;
  // A view without size has no point to stand for the picture's.
  if (!placeable(g) || g.view_width < 1 || g.view_height < 1) return;
  const double px = unit(m.x) * g.picture_width, py = unit(m.y) * g.picture_height;
  if (core.owner_gate_blocks(c, now)) return;
  if (c.deferred_release.state == DeferredRelease::State::None) c.deferred_release.state = DeferredRelease::State::Done;
  if (!c.has(rights::priority) && core.confined) {
    const auto rect = core.confine_rect(c);
    if (!rect) return;
    const auto p = confine_map(g, *rect, px, py);
    if (!p) return;
    const Rect desktop = desktop_rect(g);
    InputCore::warn(core.injector->mouse_absolute(RegionPair{desktop, desktop}, absolute(g.env_x, p->first),
                                                  absolute(g.env_y, p->second)),
                    "cursor");
    return;
  }
  const DesktopPoint p = to_desktop(g, px, py);
  InputCore::warn(core.injector->mouse_absolute(*region_pair(g), static_cast<float>(p.x), static_cast<float>(p.y)),
                  "mouse absolute");
}

bool dispatch_button(InputCore& core, Client& c, const event::MouseButton& m, Instant now) {
  const auto b = static_cast<std::uint8_t>(m.button);
  if (b >= core.buttons_down.size()) return false;
  const std::uint8_t bit = Client::button_bit(b);
  if (!m.down) {
    if ((c.buttons & bit) == 0 || !core.buttons_down[b]) return false;
    c.buttons &= static_cast<std::uint8_t>(~bit);
    core.buttons_down[b] = false;
    if (m.button == PointerButton::Left && c.deferred_release.state == DeferredRelease::State::Done) {
      // After an absolute move the release waits a little, so that the
      // application sees the click at the place the pointer was moved to.
      InputTimer t;
      t.kind = InputTimer::DeferredRelease;
      t.client = c.id;
      t.due = now + deferred_release_delay;
      c.deferred_release = DeferredRelease{DeferredRelease::State::Pending, core.add_timer(t)};
      return true;
    }
    InputCore::warn(core.injector->mouse_button(m.button, false), "button");
    return false;
  }
  if (!c.has(rights::priority)) {
    if (core.owner_gate_blocks(c, now)) return false;
    if (!guest_pointer_allowed(core, c, now)) return false;
  }
  if (core.buttons_down[b]) return false;
  core.buttons_down[b] = true;
  c.buttons |= bit;
  if (m.button == PointerButton::Right && c.deferred_release.state == DeferredRelease::State::Pending) {
    // A left release is still waiting: the right click is made whole at once
    // so that it cannot land between the left press and its release.
    InputCore::warn(core.injector->mouse_button(m.button, true), "button");
    InputCore::warn(core.injector->mouse_button(m.button, false), "button");
    core.buttons_down[b] = false;
    c.buttons &= static_cast<std::uint8_t>(~bit);
    return false;
  }
  InputCore::warn(core.injector->mouse_button(m.button, true), "button");
  return false;
}

void dispatch_wheel(InputCore& core, Client& c, std::int16_t amount, bool vertical, Instant now) {
  if (core.owner_gate_blocks(c, now)) return;
  if (!c.has(rights::priority) && !guest_pointer_allowed(core, c, now)) return;
  std::int32_t post = amount;
  if (!core.config.scroll_pass_through) {
    std::int32_t& total = vertical ? c.scroll_total : c.hscroll_total;
    total += amount;
    if (total > -120 && total < 120) return;
    post = total / 120 * 120;  // truncated towards zero, the remainder keeps the total's sign
    total -= post;
  }
  InputCore::warn(vertical ? core.injector->scroll(post) : core.injector->hscroll(post), "scroll");
}

// Where a touch or pen event lands: the viewport and the fraction of it.
struct Landing {
  KeptViewport place;
  bool kept = false;  // handled as kept: the owner gate held it back, or its place could not be resolved
};

std::optional<Landing> land(InputCore& core, Client& c, float fx, float fy, std::uint8_t action,
                            std::optional<KeptViewport>& kept, Instant now) {
  const double x = unit(fx), y = unit(fy);
  const bool ending = (action == stage::up || action == stage::cancel) && c.pointer_used;
  const bool gated = core.owner_gate_blocks(c, now);
  if (gated && !ending) return std::nullopt;
  const bool guest = !c.has(rights::priority);
  const GeometryRecord& g = c.geometry;
  KeptViewport place;
  if (!guest || !core.confined) {
    if (!placeable(g)) return std::nullopt;
    const DesktopPoint p = to_desktop(g, x * g.picture_width, y * g.picture_height);
    if (guest && !ending && core.probe->point_on_own_window(p.x, p.y)) {
      if (action == stage::down) own_window_message(c, now);
      return std::nullopt;
    }
    const double w = std::trunc(scaled(g, g.picture_width)), h = std::trunc(scaled(g, g.picture_height));
    if (!(w >= 1) || !(h >= 1) || w > INT32_MAX || h > INT32_MAX) return std::nullopt;
    place.viewport = Viewport{g.view_x, g.view_y, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
    place.x = static_cast<float>((p.x - g.view_x) / w);
    place.y = static_cast<float>((p.y - g.view_y) / h);
  } else {
    std::optional<std::pair<std::int64_t, std::int64_t>> at;
    std::optional<Rect> rect;
    if (core.geometry) rect = core.confine_rect(c);
    if (rect) at = confine_map(g, *rect, x * g.picture_width, y * g.picture_height);
    const double gx = at ? double(g.env_x) + double(at->first) : 0, gy = at ? double(g.env_y) + double(at->second) : 0;
    if (at && core.shared_window != 0 && !core.probe->point_on_window(core.shared_window, gx, gy)) at.reset();
    if (!at) {
      if (ending && kept) return Landing{*kept, true};
      return std::nullopt;
    }
    if (!ending && core.probe->point_on_own_window(gx, gy)) {
      if (action == stage::down) own_window_message(c, now);
      return std::nullopt;
    }
    if (rect->width < 1 || rect->height < 1) return std::nullopt;
    place.viewport = Viewport{static_cast<std::int32_t>(std::int64_t{rect->x} + g.env_x),
                              static_cast<std::int32_t>(std::int64_t{rect->y} + g.env_y), rect->width, rect->height};
    place.x = static_cast<float>((double(at->first) - rect->x + 0.5) / rect->width);
    place.y = static_cast<float>((double(at->second) - rect->y + 0.5) / rect->height);
  }
  Landing landing{place, false};
  if (!gated) {
    kept = place;
  } else {
    if (kept) landing.place = *kept;
    landing.kept = true;
  }
  c.pointer_used = true;
  return landing;
}

float fraction(float v) { return static_cast<float>(unit(v)); }

void dispatch_touch(InputCore& core, Client& c, const event::TouchSample& t, Instant now) {
  if (t.action < stage::down || t.action > stage::cancel) return;
  const auto landing = land(core, c, t.x, t.y, t.action, c.touch_viewport, now);
  if (!landing) return;
  const auto id = static_cast<std::int32_t>(t.id);
  ContactAction action;
  if (t.action == stage::down || t.action == stage::move) {
    ContactPlacement p;
    p.id = id;
    p.x = fraction(landing->place.x);
    p.y = fraction(landing->place.y);
    p.pressure = fraction(t.pressure);
    p.touching = true;
    p.viewport = landing->place.viewport;
    action.what = ContactAction::Place{p};
  } else if (t.action == stage::up) {
    action.what = ContactAction::Release{id};
  } else {
    action.what = ContactAction::Cancel{id};
  }
  InputCore::warn(core.injector->touch(c.id, action), "touch");
  const auto held = std::find(c.touches.begin(), c.touches.end(), id);
  if (std::holds_alternative<ContactAction::Place>(action.what)) {
    if (held == c.touches.end()) c.touches.push_back(id);
  } else if (held != c.touches.end()) {
    c.touches.erase(held);
  }
}

// The pen's tilt in degrees from the sample's azimuth and tilt, both 0 when
// the pen reports none.
std::pair<float, float> pen_tilt(const event::PenSample& p) {
  if (p.azimuth == no_azimuth || p.tilt == no_tilt) return {0.0f, 0.0f};
  constexpr double degree = std::numbers::pi / 180.0;
  const double a = p.azimuth * degree, t = p.tilt * degree;
  return {static_cast<float>(std::atan2(-std::sin(a) * std::sin(t), std::cos(t)) / degree),
          static_cast<float>(std::atan2(std::cos(a) * std::sin(t), std::cos(t)) / degree)};
}

void dispatch_pen(InputCore& core, Client& c, const event::PenSample& p, Instant now) {
  if (p.action < stage::down || p.action > stage::cancel) return;
  const auto landing = land(core, c, p.x, p.y, p.action, c.pen_viewport, now);
  if (!landing) return;
  const unsigned held = landing->kept ? 0u : p.pen_buttons;
  const unsigned changed = (held ^ c.pen.buttons) & 0x7u;
  for (unsigned b = 0; b < 3; ++b) {
    const unsigned bit = 1u << b;
    if ((changed & bit) == 0) continue;
    const bool down = (held & bit) != 0;
    InputCore::warn(core.injector->pen(c.id, PenEvent{PenEvent::Button{static_cast<PenButton>(b), down}}), "pen");
    c.pen.buttons = static_cast<std::uint8_t>(down ? c.pen.buttons | bit : c.pen.buttons & ~bit);
  }
  PenToolState s;
  s.tool = PenTool::Pen;
  s.x = fraction(landing->place.x);
  s.y = fraction(landing->place.y);
  if (p.action == stage::down || p.action == stage::move) {
    s.pressure = fraction(p.pressure);
    s.distance = -1.0f;
    s.transition = PenTransition::Update;
  } else {
    s.pressure = -1.0f;
    s.distance = fraction(p.pressure);
    s.transition = p.action == stage::up ? PenTransition::Release : PenTransition::Cancel;
  }
  std::tie(s.tilt_x, s.tilt_y) = pen_tilt(p);
  s.viewport = landing->place.viewport;
  InputCore::warn(core.injector->pen(c.id, PenEvent{PenEvent::Tool{s}}), "pen");
  // What the core lifts if the client goes while the pen is down.
  c.pen.active = s.transition == PenTransition::Update;
  c.pen.x = s.x;
  c.pen.y = s.y;
  c.pen.viewport = s.viewport;
}

}  // namespace

bool dispatch_pointer(InputCore& core, Client& c, const InputEvent& e, Instant now) {
  if (const auto* m = std::get_if<event::MouseMove>(&e)) {
    dispatch_move(core, c, *m, now);
  } else if (const auto* a = std::get_if<event::MouseAbsolute>(&e)) {
    dispatch_absolute(core, c, *a, now);
  } else if (const auto* b = std::get_if<event::MouseButton>(&e)) {
    return dispatch_button(core, c, *b, now);
  } else if (const auto* s = std::get_if<event::Scroll>(&e)) {
    dispatch_wheel(core, c, s->amount, true, now);
  } else if (const auto* h = std::get_if<event::HScroll>(&e)) {
    dispatch_wheel(core, c, h->amount, false, now);
  } else if (const auto* t = std::get_if<event::TouchSample>(&e)) {
    dispatch_touch(core, c, *t, now);
  } else if (const auto* p = std::get_if<event::PenSample>(&e)) {
    dispatch_pen(core, c, *p, now);
  }
  return false;
}

}  // namespace brindlet_input::detail
