// The waiting and ended screens' content: the texts, the reason words that pick
// them, the buttons, and the avatar shown for the owner. Names from the host go
// into the texts as data only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlet_player/model.hpp"
#include "brindlet_player/ui_action.hpp"

namespace brindlet_player::ui {

/// The owner's name, trimmed of white space; none when absent or blank.
[[nodiscard]] std::optional<std::string> owner_name(const SessionTarget& target);

/// `text` with a leading lower-case "the computer" written "The computer".
[[nodiscard]] std::string capitalise_computer(std::string text);

/// Seconds as minutes, a colon and two-digit seconds ("1:05").
[[nodiscard]] std::string minutes_seconds(std::uint64_t seconds);

/// A person's round badge: an opaque colour and one upper-case character.
struct Avatar {
  std::uint32_t colour = 0;  ///< 0xRRGGBB
  std::string initial;       ///< one character, UTF-8

  /// The avatar of `name`, none without a name. The colour hashes the name as
  /// given (five colours); the initial is the trimmed name's first character in
  /// upper case, "?" when the trimmed name is empty.
  [[nodiscard]] static std::optional<Avatar> for_name(std::optional<std::string_view> name);
  friend bool operator==(const Avatar&, const Avatar&) = default;
};

/// The waiting screen's title and the line under it.
struct WaitingContent {
  std::string title;
  std::optional<std::string> line;
  friend bool operator==(const WaitingContent&, const WaitingContent&) = default;

  /// The texts for `phase` (asking or connecting; none for other phases).
  [[nodiscard]] static std::optional<WaitingContent> for_phase(const SessionTarget& names, SessionPhase::Kind phase);
};

/// The ended screen's card.
struct EndedContent {
  std::string title;
  std::string subtitle;
  std::optional<std::string> button;  ///< the join button's label, if the reason has one

  /// The reason a screen knows for an ended word ("host_full" → "full",
  /// "timed_out" → "timeout"); words no row names stay as they are.
  [[nodiscard]] static std::string reason(std::string_view word);
  /// The card for a reason (from `reason`); an unknown reason gives "The
  /// session ended".
  [[nodiscard]] static EndedContent for_reason(const SessionTarget& names, std::string_view reason);
  friend bool operator==(const EndedContent&, const EndedContent&) = default;
};

/// A button on the waiting or ended screen.
struct ScreenButton {
  std::string label;
  UiAction action;
  friend bool operator==(const ScreenButton&, const ScreenButton&) = default;
};

}  // namespace brindlet_player::ui
