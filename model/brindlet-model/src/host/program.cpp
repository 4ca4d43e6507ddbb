#include "brindlet_model/host/program.hpp"

namespace brindlet_model {

Value Program::render_session() { return Value(Map{{"sessions", Value(Rows{})}}); }

bool Program::install_due_update(HostState& state) {
    Update& update = state.update;
    if (update.stage != UpdateStage::Ready) return false;
    bool due = false;
    if (update.when == ApplyWhen::Now) {
        due = true;
    } else if (update.when == ApplyWhen::NobodyConnected) {
        due = state.people.empty();
    } else {
        due = state.people.empty() && state.settings.has_value() && state.settings->update_by_itself;
    }
    if (!due) return false;
    std::string version = update.version.value_or(std::string());
    update = Update{UpdateStage::Applying, std::nullopt, version};
    state.outcomes.push_back(outcome::ApplyUpdate{std::move(version)});
    return true;
}

void Program::refresh_model() {
    // Installing first lets the tree rendered next already show the update applying.
    install_due_update(host_state());
    refresh_host();
    model().set_value("session", render_session());
    refresh_sources();
}

void Program::refresh_host() { model().set_value("host", render_host()); }

void Program::refresh_sources() {
    static const Path sources{"share", "sources"};
    for (const WatchEvent& event : model().take_watch_events()) {
        if (event.domain != "host" || event.path != sources) continue;
        if (!event.watched) {
            forget_sources();
            refresh_model();
        }
        host_state().outcomes.push_back(outcome::SourcesWatched{event.watched});
    }
}

}  // namespace brindlet_model
