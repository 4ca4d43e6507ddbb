// How a run ended, in the words of the `ended` line and the exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_player {

struct RunOutcome {
  enum class Kind : std::uint8_t {
    Failed,      ///< `text`: what went wrong
    Kicked,      ///< the host removed me
    Ended,       ///< `text`: the end's word
    Unreachable, ///< the computer could not be reached
  };
  Kind kind = Kind::Ended;
  std::string text;

  /// From the run's failure kind (its exit status), the end reason the net
  /// thread gave last, the error message if the run failed, and whether it
  /// ever connected: an error message is a failure with it; once connected
  /// `kicked` is kicked, `host_ended` ends with "host_ended", `quit_requested`
  /// with "left" and anything else with "lost"; never connected, kind 4 is
  /// unreachable and any other ends with "unreachable".
  [[nodiscard]] static RunOutcome decide(std::uint8_t failure_kind, std::string_view end_reason,
                                         const std::optional<std::string>& error, bool connected);

  /// The word of a failure kind: 0 and 5 "refused", 2 "usage", 3 "identity",
  /// 4 "unreachable", 6 "not_hosting", 7 "stream_failed", 8 "lost", 9 "busy";
  /// none for 1 and any other.
  [[nodiscard]] static std::optional<std::string_view> word(std::uint8_t failure_kind) noexcept;

  friend bool operator==(const RunOutcome&, const RunOutcome&) = default;
};

}  // namespace brindlet_player
