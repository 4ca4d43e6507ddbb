// The Player's own dealings with the X server its window is on, where SDL2
// leaves a gap.
#pragma once

namespace brindlet_player {

/// Once SDL's video runs on X11: a lost connection to the X server (the server
/// ended or was killed) ends the process at once with status 1, after the line
/// "brindlet-player: the X server of the window went away; ending" on standard
/// error. Xlib's own answer, exit(1) from whichever thread found the loss, ran
/// the process's exit-time destructors while the presenting thread was still
/// drawing with what they destroyed. Nothing happens on another video driver.
void end_with_the_x_server();

}  // namespace brindlet_player
