// The updater's way of ending its work at once when the host ends: a stop
// requested once, and callbacks registered by whatever is waiting (a timer, a
// connection, a name lookup) so that each of them gives up rather than holds
// the host's runtime open.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>

namespace brindlet_update {

/// Requested once, from any thread; never withdrawn.
using StopSignal = std::stop_source;

/// Keeps a callback registered with a stop signal while it lives (it runs at
/// once when the stop was already requested). Callbacks post to their own
/// runtime rather than touch it from the stopping thread.
using StopRegistration = std::optional<std::stop_callback<std::function<void()>>>;

}  // namespace brindlet_update
