#include "brindlet_model/host/program.hpp"

namespace brindlet_model {

void Program::refresh_model() { model().set_value("host", render_host()); }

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
