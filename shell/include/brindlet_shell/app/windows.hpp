// The frame windows (the main window and one window per squad): squad windows,
// the calls whose names begin with "frame." that pages use to act on their own
// window, the `frame` event, closing with the page's last word, and placing
// windows where they were left. Main thread only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brindlet_shell/app/shell_app.hpp"
#include "brindlet_shell/memory.hpp"

typedef struct _GtkWidget GtkWidget;

namespace brindlet_shell::app {

/// A squad window's content size and least content size (points).
inline constexpr int kSquadWidth = 1100, kSquadHeight = 720;
inline constexpr int kSquadMinWidth = 640, kSquadMinHeight = 420;

/// Whether `id` names a squad: 1 to 64 ASCII letters, digits, "-" or "_".
[[nodiscard]] bool squad_id_ok(std::string_view id);

/// Whether `label` is a frame window's (`main` or `squad:...`).
[[nodiscard]] bool is_frame_label(std::string_view label);

/// The window key a label's frame is remembered under: `main` or `squad`.
[[nodiscard]] std::string frame_key(std::string_view label);

/// Opens the squad window `squad:<id>` showing `next/index.html?squad=<id>`,
/// or brings the open one forward (not with the no-focus flag). False for an
/// id that is refused or a window that cannot be made.
bool open_squad_window(ShellApp& app, const std::string& id);

/// The frame window of `label`: only `main` and `squad:...` labels.
[[nodiscard]] Window* frame_window(ShellApp& app, std::string_view label);

/// A frame window's state as the desktop reports it.
struct FrameState {
  bool maximized = false, fullscreen = false, focused = false;
  bool operator==(const FrameState&) const = default;
};
[[nodiscard]] FrameState frame_state(const Window& window);
[[nodiscard]] nlohmann::json frame_state_value(const FrameState& state);

/// Sends `frame` to the page of `label` when its window's state differs from
/// the last one its page was told.
void send_frame_event(ShellApp& app, std::string_view label);

/// Whether `frame.controls` arguments are acceptable: `maximize` absent, null,
/// or {right, top, width, height}, numbers from 0 to 4096, width and height above 0.
[[nodiscard]] bool controls_ok(const nlohmann::json& args);

/// One `frame.` call from `label`: its answer, or "no_frame" (not a frame
/// window), "unknown_call" or "bad_args". A successful one is followed by the
/// `frame` event when the state changed.
[[nodiscard]] std::expected<nlohmann::json, std::string> frame_call(ShellApp& app, std::string_view label,
                                                                    std::string_view name,
                                                                    const nlohmann::json& args);

/// Closes the window of `label`: remembers its frame, drops it from the window
/// map and hides it, then tells its page `closing` and keeps the page for at
/// most a second while its listeners run.
void close_window(ShellApp& app, const std::string& label);

/// Remembers the frame of the window `label` under its key and writes
/// `windows.json` (errors ignored). Nothing in a journey run's quit: callers decide.
void remember_frame(ShellApp& app, const std::string& label);

/// Every display's rectangle in physical pixels.
[[nodiscard]] std::vector<memory::Rect> display_rects();

/// Places a new frame window at the frame remembered under `key` when that
/// lies on a display; otherwise the system places it at its default size.
void place_remembered(ShellApp& app, GtkWidget* window, const std::string& key);

/// Makes `window` a frame window: no system title bar, and its state changes,
/// focus changes and close requests handled for its page.
void make_frame_window(ShellApp& app, Window& window);

}  // namespace brindlet_shell::app
