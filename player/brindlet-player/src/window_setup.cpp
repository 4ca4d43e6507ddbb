/*
 * Sizes and places the player's window, loads its icon, and answers questions about the display,
 * HDR formats and sound output through SDL and libpng. Several queries are split in two: one half
 * asks SDL or the file system, the other is plain arithmetic on values passed in, so it works
 * without a display. A failed query becomes an empty optional or a plain default, and the
 * functions that change the window then leave it as it was. Display queries concern display 0.
 */
#include "brindlet_player/window_setup.hpp"

#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "brindlet_model/utf8.hpp"
#include "brindlet_player/run_utils.hpp"

namespace brindlet_player {

std::optional<ScreenRect> usable_area() {
  SDL_Rect r{};
  if (SDL_GetDisplayUsableBounds(0, &r) != 0 || r.w <= 0 || r.h <= 0) return std::nullopt;
  return ScreenRect{r.x, r.y, r.w, r.h};
}

Size fit_window_size(std::uint32_t width, std::uint32_t height, const std::optional<ScreenRect>& usable) {
  // A zero side counts as 1, which keeps the divisions below from dividing by zero.
  const std::uint32_t w = std::max<std::uint32_t>(width, 1);
  const std::uint32_t h = std::max<std::uint32_t>(height, 1);
  if (!usable) return Size{w, h};
  // The tighter side decides, so the shape is kept, and the 1.0 stops small pictures from being
  // enlarged. 3840x2160 in a usable 1920x1040 has ratios 0.5 and about 0.481; the second wins and
  // the width becomes 1848, its fraction dropped.
  const float f = std::min({static_cast<float>(usable->width) / static_cast<float>(w),
                            static_cast<float>(usable->height) / static_cast<float>(h), 1.0F});
  return Size{static_cast<std::uint32_t>(f * static_cast<float>(w)),
              static_cast<std::uint32_t>(f * static_cast<float>(h))};
}

Size fit_window_size(std::uint32_t width, std::uint32_t height) {
  return fit_window_size(width, height, usable_area());
}

std::pair<int, int> test_window_position(const ScreenRect& usable, int width, int height) {
  // Bottom right corner with a 16 unit margin: a 1280x720 window in a usable area of 1920x1040 at
  // 0,0 goes to 624,304.
  return {usable.x + usable.width - width - 16, usable.y + usable.height - height - 16};
}

void place_test_window(SDL_Window* window, int width, int height) {
  const auto usable = usable_area();
  if (!usable) return;
  const auto [x, y] = test_window_position(*usable, width, height);
  SDL_SetWindowPosition(window, x, y);
}

bool install_hit_test(SDL_Window* window, SDL_HitTest hit_test, void* data) {
  SDL_SetWindowBordered(window, SDL_FALSE);
  // The result tells only whether the hit test was accepted; the border is already off by then.
  return SDL_SetWindowHitTest(window, hit_test, data) == 0;
}

std::optional<std::filesystem::path> app_icon_path(const std::filesystem::path& program) {
  const auto folder = program.parent_path();
  // A bare file name has an empty parent, and a root directory is its own parent; neither has a
  // folder above it to search.
  if (folder.empty() || folder == program) return std::nullopt;
  const auto root = folder.parent_path();
  if (root.empty()) return std::nullopt;
  // The icon sits beside the program's folder: /opt/x/bin/player looks for
  // /opt/x/Resources/brindlet.png.
  auto path = root / "Resources" / "brindlet.png";
  // load_icon passes the path as a C string, which would end at an embedded zero byte and name
  // another file.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// The caller owns the returned surface and frees it. Null stands for every failure.
SDL_Surface* load_icon(const std::filesystem::path& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, png.c_str()) == 0) return nullptr;
  image.format = PNG_FORMAT_RGBA;
  // Icons are small; a larger picture is not an icon and is not read.
  if (image.width == 0 || image.height == 0 || image.width > 1024 || image.height > 1024) {
    png_image_free(&image);
    return nullptr;
  }
  // RGBA32 means the bytes lie in the order R, G, B, A on any machine, which is the layout
  // PNG_FORMAT_RGBA writes.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, static_cast<int>(image.width),
                                                        static_cast<int>(image.height), 32, SDL_PIXELFORMAT_RGBA32);
  if (surface == nullptr) {
    png_image_free(&image);
    return nullptr;
  }
  // This call releases libpng's state whether it succeeds or fails, so png_image_free is needed
  // only on the earlier exits.
  if (png_image_finish_read(&image, nullptr, surface->pixels, surface->pitch, nullptr) == 0) {
    SDL_FreeSurface(surface);
    return nullptr;
  }
  return surface;
}

void set_app_icon(SDL_Window* window) {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return;
  const auto path = app_icon_path(program);
  if (!path || !std::filesystem::is_regular_file(*path, error)) return;
  SDL_Surface* icon = load_icon(*path);
  if (icon == nullptr) return;
  SDL_SetWindowIcon(window, icon);
  // SDL keeps its own copy of the icon, so ours is freed here.
  SDL_FreeSurface(icon);
}

std::string sdl_error_text() {
  const char* text = SDL_GetError();
  return brindlet_model::utf8::lossy(text != nullptr ? text : "");
}

bool hdr10_possible(const HdrFacts& facts) {
  if (!facts.extended_range) return false;
  // Extended range alone is not enough: a format must also be marked true and be one of these two.
  return std::ranges::any_of(facts.formats, [](const auto& entry) {
    return entry.second && (entry.first == SurfaceFormat::rgb10a2 || entry.first == SurfaceFormat::rgba16f);
  });
}

// Stereo is listed whatever the device has. 6 channels give {2, 6}, 8 give {2, 6, 8}, and 1 or an
// unknown count gives {2}.
std::vector<std::uint8_t> channel_layouts(std::optional<int> channels) {
  const int n = channels.value_or(2);
  std::vector<std::uint8_t> layouts{2};
  if (n > 5) layouts.push_back(6);
  if (n > 7) layouts.push_back(8);
  return layouts;
}

std::vector<std::uint8_t> output_channel_layouts() {
  // Audio that was already running belongs to someone else and is left running; only a start made
  // here is undone below.
  const bool started_here = SDL_WasInit(SDL_INIT_AUDIO) == 0;
  if (started_here && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return channel_layouts(std::nullopt);
  SDL_AudioSpec spec{};
  char* name = nullptr;
  std::optional<int> channels;
  if (SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0) channels = spec.channels;
  // The name is allocated by SDL and ours to free; it is still null if the query failed, which
  // SDL_free accepts.
  SDL_free(name);
  if (started_here) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  return channel_layouts(channels);
}

std::optional<DisplayMode> read_display_mode() {
  SDL_DisplayMode mode{};
  if (SDL_GetCurrentDisplayMode(0, &mode) != 0 || mode.w <= 0 || mode.h <= 0) return std::nullopt;
  return DisplayMode{static_cast<std::uint32_t>(mode.w), static_cast<std::uint32_t>(mode.h),
                     static_cast<float>(mode.refresh_rate), 1.0F};
}

void fail_with_window(SDL_Window* window, std::string_view code, std::string_view message) {
  // The window goes before SDL_Quit, and the error line is written once both are gone.
  if (window != nullptr) SDL_DestroyWindow(window);
  SDL_Quit();
  emit_error(code, message);
}

void release_event_tap(SystemKeysTap& tap) {
  // The flag drops first, then the grab. The window itself is not destroyed, and forgetting it
  // makes a second call harmless to the grab.
  tap.active->store(false);
  if (tap.window != nullptr) SDL_SetWindowKeyboardGrab(tap.window, SDL_FALSE);
  tap.window = nullptr;
}

}  // namespace brindlet_player
