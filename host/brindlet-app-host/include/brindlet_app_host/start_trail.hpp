// StartTrail: the process-wide record of start-up steps that problem reports
// carry. The entry starts it; the entry and the program's start add steps; the
// program's run takes it once, after which no more steps are recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlet_app_host {

namespace start_trail {
/// Drops an earlier trail and starts an empty one now (monotonic clock).
void begin();
/// The steps so far, each a step word and the milliseconds since the step
/// before (or since the start); marks the trail closed. Nothing when the trail
/// was never begun.
std::optional<std::vector<std::pair<std::string, std::uint64_t>>> take();
}  // namespace start_trail

namespace reports {
/// Appends a step (its word cleaned by clean_word) unless the trail is absent or
/// closed.
void note_recent(std::string_view word);
}  // namespace reports

}  // namespace brindlet_app_host
