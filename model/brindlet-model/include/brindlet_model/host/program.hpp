// The host program as the model sees it: the host state it holds, and what only the
// program can do (render the `host` domain, end a person's session, drop the source
// list).
//
// The host program implements this over its own state; tests implement it over a
// fixture. Every call happens under the model service's lock on the host's thread,
// and none may wait on another thread or call back into the model service's lock.
#pragma once

#include "brindlet_model/core.hpp"
#include "brindlet_model/host/outcome.hpp"
#include "brindlet_model/host/session_entry.hpp"
#include "brindlet_model/host/state.hpp"
#include "brindlet_model/host/words.hpp"
#include "brindlet_model/value.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace brindlet_model {

class Program {
public:
    virtual ~Program() = default;

    /// The host state, which holds the model.
    [[nodiscard]] virtual HostState& host_state() = 0;

    /// The `host` domain's value built from the program state: a `Map` with the
    /// sessions part and the people rows. Reads only the program state (no I/O, no
    /// platform call) and changes nothing. Never fails.
    [[nodiscard]] virtual Value render_host() = 0;

    /// The `session` domain's value: a `Map` holding the `Rows` `sessions`. Here the
    /// kept session entries alone (`session_value`); a program that knows its
    /// connected people renders their live rows first.
    [[nodiscard]] virtual Value render_session();

    /// Ends `person`'s session for `reason`, and tells the person `session.ended` with
    /// the reason's code (`end_code`) or, for a removal by the owner that does not come
    /// from the view link, `session.removed`. Never fails; an unknown person is
    /// ignored.
    virtual void end_session(std::string_view person, EndReason reason, bool via_view_link, std::int64_t now) = 0;

    /// Takes the kept session entry of `person` out of the host state and gives it
    /// (none when there is none). Called when the person is admitted again and when
    /// the last model session acting for the person closes; the caller refreshes.
    std::optional<SessionEntry> remove_session_entry(std::string_view person);

    /// The settings the rewind keeper follows: none while the host state lacks its
    /// rewind or its clips part; else the chosen size, the apps never recorded, the
    /// length, on, whether watchers may clip, who may go back before they joined and
    /// whether the owner keeps the last moments for their own clips.
    [[nodiscard]] std::optional<outcome::RewindSettings> rewind_outcome();

    /// Tells the owner once that Rewind keeps the last moments: while Rewind is on and
    /// the notice was not told, marks it told, tells the owner `rewind.first_on`
    /// {`length_s`} at `now` and queues `RewindFirstOnTold`, so that the settings keep
    /// it across restarts. Answers whether it told. Refreshes nothing.
    bool tell_rewind_first_on(std::int64_t now);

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

    /// Brings the model up to date with the program state, in this order:
    /// 1. a ready update whose time has come is installed: the update state becomes
    ///    applying with the same version and `ApplyUpdate` with that version is queued.
    ///    Its time has come when the owner chose "now"; or chose "nobody_connected"
    ///    and nobody is connected; or chose nothing, nobody is connected, the settings
    ///    groups are present and `update_by_itself` is on;
    /// 2. the `host` domain is set from `render_host` (`refresh_host`);
    /// 3. the `session` domain is set from `render_session`;
    /// 4. the source list follows its watchers (`refresh_sources`).
    /// The model publishes only what changed; a refresh with nothing changed sends
    /// nothing and raises no revision.
    void refresh_model();

    /// Step 2 of `refresh_model`: sets the `host` domain from `render_host`. A program
    /// that can tell that nothing the value is rendered from has changed since the
    /// value it set last (and that nobody else has set the domain since) may skip the
    /// rendering: the model would find the new value equal and publish nothing.
    virtual void refresh_host();

    /// Step 1 of `refresh_model` alone: answers whether the update was installed.
    static bool install_due_update(HostState& state);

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
