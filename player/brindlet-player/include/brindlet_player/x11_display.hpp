// The Player's own dealings with the X server its window is on, where SDL2
// leaves a gap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

union SDL_Event;

namespace brindlet_player {

/// Once SDL's video runs on X11: a lost connection to the X server (the server
/// ended or was killed) ends the process at once with status 1, after the line
/// "brindlet-player: the X server of the window went away; ending" on standard
/// error. Xlib's own answer, exit(1) from whichever thread found the loss, ran
/// the process's exit-time destructors while the presenting thread was still
/// drawing with what they destroyed. Nothing happens on another video driver.
void end_with_the_x_server();

/// The refresh rate of a mode's timings in thousandths of a hertz: the pixel
/// clock over the pixels of a whole frame (an interlaced mode shows two fields
/// a frame, a double-scanned one each line twice); 0 when the timings give
/// none (Xvfb's own modes carry no clock).
std::uint32_t mode_millihertz(std::uint32_t dot_clock, std::uint16_t htotal, std::uint16_t vtotal,
                              std::uint32_t mode_flags);

/// A display mode as the X server has it now.
struct X11Mode {
  int width = 0;
  int height = 0;
  std::uint32_t millihertz = 0;  ///< 0 unknown
  friend bool operator==(const X11Mode&, const X11Mode&) = default;
};

/// The X server's display modes as they are now. SDL2 reads the modes once,
/// when its video starts: a mode set later (xrandr, a settings panel) sends no
/// display event and leaves its current mode as it was. SDL does ask the
/// server for RandR's output notices on its connection; once this is open,
/// they come through as SDL's window-manager events, and the mode is read
/// here, on a connection of its own.
class X11DisplayModes {
 public:
  /// Null when SDL's video is not X11 or the server has no RandR.
  static std::shared_ptr<X11DisplayModes> open();
  ~X11DisplayModes();
  X11DisplayModes(const X11DisplayModes&) = delete;
  X11DisplayModes& operator=(const X11DisplayModes&) = delete;

  /// Whether `event` is the server's notice that its outputs or screen
  /// changed.
  bool is_change(const SDL_Event& event) const;
  /// The mode of the CRTC showing the root window's point (x, y), else of the
  /// first CRTC that shows one; none when the server answers nothing.
  std::optional<X11Mode> mode_at(int x, int y) const;

 private:
  struct Connection;
  explicit X11DisplayModes(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace brindlet_player
