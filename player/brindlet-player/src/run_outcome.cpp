/*
 * Sums up a finished run as a kind and a word, and gives the words for failure numbers.
 */
#include "brindlet_player/run_outcome.hpp"

namespace brindlet_player {

RunOutcome RunOutcome::decide(std::uint8_t failure_kind, std::string_view end_reason,
                              const std::optional<std::string>& error, bool connected) {
  // An error outranks everything else, even on a run that had connected.
  if (error) return RunOutcome{Kind::Failed, *error};
  if (connected) {
    if (end_reason == "kicked") return RunOutcome{Kind::Kicked, "kicked"};
    if (end_reason == "host_ended") return RunOutcome{Kind::Ended, "host_ended"};
    if (end_reason == "quit_requested") return RunOutcome{Kind::Ended, "left"};
    // Any other reason, an empty one included, counts as a lost connection.
    return RunOutcome{Kind::Ended, "lost"};
  }
  // Without a connection the end reason is ignored. The number decides the kind, while the word
  // stays the same.
  if (failure_kind == 4) return RunOutcome{Kind::Unreachable, "unreachable"};
  return RunOutcome{Kind::Ended, "unreachable"};
}

std::optional<std::string_view> RunOutcome::word(std::uint8_t failure_kind) noexcept {
  switch (failure_kind) {
    case 0: return "refused";
    case 2: return "usage";
    case 3: return "identity";
    case 4: return "unreachable";
    case 5: return "refused";
    case 6: return "not_hosting";
    case 7: return "stream_failed";
    case 8: return "lost";
    case 9: return "busy";
    default: return std::nullopt;
  }
}

}  // namespace brindlet_player
