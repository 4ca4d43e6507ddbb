#include "brindlet_player/host_cursor.hpp"

namespace brindlet_player {

HostCursor HostCursor::started() {
  HostCursor cursor;
  cursor.image = std::make_shared<const CursorImage>(CursorImage{1, 1, 0, 0, {0, 0, 0, 0}});
  return cursor;
}

bool host_pointer_shown(const loop::Cursor& state) noexcept {
  if ((state.flags & 0x4) != 0) return false;
  // Written so that a NaN fails every comparison and counts as outside.
  const auto inside = [](float v) { return v >= 0.0F && v < 1.0F; };
  if (!inside(state.x) || !inside(state.y)) return false;
  if ((state.flags & 0x1) != 0) return (state.flags & 0x2) != 0;
  return true;
}

}  // namespace brindlet_player
