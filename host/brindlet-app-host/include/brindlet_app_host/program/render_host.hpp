// The `host` domain's value rendered from the host state (`Program::render_host`).
//
// The root holds `computer`, `hosting`, `reach` and `share` always and `settings`
// while the host state holds its settings groups. Rendering copies out of the host
// state alone: it does no I/O, calls no platform operation and changes nothing, so
// the refresh that runs after nearly every change stays cheap, and a refresh with
// nothing changed renders a value equal to the one the model holds.
#pragma once

#include <brindlet_model/host/state.hpp>
#include <brindlet_model/value.hpp>

namespace brindlet_app_host {

/// `hosting`: {`scope`, `ended_by_itself`, `because` {`kind` "squad", `id`, `name`}
/// while hosting was turned on for a squad}.
brindlet_model::Value render_hosting(const brindlet_model::Hosting& hosting);

/// `share`: {`source` while one is chosen, `state`, `receiving`, `sound` {`mode`,
/// `apps`}, `sources` while the list is held open, `sign` {`mode`,
/// `kept_out_of_picture`, `attached`}, `encoder` once known}.
brindlet_model::Value render_share(const brindlet_model::HostState& state);

/// The root of the `host` value.
brindlet_model::Value render_host(const brindlet_model::HostState& state);

}  // namespace brindlet_app_host
