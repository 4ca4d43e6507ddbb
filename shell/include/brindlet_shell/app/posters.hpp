// The process-wide handlers of tray menu and tray icon events: they run in the
// toolkit's callbacks, touch no shell state and only post to the loop.
#pragma once

#include <string_view>

#include "brindlet_shell/app/events.hpp"

namespace brindlet_shell::app {

/// A chosen menu item: an identifier that begins with "tray:" posts `TrayMenu`
/// with the rest of it; other menu items are not the tray's and are ignored.
bool on_menu_item(const EventProxy& proxy, std::string_view item_id);

enum class MouseButton { left, middle, right };
enum class ButtonState { down, up };

/// A click on the tray icon: only the left button going up posts `TrayIconClick`.
/// True when it posted.
bool on_tray_icon(const EventProxy& proxy, MouseButton button, ButtonState state);

}  // namespace brindlet_shell::app
