// The input runtime the program keeps for its whole run, chosen by `--input`
// before the program starts:
// - `real` posts viewers' input to the X display through XTEST, makes virtual
//   game controllers through uinput, and asks the X display about windows and
//   the pointer. Without a display (or without XTEST) the host still starts,
//   with one warning, and every injection fails saying why.
// - `log` posts nothing and writes a line per input call; its pad driver
//   makes no pads ("no virtual pad driver").
// - `off` has no runtime, and the `input` track is not offered.
// With the X11 platform the desktop probe asks the X display; with the
// fixture platform (or no display) it knows nothing, so guests are never
// confined there.
#pragma once

#include "brindlet_app_host/cli.hpp"

#include <brindlet_input/runtime.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace brindlet_app_host {

/// What the runtime is started on.
struct InputStart {
  InputMode mode = InputMode::off;
  /// The host runs on the X11 platform (not `--fixture`): the desktop probe
  /// asks the X display.
  bool x11_platform = false;
  /// The X display; none: the `DISPLAY` environment variable.
  std::optional<std::string> display;
};

/// Starts the runtime for `start` (its thread "input-timers" runs until the
/// last holder drops it); null where the mode has none. Fails with the
/// runtime's text when its thread cannot be started. Logs (target "host") a
/// warning when `real` cannot post.
std::expected<std::shared_ptr<brindlet_input::InputRuntime>, std::string> start_input_runtime(const InputStart& start);

}  // namespace brindlet_app_host
