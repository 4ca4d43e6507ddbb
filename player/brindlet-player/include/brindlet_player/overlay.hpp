// The interface's requests to the host: the few interface actions that are model
// commands (ask for more control, my own controls off or on, leave, my
// microphone, a clip), queued in the replica with a local override where the
// outcome is plain, so that my session row shows it before the host's update;
// and my own session row read back with those overrides written in.
//
// Main thread only, like the replica.
#pragma once

#include <optional>
#include <string_view>

#include "brindlet_model/replica.hpp"
#include "brindlet_model/value.hpp"
#include "brindlet_player/model.hpp"
#include "brindlet_player/ui_action.hpp"

namespace brindlet_player {

/// The path of my session row in the `session` domain: `sessions`, then the id.
[[nodiscard]] brindlet_model::Path session_path(std::string_view session_id);

namespace overlay {

/// Queues the host command of `action`, if it has one, in `replica`:
/// - `Interface` (an ask; `on` 0, 1, 2 for a controller, mouse and keys, Point
///   and draw): `person.ask` {want};
/// - `ControlsOff`: `session.set_controls` {off}, overriding my row's `controls_off`;
/// - `Leave`: `session.leave` {};
/// - `Microphone`: `session.set_microphone` {on}, overriding my row's `microphone.on`;
/// - `DismissClip` (a new clip of the last 30 seconds): `clip.make` {seconds: 30}.
/// Each takes the replica's next command id, waits for its answer and hands the
/// action back with it. An override names my row by its id (the empty id when
/// there is no row to read). Any other action, and an ask of another `on`,
/// queues nothing. Gives the command's id, or none.
std::optional<std::uint64_t> command_for(brindlet_model::Replica& replica, const UiAction& action);

/// My session row with the pending overrides written in: the `session` domain's
/// `sessions` rows read through `SessionView::from_value`, rows that do not read
/// skipped, the first that reads. None without the domain, without a `sessions`
/// table, or when no row reads.
[[nodiscard]] std::optional<SessionView> my_session(const brindlet_model::Replica& replica);

}  // namespace overlay
}  // namespace brindlet_player
