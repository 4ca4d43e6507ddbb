// The enumerations of the host's state that the model's people operations and the
// outcome queue carry, with their snake_case words.
//
// `Level`, `CameBy` and `AskFor` live with the typed readers (node.hpp); the ones here
// are those only the host side uses. Each is numbered from 0 in the order listed, and
// the number is the order a reader or writer of the word must keep.
#pragma once

#include "brindlet_model/node.hpp"

#include <cstdint>
#include <string_view>

namespace brindlet_model {

/// Who hosting lets in: off 0, only_me 1, everyone 2.
enum class Scope : std::uint8_t { Off = 0, OnlyMe = 1, Everyone = 2 };

/// Where the view link can be reached from: anywhere 0, this_network 1, nowhere 2.
enum class ReachMode : std::uint8_t { Anywhere = 0, ThisNetwork = 1, Nowhere = 2 };

/// Why a session ends: left 0, removed 1, hosting_changed 2, idle 3, lost 4,
/// host_ended 5. A removal through the view link is told with the code "link_ended".
enum class EndReason : std::uint8_t { Left = 0, Removed = 1, HostingChanged = 2, Idle = 3, Lost = 4, HostEnded = 5 };

/// The `why` of the `person.left` moment: left 0, removed 1, hosting_changed 2, idle 3.
enum class LeftWhy : std::uint8_t { Left = 0, Removed = 1, HostingChanged = 2, Idle = 3 };

[[nodiscard]] std::string_view word(Scope scope) noexcept;
[[nodiscard]] std::string_view word(ReachMode mode) noexcept;
[[nodiscard]] std::string_view word(EndReason reason) noexcept;
[[nodiscard]] std::string_view word(LeftWhy why) noexcept;

/// The `code` that `session.ended` carries for a reason: the reason's word, except
/// "link_ended" for a removal through the view link.
[[nodiscard]] std::string_view end_code(EndReason reason, bool via_view_link) noexcept;

}  // namespace brindlet_model
