/*
 * Applies a change of the shared source's geometry to the input state. A new geometry or picture
 * size is published as a record first; then, under the core mutex, the confinement is replaced and
 * guests' held keys and pointer input are released where the change calls for it. The waiting side
 * is kicked after the mutex is free again. An unchanged geometry and picture size end the call
 * early.
 */
#include "brindlet_input/geometry.hpp"

#include <fmt/format.h>

#include "brindlet_input/log.hpp"
#include "brindlet_input/runtime.hpp"

namespace brindlet_input {

namespace {

// The shared source relative to the desktop's origin: where guest input is
// confined.
Rect confinement_of(const InputGeometry& g) {
  // Subtracts in 64 bits, since two 32-bit coordinates can differ by more than 32 bits hold. A
  // view at x -1000 on a desktop starting at -1920 gives 920.
  return Rect{static_cast<std::int32_t>(std::int64_t{g.view.x} - g.env.x),
              static_cast<std::int32_t>(std::int64_t{g.view.y} - g.env.y), g.view.width, g.view.height};
}

void release_guests(InputCore& core, bool pointer) {
  for (const std::uint64_t id : core.client_ids()) {
    Client* c = core.client(id);
    // An id may have no client behind it by the time it is looked up.
    if (c == nullptr) continue;
    core.release_keys(*c);
    if (pointer) core.release_pointer(*c);
  }
}

// While confined: whether the shared source still has the front (a shared
// window in front with the pointer inside it; for a display, the front
// window's centre inside it).
bool source_in_front(InputCore& core) {
  if (!core.confinement || !core.geometry) return false;
  const Rect& r = *core.confinement;
  if (core.shared_window != 0) {
    if (!core.probe->window_in_front(core.shared_window)) return false;
    const auto at = core.probe->pointer_location();
    return at && r.contains(static_cast<std::int64_t>(at->x) - core.geometry->env_x,
                            static_cast<std::int64_t>(at->y) - core.geometry->env_y);
  }
  const FrontWindow front = core.probe->front_window_frame();
  // No front window at all counts as the source still being in front, so nothing is released; a
  // state other than Known or None counts as not in front.
  if (front.state != FrontWindow::State::Known) return front.state == FrontWindow::State::None;
  return r.contains(std::int64_t{front.frame.x} + front.frame.width / 2 - core.geometry->env_x,
                    std::int64_t{front.frame.y} + front.frame.height / 2 - core.geometry->env_y);
}

}  // namespace

std::string notation(const Rect& r) {
  return fmt::format("Rect {{ x: {}, y: {}, width: {}, height: {} }}", r.x, r.y, r.width, r.height);
}

std::string notation(const InputGeometry& g) {
  return fmt::format("InputGeometry {{ view: {}, env: {}, window: {} }}", notation(g.view), notation(g.env), g.window);
}

GeometryRecord geometry_record(const InputGeometry& g, PictureSize picture) {
  GeometryRecord r;
  r.view_x = g.view.x;
  r.view_y = g.view.y;
  r.picture_width = picture.width;
  r.picture_height = picture.height;
  r.view_width = g.view.width;
  r.view_height = g.view.height;
  r.env_x = g.env.x;
  r.env_y = g.env.y;
  r.env_width = g.env.width;
  r.env_height = g.env.height;
  // The guard avoids dividing by zero before a picture size exists. A 1920 wide view shown 1280
  // wide gives 1.5.
  r.scale_x = picture.width == 0 ? 1.0f : static_cast<float>(double(g.view.width) / picture.width);
  r.scale_y = 1.0f;
  return r;
}

bool apply_input_geometry(InputShared& shared, AppliedGeometry& last, std::string_view source,
                          const std::optional<InputGeometry>& geometry, PictureSize picture) {
  const AppliedGeometry now{geometry, picture};
  if (now == last) return false;
  log::to("host")->debug("input geometry source={} geometry={}", source,
                         geometry ? fmt::format("Some({})", notation(*geometry)) : std::string("None"));
  last = now;
  shared.set_geometry(geometry ? geometry_record(*geometry, picture) : GeometryRecord{});
  {
    std::lock_guard lock(shared.core_mutex);
    InputCore& core = shared.core;
    // The rectangle below is kept even when the probe cannot confine, so a present `confinement`
    // does not imply `confined`.
    const bool confined = geometry && core.probe->can_confine();
    const std::uint64_t window = geometry ? geometry->window : 0;
    const std::optional<Rect> rect = geometry ? std::optional(confinement_of(*geometry)) : std::nullopt;
    if (confined != core.confined) {
      log::to(core_target)->info(confined ? "confining guest desktop input to the shared source"
                                          : "guest desktop input is no longer confined");
    }
    const bool resized = rect && core.confinement &&
                         (rect->width != core.confinement->width || rect->height != core.confinement->height);
    // Only a display's move counts here. A shared window dragged from x 100 to 140 at the same
    // size just gets its new rectangle, and guests keep what they hold.
    const bool display_moved = rect && core.confinement && window == 0 &&
                               (rect->x != core.confinement->x || rect->y != core.confinement->y);
    // Compares with the core's old values, so it has to be computed before the assignments below.
    const bool release = confined != core.confined || rect.has_value() != core.confinement.has_value() ||
                         window != core.shared_window || resized || display_moved;
    core.confined = confined;
    core.confinement = rect;
    core.shared_window = window;
    if (release) {
      core.next_geometry_generation();
      release_guests(core, true);
    }
    // Checked on each applied change, even without a release above. A busy owner costs guests
    // their keys but not their pointer, and the front check is then skipped.
    if (core.probe->owner_busy()) {
      release_guests(core, false);
    } else if (core.confined && !source_in_front(core)) {
      release_guests(core, true);
    }
  }
  shared.kick();
  return true;
}

}  // namespace brindlet_input
