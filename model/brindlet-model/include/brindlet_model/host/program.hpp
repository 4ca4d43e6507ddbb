// The host program as the model sees it: the host state it holds, and what only the
// program can do (render the `host` domain, end a person's session, drop the source
// list).
//
// The host program implements this over its own state; tests implement it over a
// fixture. Every call happens under the model service's lock on the host's thread,
// and none may wait on another thread or call back into the model service's lock.
#pragma once

#include "brindlet_model/core.hpp"
#include "brindlet_model/host/state.hpp"
#include "brindlet_model/host/words.hpp"
#include "brindlet_model/value.hpp"

#include <cstdint>
#include <string_view>

namespace brindlet_model {

class Program {
public:
    virtual ~Program() = default;

    /// The host state, which holds the model.
    [[nodiscard]] virtual HostState& host_state() = 0;

    /// The `host` domain's value built from the program state: a `Map` with the
    /// sessions part and the people rows. Never fails.
    [[nodiscard]] virtual Value render_host() = 0;

    /// Ends `person`'s session for `reason`, and tells the person `session.ended` with
    /// the reason's code (`end_code`) or, for a removal by the owner that does not come
    /// from the view link, `session.removed`. Never fails; an unknown person is
    /// ignored.
    virtual void end_session(std::string_view person, EndReason reason, bool via_view_link, std::int64_t now) = 0;

    /// Drops the source list and the per-source data the program keeps for it; called
    /// when nobody watches `share.sources` any more.
    virtual void forget_sources() = 0;

    /// Sets hosting to `scope` (keeping `because` only for everyone; clearing the mark
    /// that Everyone ended by itself) and gives the ids the new scope cuts, in row
    /// order, without removing anyone: nobody for everyone, everyone for off, all but
    /// the own devices out of their waiting period (`waiting_until` none or at or
    /// before `now`) for only_me.
    static std::vector<std::string> set_scope(Hosting& hosting, Scope scope, std::optional<Because> because,
                                              const std::vector<PersonRow>& people, std::int64_t now);

    /// The model of the host state.
    [[nodiscard]] Model& model() { return host_state().model; }

    /// Renders the `host` domain and sets it, which publishes every change.
    void refresh_model();

    /// Takes the model's watch events and reacts to the watching of `share.sources`:
    /// when nobody watches it any more, drops the list and refreshes the model; in
    /// both cases queues `SourcesWatched`. Other events are dropped.
    void refresh_sources();
};

/// The program over a host state alone: renders an empty `host` value, ends nothing
/// and keeps no sources. For tools, benchmarks and fuzz targets that run the model
/// without a host program around it.
class BareProgram final : public Program {
public:
    HostState state;

    HostState& host_state() override { return state; }
    Value render_host() override { return Value(Map{}); }
    void end_session(std::string_view, EndReason, bool, std::int64_t) override {}
    void forget_sources() override {}
};

}  // namespace brindlet_model
