// Bringing everything that depends on the shared source in line with a new one:
// the stored settings, the picture plan, the encoder probe's size, the picture
// facts, the marks overlay, the program's share record, the window watch, the
// video pipelines, the subscriptions set aside by a failure, the sound target and
// the input geometry, in that order.
#pragma once

#include "brindlet_app_host/platform/records.hpp"
#include "brindlet_app_host/pump/context.hpp"
#include "brindlet_app_host/pump/window_watch.hpp"

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

namespace brindlet_app_host::pump {

/// The capture choice under `--fixture`, where nothing real is captured: the
/// platform's real sources (`VtDrag`, `Desktop`, `Wgc`, `Display`, `Window`)
/// become `Synthetic` for a window and the test pattern `Vt` for a screen; the
/// synthetic, file and pattern choices stay.
platform::SourceSpec fixture_choice(const platform::SourceSpec& choice, bool window);

/// What the restart touches. The callables may be empty where the program lacks
/// the part (no encoder probe running, no marks overlay, no input core).
struct RestartContext {
  /// The host runs with `--fixture`.
  bool fixture = false;
  /// Stores the settings' `source` {kind word "screen"/"window", id} and writes the
  /// settings file under the settings mutex; a failed write is not reported.
  std::function<void(std::string_view kind, std::string_view id)> store_source;
  PlanCell& plan;
  /// Hands the running encoder probe the largest picture size and the rate.
  std::function<void(std::pair<std::uint32_t, std::uint32_t> size, std::uint32_t fps)> probe_set_size;
  /// Refreshes the picture facts.
  std::function<void()> refresh_picture;
  /// Hands the marks overlay the source and the picture size.
  std::function<void(const platform::SourceInfo& source, std::uint32_t width, std::uint32_t height)> marks_set_source;
  ProgramState& state;
  WindowWatchTable& watches;
  /// Raises the pump's wake-up; the window watch's listener calls it.
  std::function<void()> wake_pump;
  TrackPort& tracks;
  std::function<void()> refresh_sound_target;
  std::function<void(const platform::SourceInfo& source)> set_input_geometry;
};

/// Moves the program to `source` (the eleven steps in the header's order). The
/// video family is rebuilt only when the plan changed; the set-aside subscriptions
/// are subscribed again in ascending session id, a failure logged (warn, "host")
/// as "session {}: {} again: {}" and the next one tried, sessions the table no
/// longer knows skipped silently.
void restart_share_source(RestartContext& context, platform::SourceInfo source);

/// Registers the watch on the shared window (replacing its listener with one that
/// calls `wake_pump`) or, when no window with a valid number is shared, drops the
/// program's watch.
void watch_shared_window(ProgramState& state, WindowWatchTable& watches, const std::function<void()>& wake_pump);

}  // namespace brindlet_app_host::pump
