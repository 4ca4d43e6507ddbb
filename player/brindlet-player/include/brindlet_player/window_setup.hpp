// The stream run's window-system operations, over SDL2: reading the primary
// display and the default sound device, sizing, placing and decorating the
// window, SDL's error text, and the start-up failure that takes the window
// down. Main thread only, like SDL's video calls. Each reading comes with the
// pure rule it applies, so that the rule can be checked without a display.
#pragma once

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlet_player/hello_parts.hpp"
#include "brindlet_player/stream_args.hpp"

namespace brindlet_player {

/// A rectangle of the screen in points.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

/// The primary display's usable area (the display minus panels and docks), or
/// nothing when SDL cannot say.
std::optional<ScreenRect> usable_area();

/// Scales `width` × `height` (0 counts as 1) down into `usable`, keeping the
/// proportions and never enlarging: f = min(usable w / w, usable h / h, 1) in
/// single precision, each side f × side truncated. Without an area the raised
/// size is returned as it is.
Size fit_window_size(std::uint32_t width, std::uint32_t height, const std::optional<ScreenRect>& usable);
/// The same inside the primary display's usable area.
Size fit_window_size(std::uint32_t width, std::uint32_t height);

/// Where a test window of `width` × `height` goes: its right and bottom edges 16
/// points inside those of `usable`.
std::pair<int, int> test_window_position(const ScreenRect& usable, int width, int height);
/// Moves `window` there; nothing happens when the usable area cannot be read.
void place_test_window(SDL_Window* window, int width, int height);

/// Gives `window` the frameless look (no system border) and installs `hit_test`
/// (with `data`), which tells the window system which points drag or resize
/// the window. False when SDL refuses the hit test.
bool install_hit_test(SDL_Window* window, SDL_HitTest hit_test, void* data);

/// Where the application's icon is looked for: two folders up from the
/// program (from `bin/brindlet-player` to the install's root), then
/// `Resources/brindlet.png`. Nothing when the path cannot be formed or holds
/// a NUL byte.
std::optional<std::filesystem::path> app_icon_path(const std::filesystem::path& program);

/// Reads a PNG as an RGBA surface for an icon; null on any failure.
SDL_Surface* load_icon(const std::filesystem::path& png);

/// Sets `window`'s icon from `app_icon_path` of the running program, only when
/// that names an existing regular file that loads. Every failure is silent:
/// the window keeps the system's default icon.
void set_app_icon(SDL_Window* window);

/// SDL's last error message, bytes that are not UTF-8 replaced by U+FFFD.
std::string sdl_error_text();

/// Output surface formats the presenter may be offered.
enum class SurfaceFormat : std::uint8_t { bgra8, rgba8, rgb10a2, rgba16f };

/// What the presenter learns about HDR output: whether the display reports
/// extended dynamic range, and each surface format with whether it can be used.
struct HdrFacts {
  bool extended_range = false;
  std::vector<std::pair<SurfaceFormat, bool>> formats;
};

/// True when the display reports extended dynamic range and a usable format is
/// 10-bit RGB with 2-bit alpha or 16-bit floating-point RGBA.
bool hdr10_possible(const HdrFacts& facts);

/// The channel layouts for a default output device of `channels` channels
/// (none: unreadable, taken as 2): always 2; 6 above 5; 8 above 7.
std::vector<std::uint8_t> channel_layouts(std::optional<int> channels);
/// The same for the system's default output device, asked through SDL's audio
/// subsystem (initialised for the question when it is not running).
std::vector<std::uint8_t> output_channel_layouts();

/// The primary display's current mode (SDL2 reports whole pixels and whole
/// hertz; its density is 1), or nothing when it cannot be read.
std::optional<DisplayMode> read_display_mode();

/// Start-up's failure once the window system is up: destroys `window` (when
/// there is one), shuts SDL down, then writes the `error` event.
void fail_with_window(SDL_Window* window, std::string_view code, std::string_view message);

/// The system-keys capture: on this system a keyboard grab of the stream
/// window, with the flag that tells its handlers the capture is on.
struct SystemKeysTap {
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);
  SDL_Window* window = nullptr;  ///< the grabbing window; null when none
};

/// At the end of the run: clears the active flag and releases the grab; the
/// tap holds no window afterwards. Safe on a tap that never grabbed.
void release_event_tap(SystemKeysTap& tap);

}  // namespace brindlet_player
