// The marks overlay panel: the platform's transparent window over the shared area
// of the host's screen, in which the overlay (its own thread) shows its picture of
// everyone's marks, and through which the host user draws.
//
// `HostPlatform::marks_overlay` hands out the platform's one panel object. The
// overlay thread calls `show` with each new picture, `hide` when there is nothing
// to show, and `set_input` once with the sink for the host user's pointer events;
// the host program registers the Draw hot key at start. Window work runs on the
// main thread (`MainLoop`), synchronously: the caller waits for it.
//
// Two implementations: the X11 panel (x11_marks_overlay.cpp) and, where there is
// no display (the fixture platform, a host without $DISPLAY), a recorder that
// keeps what it was asked so that tests can read it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "brindlet_app_host/overlay/area.hpp"
#include "brindlet_app_host/platform/excluded_windows.hpp"
#include "brindlet_app_host/platform/main_loop.hpp"
#include "brindlet_app_host/platform/records.hpp"

namespace brindlet_app_host::platform {

/// A pointer event of the panel, in the panel's view coordinates: points, origin
/// at the panel's top-left corner.
struct MarksPointerEvent {
  /// The pointer moved over the panel; `down` while the button is held.
  struct Move {
    std::optional<float> pressure;  ///< 0..1; none where the system gives none
    double x = 0;
    double y = 0;
    bool down = false;
    bool operator==(const Move&) const = default;
  };
  /// A button went down.
  struct Down {
    std::optional<float> pressure;
    double x = 0;
    double y = 0;
    bool operator==(const Down&) const = default;
  };
  /// The button went up.
  struct Up {
    double x = 0;
    double y = 0;
    bool operator==(const Up&) const = default;
  };
  /// The pointer left the panel.
  struct Exit {
    bool operator==(const Exit&) const = default;
  };
  /// The host user asks to clear their own marks (the overlay's own control; the
  /// panel never makes it).
  struct ClearMine {
    bool operator==(const ClearMine&) const = default;
  };

  std::variant<Move, Down, Up, Exit, ClearMine> value;
  bool operator==(const MarksPointerEvent&) const = default;
};

/// Where the panel goes: x, y, width, height in points, top-left screen
/// coordinates.
struct OverlayPlace {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const OverlayPlace&) const = default;
};

/// Error texts of the panel's operations.
inline constexpr const char* short_frame_text = "short frame";
inline constexpr const char* window_number_text = "window number";
inline constexpr const char* no_main_loop_for_keys_text = "no AppKit main loop";
/// Logged (warning) once per panel window shown while a capture runs: the panel
/// cannot be left out of it.
inline constexpr const char* overlay_not_excluded_text = "the overlay could not be left out of a running capture";
/// The title of a test panel is told apart from the host's real one.
inline constexpr const char* marks_title = "brindlet marks";
inline constexpr const char* marks_test_title = "brindlet test \u2014 marks overlay, closes by itself";
/// How far a test panel is moved left and down (points), so that it is off screen.
inline constexpr double marks_test_offset = 40'000;

class MarksOverlay {
 public:
  /// Where the panel's pointer events go; called on the main thread, while the
  /// overlay thread may replace it.
  using Input = std::shared_ptr<const std::function<void(const MarksPointerEvent&)>>;
  /// The Draw hot key's callable; called on the main thread once per press.
  using HotKey = std::shared_ptr<const std::function<void()>>;

  virtual ~MarksOverlay() = default;

  /// 1. Shows `picture` (premultiplied RGBA, rows of width × 4 bytes, top to
  /// bottom) in the panel at `place`, making the panel on the first show after a
  /// hide and raising it on every show; the panel takes the mouse while `drawing`
  /// and lets every click through otherwise. Called from the overlay thread.
  /// Errors: "short frame" when the picture holds fewer than width × height × 4
  /// bytes (checked before anything else; nothing changes), `no_main_loop_text`
  /// when the main loop does not run (the panel, if any, is let go, so the next
  /// show makes a new one), "window number" when the window's number does not fit
  /// 32 bits; a platform may refuse sizes its windows cannot take.
  virtual std::expected<void, std::string> show(const OverlayPlace& place, std::span<const std::uint8_t> picture,
                                                std::uint32_t width, std::uint32_t height, bool drawing) = 0;

  /// 2. Takes the panel down and lets it go; nothing when none is up.
  virtual void hide() = 0;

  /// 3. Replaces the sink for the panel's pointer events (the old one is released).
  virtual void set_input(Input input) = 0;

  /// 4. Registers the global Draw hot key, Control+Alt+Shift+P, whose presses call
  /// `callable`. Called once at the host's start, from any thread; it runs on the
  /// main thread and fails with "no AppKit main loop" when the loop does not run.
  virtual std::expected<void, std::string> register_hot_key(HotKey callable) = 0;

  /// 5. Where `source` (a display or a window, the caller's) lies on the screen,
  /// with the pixels per point there; nothing without a source, or when its
  /// display or window is gone.
  virtual std::optional<overlay::OverlayArea> source_area(const std::optional<SourceInfo>& source) = 0;

  /// 6. Whether no running capture can show the panel: true while no panel is up
  /// or no capture runs. Captures here cannot leave a window out (they would black
  /// the whole shared area), so a panel shown during a capture is in the picture.
  virtual bool excluded_ok() = 0;
};

/// "short frame" when `bytes` cannot hold width × height × 4 (computed without
/// wrapping), else nothing.
std::optional<std::string> check_overlay_picture(std::size_t bytes, std::uint32_t width, std::uint32_t height);

/// The area of a source's geometry: its rectangle at `scale` pixels per point;
/// nothing without a geometry.
std::optional<overlay::OverlayArea> overlay_area_of(const std::optional<SourceGeometry>& geometry, float scale);

/// The input sink of a panel: replaced from any thread, called on the main thread.
class OverlayInputSlot {
 public:
  void set(MarksOverlay::Input input);
  /// Calls the current sink, if any, outside the slot's lock.
  void deliver(const MarksPointerEvent& event) const;

 private:
  mutable std::mutex mutex_;
  MarksOverlay::Input input_;
};

/// What a panel says about captures: it is never entered in the registry (a
/// capture would black it out, and with it the marks everyone should see), so a
/// shown panel is seen by every running capture; the warning is logged once for
/// each window shown while a capture runs.
class OverlayCaptureWatch {
 public:
  explicit OverlayCaptureWatch(ExcludedWindows& registry) : registry_(registry) {}
  /// After a show of `window`.
  void shown(std::uint64_t window);
  /// After a hide.
  void hidden();
  /// `MarksOverlay::excluded_ok`.
  bool ok() const;

 private:
  ExcludedWindows& registry_;
  mutable std::mutex mutex_;
  std::uint64_t window_ = 0;  ///< the panel shown; 0: none
  std::uint64_t warned_ = 0;  ///< the last window warned about
};

/// The panel of a session without a display: draws nothing and records what it
/// was asked. It keeps the main-loop rule of a drawn panel, and places a test
/// panel `marks_test_offset` points left of and below the asked place.
class MarksOverlayRecorder final : public MarksOverlay {
 public:
  using Geometry = std::function<std::optional<SourceGeometry>(const SourceInfo&)>;

  struct State {
    bool up = false;
    std::uint64_t window = 0;     ///< the panel's window number (a new one per panel)
    std::string title;
    OverlayPlace frame;           ///< where the panel is
    int frame_changes = 0;        ///< moves or resizes of a panel after it was made
    int panels = 0;               ///< panels made (a new one after each hide)
    int shows = 0;                ///< successful shows
    bool drawing = false;         ///< the panel takes the mouse
    std::vector<std::uint8_t> picture;  ///< the last picture shown, exactly its bytes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool hot_key = false;         ///< the Draw hot key is registered
  };

  /// `geometry`: where sources lie (the platform's operation); `first_window`: the
  /// number of the first panel's window, each later panel's is one more.
  MarksOverlayRecorder(MainLoop& loop, ExcludedWindows& excluded, bool test, Geometry geometry,
                       std::uint64_t first_window = 1);

  std::expected<void, std::string> show(const OverlayPlace& place, std::span<const std::uint8_t> picture,
                                        std::uint32_t width, std::uint32_t height, bool drawing) override;
  void hide() override;
  void set_input(Input input) override;
  std::expected<void, std::string> register_hot_key(HotKey callable) override;
  std::optional<overlay::OverlayArea> source_area(const std::optional<SourceInfo>& source) override;
  bool excluded_ok() override;

  State state() const;
  /// Hands `event` to the input sink, as the panel's view would (test control).
  void point(const MarksPointerEvent& event);
  /// Presses the Draw hot key (test control): calls the registered callable.
  void press_hot_key();

 private:
  MainLoop& loop_;
  bool test_;
  Geometry geometry_;
  std::mutex show_mutex_;  ///< serialises show and hide
  mutable std::mutex mutex_;
  State state_;
  std::uint64_t next_window_;
  OverlayInputSlot input_;
  OverlayCaptureWatch capture_;
  std::mutex key_mutex_;
  HotKey hot_key_;
};

}  // namespace brindlet_app_host::platform
