// The operations a journey harness asks for over the journey door, carried
// out on the main thread: eval, show, size, tray, tray_item, state, snapshot
// and quit. Each answers exactly one JSON object (the door adds the `id`).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "brindlet_shell/app/events.hpp"
#include "brindlet_shell/app/shell_app.hpp"

namespace brindlet_shell::journey {

/// Carries out one operation and answers it through its channel, now or from
/// a completion (eval, snapshot, size); "tray" and "tray_item" go to the
/// tray. An eval on a page still loading is queued for the page and its
/// channel closed at once.
void handle_op(app::ShellApp& app, app::Steps& steps, app::JourneyOp& op);

/// The `state` value: {"alive","door","host","ms","pid","pill","surfaces"}.
[[nodiscard]] nlohmann::json state_value(const app::ShellApp& app);

}  // namespace brindlet_shell::journey
