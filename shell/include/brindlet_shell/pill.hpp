// The indicator pill: a small floating panel that carries the host's live sign
// while the computer is shared. It floats above ordinary windows on every
// workspace, never takes focus, and sits against one edge of a display where
// the user can drag it. This header holds when the pill exists (`sync`), the
// pure geometry (`snap_rect`, `layout_rect`, `start_position`), the operations
// the page calls of the pill's page reach (`layout`, `drag`, `snap`, `show`,
// `sign_report`, `window_capture`) and the displays' work areas (`screen`).
//
// Everything here runs on the main thread, in the event loop. Rectangles are
// in points, top-left origin on the primary display, y growing downwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "brindlet_shell/app/shell_app.hpp"
#include "brindlet_shell/app/web_view.hpp"

namespace brindlet_shell::pill {

/// A top-left rectangle: (x, y) signed, (w, h) unsigned 32-bit.
struct Rect {
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;

  bool operator==(const Rect&) const = default;
};

/// The display edge the pill sits on.
enum class PillEdge : std::uint8_t { top = 0, bottom = 1, left = 2, right = 3 };
/// "top", "bottom", "left" or "right".
[[nodiscard]] std::string_view edge_word(PillEdge edge);

/// Whether a window is visible to screen capture: shown 0, blank 1, excluded 2.
enum class CaptureMode : std::uint8_t { shown = 0, blank = 1, excluded = 2 };
/// The mode of the words "shown", "blank" and "excluded"; none for others.
[[nodiscard]] std::optional<CaptureMode> capture_mode_from(std::string_view word);

/// The pill's size when it is made, and the margin it keeps from an edge.
inline constexpr std::uint32_t kWidth = 320, kHeight = 44;
inline constexpr std::int32_t kMargin = 8;
/// The bounds of a size the pill's page may ask for.
inline constexpr std::uint32_t kMinWidth = 16, kMaxWidth = 1200, kMinHeight = 16, kMaxHeight = 800;
/// How long the pill stays after it should no longer exist.
inline constexpr auto kHideAfter = std::chrono::seconds(30);
/// The pill's page and surface label.
inline constexpr std::string_view kLabel = "indicator";
inline constexpr std::string_view kPage = "next/index.html?indicator=1";
/// The top-left corner of a pill in a journey run, off every display.
inline constexpr std::int32_t kOffscreen = -30000;

/// Where a snap puts a rectangle, and the edge it then sits on.
struct Snapped {
  Rect rect;
  PillEdge edge = PillEdge::top;

  bool operator==(const Snapped&) const = default;
};

/// Snaps `r` to the nearest edge of the work area that holds its centre (the
/// area whose centre is nearest by horizontal plus vertical distance when none
/// holds it, the first of equals; `r` itself, at least 1 × 1, when there are
/// no areas), keeping 8 points from the edge. The size is unchanged.
[[nodiscard]] Snapped snap_rect(const Rect& r, std::span<const Rect> areas);

/// The frame of a pill on `edge` at `frame` resized to `width` × `height`,
/// keeping the edge's anchor: the centre of a top or bottom side, the middle
/// of a left or right side (halves truncated towards zero).
[[nodiscard]] Rect layout_rect(const Rect& frame, PillEdge edge, std::uint32_t width, std::uint32_t height);

/// Where a new pill's top-left corner goes: off the displays in a journey run;
/// the remembered frame's corner; centred 8 points below the top of the first
/// work area; (560, 8) without displays.
[[nodiscard]] std::pair<std::int32_t, std::int32_t> start_position(bool offscreen, const std::optional<Rect>& remembered,
                                                                   std::span<const Rect> areas);

/// Whether the pill should exist for the tray's view of the host: linked, the
/// scope present and not "off", a sign mode present, and one of: the scope is
/// "everyone", the sign mode is "always", somebody is connected.
[[nodiscard]] bool should_show(const std::optional<app::TrayState>& state);

/// Makes the pill's panel and page; none when it cannot (the reason logged).
using Maker = std::function<std::shared_ptr<app::Pill>(app::ShellApp&)>;

/// Makes the pill on the displays (`make_panel` below) — the default `Maker`.
[[nodiscard]] std::shared_ptr<app::Pill> make_panel(app::ShellApp& app);

/// Creates or removes the pill by the show rule. A pill that should no longer
/// exist stays 30 seconds (`pill_timer`), then is removed and
/// {"event":"pill_closed","ms"} logged; it stays if the rule holds again
/// first. No pill is made while the start hold (`pill_wait`) is pending.
void sync(app::ShellApp& app, app::Instant now, const Maker& make);
/// `sync` now, making the pill on the displays.
void sync(app::ShellApp& app);

/// Resizes the pill to `width` × `height` (brought into 16..=1200 × 16..=800),
/// keeping it on its edge. Nothing without a pill.
void layout(app::ShellApp& app, std::uint32_t width, std::uint32_t height);

/// Snaps the pill to the nearest edge of its display, sends its page the
/// event `indicator.edge` {"edge"}, remembers its frame under "pill" and
/// writes the window memory at once. Nothing without a pill.
void snap(app::ShellApp& app, app::Steps& steps);

/// Lets the user drag the pill with the mouse from the event being handled,
/// then snaps it. Nothing without a pill.
void drag(app::ShellApp& app, app::Steps& steps);

/// Shows (`on`) or hides the panel; the pill stays either way. In a journey
/// run the panel is not touched and {"event":"indicator_show","ms","on"} is
/// logged instead. Nothing without a pill.
void show(app::ShellApp& app, bool on);

/// {"windows":[the panel's window number]}, with "kept_out_of_picture":"failed"
/// when the pill asked to be kept out of capture and that failed; none without
/// a pill (the caller answers "no_pill").
[[nodiscard]] std::optional<nlohmann::json> sign_report(const app::ShellApp& app);

/// Asks that the window of the surface `label` (the pill's panel for
/// `indicator`) be shown to or kept out of screen capture, and answers
/// {"window","result"}. X11 keeps no window out of a capture: "shown" is
/// "supported", "blank" and "excluded" are "failed". For the pill the mode and
/// result are kept. None when the surface has no window (the caller answers
/// "no_window").
[[nodiscard]] std::optional<nlohmann::json> window_capture(app::ShellApp& app, std::string_view label,
                                                           CaptureMode mode);

/// The key of the pill's frame in the window memory (`ShellApp::frames`).
inline constexpr std::string_view kMemoryKey = "pill";

}  // namespace brindlet_shell::pill

namespace brindlet_shell::screen {

/// The height of the first display (900 when there is none).
[[nodiscard]] std::uint32_t primary_height();
/// Every display's work area (the part panels and docks leave free), in the
/// system's order, as top-left rectangles; empty without a display.
[[nodiscard]] std::vector<pill::Rect> work_areas();

}  // namespace brindlet_shell::screen

namespace brindlet_shell::app {

/// The pill while it exists: its panel and page, the edge it sits on, its
/// frame as last set or read, and the capture mode last asked for with its
/// result. Dropping it closes the panel and its page.
struct Pill {
  GtkWidget* panel = nullptr;
  WebPage page;
  pill::PillEdge edge = pill::PillEdge::top;
  pill::Rect frame;
  pill::CaptureMode capture_mode = pill::CaptureMode::excluded;
  std::string capture_result = "failed";

  Pill() = default;
  Pill(const Pill&) = delete;
  Pill& operator=(const Pill&) = delete;
  ~Pill();
};

}  // namespace brindlet_shell::app
