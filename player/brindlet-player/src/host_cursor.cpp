#include "brindlet_player/host_cursor.hpp"

namespace brindlet_player {

HostCursor HostCursor::started() {
  HostCursor cursor;
  cursor.image = std::make_shared<const CursorImage>(CursorImage{1, 1, 0, 0, {0, 0, 0, 0}});
  return cursor;
}

}  // namespace brindlet_player
