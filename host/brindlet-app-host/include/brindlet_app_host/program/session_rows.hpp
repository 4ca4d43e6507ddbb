// The `session` domain on this host: one row per connected person (phase `playing`),
// then the entries the host kept after it ended a session itself (`removed` or
// `ended`), so that a viewer learns why before its session closes. Each viewer's
// grant lets it read exactly its own row, `sessions.<id>`.
//
// Live rows are rendered from the host state at every refresh and never kept; the
// kept entries live in the host state (`kept_sessions`), since the programs over it
// are short-lived. Everything here runs under the model service's lock.
#pragma once

#include <brindlet_model/host/session_entry.hpp>
#include <brindlet_model/host/state.hpp>
#include <brindlet_model/host/words.hpp>
#include <brindlet_model/value.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace brindlet_app_host {

/// A delay above this many milliseconds makes a connection slow when the reading
/// itself does not say so.
inline constexpr std::int64_t slow_above_ms = 119;

/// The live entry of one connected person, with `now` (wall-clock ms) deciding
/// whether an own device is still in its waiting period.
brindlet_model::SessionEntry live_session_entry(const brindlet_model::HostState& state,
                                                const brindlet_model::PersonRow& row, std::int64_t now);

/// `Program::session_entries`: one live entry per person in the people list, in its
/// order, then every kept entry (in byte order of the id) whose person is not
/// connected: a person connected again sees the live entry, never the old one.
std::vector<brindlet_model::SessionEntry> session_entries(const brindlet_model::HostState& state, std::int64_t now);

/// The `session` value of `session_entries`.
brindlet_model::Value render_session(const brindlet_model::HostState& state, std::int64_t now);

/// `Program::end_session`: records why the host ended `person`'s session.
///
/// The entry is the person's in `session_entries` (live, or kept by an earlier
/// ending); without one, the row last published at `sessions.<person>` read back
/// (`SessionEntry::read`). With neither (no `session` domain, no row, a row that
/// fails any reader) nothing changes and nothing is told.
///
/// The phase follows the reason: left, hosting_changed, idle, lost and host_ended
/// end with their own word as the code; a removal through the view link ends with
/// "link_ended"; any other removal is `removed`, with the removal {rejoin_at: `now`
/// + 120000, scope_allows: hosting is everyone, or only_me for an own device,
/// invited: false}. The ask is cleared and may_ask emptied. The person is told
/// `session.removed` {} or `session.ended` {code} at `now`, and the entry is kept in
/// place of an earlier one. The published row changes at the next refresh.
void end_session(brindlet_model::HostState& state, std::string_view person, brindlet_model::EndReason reason,
                 bool via_view_link, std::int64_t now);

}  // namespace brindlet_app_host
