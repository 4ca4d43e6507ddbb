/*
 * Keeps the model's `host` and `session` values in step with the host state, and queues in that
 * state the outcomes that ask for work to be done. A refresh starts an update that has fallen due,
 * renders both values, and then works through the watch events, which may drop state and set off
 * another refresh. A change to the host state reaches those two values with the next refresh;
 * removing a session entry or telling the first rewind does not run one itself.
 */
#include "brindlet_model/host/program.hpp"

namespace brindlet_model {

Value Program::render_session() {
    std::vector<SessionEntry> kept;
    kept.reserve(host_state().kept_sessions.size());
    for (const auto& [id, entry] : host_state().kept_sessions) kept.push_back(entry);
    return session_value(kept);
}

// The entry is moved out before the erase, which would destroy it, so the caller ends up owning
// it. An unknown person gives nullopt and changes nothing.
std::optional<SessionEntry> Program::remove_session_entry(std::string_view person) {
    auto& kept = host_state().kept_sessions;
    const auto it = kept.find(person);
    if (it == kept.end()) return std::nullopt;
    SessionEntry entry = std::move(it->second);
    kept.erase(it);
    return entry;
}

std::optional<outcome::RewindSettings> Program::rewind_outcome() {
    const HostState& state = host_state();
    // Both records are needed, because `recording` comes from the clips and the rest from the
    // rewind.
    if (!state.rewind || !state.clips) return std::nullopt;
    const RewindRecord& r = *state.rewind;
    // The owner's choice, not the size memory lets it keep: the executor stores it, and
    // the keeper walks down from it by itself.
    return outcome::RewindSettings{r.chosen, r.never_recorded, r.length_s, r.on, r.clips, r.before_joined,
                                   state.clips->recording};
}

bool Program::tell_rewind_first_on(std::int64_t now) {
    HostState& state = host_state();
    if (!state.rewind || !state.rewind->on || state.rewind->first_on_told) return false;
    // The flag makes this happen once: a later call finds it set, returns false, and queues
    // neither the moment nor the outcome again.
    state.rewind->first_on_told = true;
    state.model.tell_moment("owner", "rewind.first_on", now, Value(Map{{"length_s", Value(state.rewind->length_s)}}));
    state.outcomes.emplace_back(outcome::RewindFirstOnTold{});
    return true;
}

bool Program::install_due_update(HostState& state) {
    Update& update = state.update;
    if (update.stage != UpdateStage::Ready) return false;
    bool due = false;
    if (update.when == ApplyWhen::Now) {
        due = true;
    } else if (update.when == ApplyWhen::NobodyConnected) {
        due = state.people.empty();
    } else {
        // Also reached when no choice was made, as an empty `when` equals neither case above. The
        // update then waits for an empty house and for the owner's leave to update by itself;
        // absent settings count as no leave.
        due = state.people.empty() && state.settings.has_value() && state.settings->update_by_itself;
    }
    if (!due) return false;
    std::string version = update.version.value_or(std::string());
    // Leaving Ready is what stops the next refresh from queueing a second ApplyUpdate. The version
    // is copied here, since the outcome below takes the original by move.
    update = Update{UpdateStage::Applying, std::nullopt, version};
    state.outcomes.push_back(outcome::ApplyUpdate{std::move(version)});
    return true;
}

void Program::refresh_model() {
    // Installing first lets the tree rendered next already show the update applying.
    install_due_update(host_state());
    refresh_host();
    // The session is rendered before the watch events are handled, so an event that changes the
    // state has to refresh again.
    model().set_value("session", render_session());
    refresh_sources();
}

void Program::refresh_host() { model().set_value("host", render_host()); }

void Program::refresh_sources() {
    static const Path sources{"share", "sources"};
    static const Path apps{"apps"};
    for (const WatchEvent& event : model().take_watch_events()) {
        if (event.domain == "host" && event.path == apps) {
            // Nobody looks at the lists of programs any more: they go, so that the
            // next one to look gets them read afresh.
            if (!event.watched && host_state().apps) {
                // Dropped before the refresh, so that the nested pass renders without the lists
                // and finds none left to drop.
                host_state().apps.reset();
                refresh_model();
            }
            continue;
        }
        if (event.domain != "host" || event.path != sources) continue;
        if (!event.watched) {
            // The sources are forgotten and the model rendered without them before the outcome
            // reports that nobody watches.
            forget_sources();
            refresh_model();
        }
        host_state().outcomes.push_back(outcome::SourcesWatched{event.watched});
    }
}

}  // namespace brindlet_model
