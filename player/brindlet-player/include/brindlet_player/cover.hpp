// The window cover watch: on-glass times are only true while nothing lies over
// the stream window. About once a second, and only when the latency log is
// open, the watch asks the window system which windows are stacked above the
// stream window, decides whether one of them covers it, writes a line on
// standard error when the answer changes and publishes it as `covered` in
// `StatsCounters` (the `stats` event reports it).
//
// The window system sits behind `WindowStack`; `x11_window_stack` is the X11
// one (cover_x11.cpp). The decision itself (`covering_owner`) is plain data in,
// an owner name out.
#pragma once

#include <sys/types.h>

#include <SDL.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "brindlet_player/run_companions.hpp"
#include "brindlet_player/window_setup.hpp"

namespace brindlet_player {
struct StatsCounters;
}

namespace brindlet_player::cover {

/// True when `a` and `b` share an area above zero (touching edges do not).
bool overlaps(const ScreenRect& a, const ScreenRect& b);

/// What a window says it is. Docks and desktop windows stand for the panels,
/// the desktop and the status items, which never count; notifications count
/// unless they fill the screen.
enum class WindowRole : std::uint8_t { normal, dock, desktop, notification };

/// One window above the stream window, as the window system describes it.
/// Anything the window does not say (or a window gone mid-walk) is left empty.
struct AboveWindow {
  bool viewable = false;
  std::optional<std::uint32_t> opacity;  ///< 0 is fully transparent
  std::optional<std::uint32_t> pid;      ///< the owning process, when it says
  WindowRole role = WindowRole::normal;
  std::string owner = "?";               ///< its class name, "?" when unknown
  std::optional<ScreenRect> bounds;            ///< none: the window is skipped
};

/// Where the stream window is, and the screen it is on, in the root window's
/// pixels.
struct StreamPlace {
  ScreenRect window;
  ScreenRect screen;
};

/// The owner name of the first window of `above` (front to back) that covers
/// `place.window`, or nothing. `self` is this process's id.
std::optional<std::string> covering_owner(const StreamPlace& place, std::span<const AboveWindow> above, pid_t self);

/// The owner name as the watch shows it: a class name that is empty, longer
/// than 127 bytes (it must fit a 128-byte buffer with its terminator) or not
/// UTF-8 reads as "?".
std::string owner_name(std::string_view raw);

/// The owner name of a window from its `WM_CLASS` bytes ("instance\0class\0",
/// written by the window's own program): the class, else the instance when
/// the class is missing, through `owner_name`.
std::string owner_from_wm_class(std::string_view bytes);

/// The window system's view of the stream window. Main thread.
class WindowStack {
 public:
  virtual ~WindowStack() = default;
  /// The stream window's place; nothing when it has no native window (the
  /// watch then answers "not covered").
  virtual std::optional<StreamPlace> place() = 0;
  /// The windows above the stream window, front to back; nothing when the
  /// window system could not tell (also "not covered").
  virtual std::optional<std::vector<AboveWindow>> above() = 0;
};

/// The X11 stack of `window`: its native window through SDL's window-manager
/// information, the windows above it from the window manager's stacking list
/// (`_NET_CLIENT_LIST_STACKING`) or, without one, from the root's children.
/// Its own connection to the display is opened at the first question.
std::unique_ptr<WindowStack> x11_window_stack(SDL_Window* window);

/// The watch the stream run's main loop turns.
class Watch final : public CoverWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    bool enabled = false;  ///< the latency log is open (and this is no evidence run)
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::ostream* err = nullptr;  ///< standard error unless set
  };
  Watch(std::unique_ptr<WindowStack> stack, std::shared_ptr<StatsCounters> stats, Options options);

  /// One check when due: at creation, then a second after the last one.
  void check(StatsCounters& stats);
  void turn() override { check(*stats_); }
  bool covered() const { return covered_; }

 private:
  std::unique_ptr<WindowStack> stack_;
  std::shared_ptr<StatsCounters> stats_;
  Options options_;
  Clock::time_point next_;
  bool covered_ = false;
};

/// The run's watch over `stack`: enabled only with an open latency log and
/// outside evidence runs, so that no window list is ever asked for otherwise.
std::unique_ptr<CoverWatch> make_watch(std::unique_ptr<WindowStack> stack, std::shared_ptr<StatsCounters> stats,
                                       bool latency_log, bool evidence);

}  // namespace brindlet_player::cover
