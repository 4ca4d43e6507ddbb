// The input runtime the program keeps for its whole run, chosen by `--input`:
// `log` posts nothing and writes a line per input call, with a probe that
// knows nothing of the desktop; `off` has no runtime. This build has no
// injector that posts to the real desktop yet, so `real` has no runtime
// either, and viewers' input stays unapplied there.
#pragma once

#include "brindlet_app_host/cli.hpp"

#include <brindlet_input/runtime.hpp>

#include <expected>
#include <memory>
#include <string>

namespace brindlet_app_host {

/// Starts the runtime for `mode` (its thread "input-timers" runs until the
/// last holder drops it); null where the mode has none. Fails with the
/// runtime's text when its thread cannot be started.
std::expected<std::shared_ptr<brindlet_input::InputRuntime>, std::string> start_input_runtime(InputMode mode);

}  // namespace brindlet_app_host
