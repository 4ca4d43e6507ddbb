// The window's title as the desktop shows it: SDL's, and on X11 the UTF-8
// title properties that window lists and task bars read.
#pragma once

#include <string_view>

struct SDL_Window;

namespace brindlet_player {

/// Titles `window` with `title` (UTF-8). On X11 the title goes into
/// _NET_WM_NAME and WM_NAME as UTF8_STRING, not through SDL: SDL's X11 title,
/// made through the C locale the Player runs in, leaves _NET_WM_NAME out and
/// puts the UTF-8 bytes into WM_NAME as Latin-1 text, so "—" reads as "â" and
/// two control bytes in window lists. A null window or a title holding a NUL
/// byte changes nothing.
void set_window_title(SDL_Window* window, std::string_view title);

}  // namespace brindlet_player
