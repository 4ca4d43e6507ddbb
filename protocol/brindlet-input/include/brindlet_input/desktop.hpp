// The desktop as the input policy sees it: rectangles in global display
// points, the region handed with pointer moves, and `DesktopProbe`, the
// questions the policy asks about windows and the pointer.
#pragma once

#include <cstdint>
#include <optional>

namespace brindlet_input {

/// A rectangle in global display points: origin at the top left of the main
/// display, y downwards.
struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;

  /// Whether (px, py) lies inside: left and top edges included, right and
  /// bottom excluded.
  constexpr bool contains(std::int64_t px, std::int64_t py) const {
    return px >= x && py >= y && px < std::int64_t{x} + width && py < std::int64_t{y} + height;
  }
  bool operator==(const Rect&) const = default;
};

/// The two rectangles handed with a pointer move: the whole desktop, and the
/// shared source's part of it (the view). Injectors confine the pointer to the
/// view.
struct RegionPair {
  Rect desktop;
  Rect view;
  bool operator==(const RegionPair&) const = default;
};

/// A point in global display points.
struct DesktopPoint {
  double x = 0, y = 0;
  bool operator==(const DesktopPoint&) const = default;
};

/// What is known of a window's frame.
struct WindowFrame {
  enum class State : std::uint8_t { Unknown, Gone, Known };
  State state = State::Unknown;
  Rect frame;  // when `Known`
  bool operator==(const WindowFrame&) const = default;
};

/// What is known of the window that has the keyboard focus.
struct FrontWindow {
  enum class State : std::uint8_t { None, Unavailable, Known };
  State state = State::None;
  Rect frame;  // when `Known`
  bool operator==(const FrontWindow&) const = default;
};

/// Answers the input policy's questions about the desktop. Called only with
/// the input core's lock held, from the injector tasks and the timer thread;
/// it must answer at once (no waiting on other threads). A probe that cannot
/// tell answers as documented for "nothing known": the policy then never
/// confines, never holds input back for the owner and never finds a point on
/// the host's own windows. The operations are listed in slot order.
class DesktopProbe {
 public:
  virtual ~DesktopProbe() = default;

  /// 0: whether guest input can be confined to the shared source at all.
  /// Nothing known: false.
  virtual bool can_confine() = 0;
  /// 1: where the pointer is. Nothing known: none.
  virtual std::optional<DesktopPoint> pointer_location() = 0;
  /// 2: whether the window `window` has the keyboard focus. Nothing known: false.
  virtual bool window_in_front(std::uint64_t window) = 0;
  /// 3: whether (x, y) lies on `window` and is not covered. Nothing known: false.
  virtual bool point_on_window(std::uint64_t window, double x, double y) = 0;
  /// 4: the frame of `window`. Nothing known: `Unknown`.
  virtual WindowFrame window_frame(std::uint64_t window) = 0;
  /// 5: a rectangle that narrows where a confined pointer may go. Nothing known: none.
  virtual std::optional<Rect> pointer_area() = 0;
  /// 6: the frame of the window in front. Nothing known: `None`.
  virtual FrontWindow front_window_frame() = 0;
  /// 7: whether the owner's own input must not be disturbed now. Nothing known: false.
  virtual bool owner_busy() = 0;
  /// 8: whether (x, y) lies on one of the host's own windows. Nothing known: false.
  virtual bool point_on_own_window(double x, double y) = 0;
};

/// A probe that knows nothing: the answers documented above for that case.
/// With it guest input is never confined, the owner is never busy and no
/// point lies on the host's own windows.
class UnknowingDesktopProbe final : public DesktopProbe {
 public:
  bool can_confine() override { return false; }
  std::optional<DesktopPoint> pointer_location() override { return std::nullopt; }
  bool window_in_front(std::uint64_t) override { return false; }
  bool point_on_window(std::uint64_t, double, double) override { return false; }
  WindowFrame window_frame(std::uint64_t) override { return {}; }
  std::optional<Rect> pointer_area() override { return std::nullopt; }
  FrontWindow front_window_frame() override { return {}; }
  bool owner_busy() override { return false; }
  bool point_on_own_window(double, double) override { return false; }
};

}  // namespace brindlet_input
