// Pieces the interface state's source files share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "brindlet_player/ui/state.hpp"
#include "brindlet_player/ui_action.hpp"

namespace brindlet_player::ui::parts {

using std::chrono::milliseconds;

inline constexpr milliseconds hover_length{140};
inline constexpr milliseconds press_length{120};
inline constexpr milliseconds tooltip_recent{450};
inline constexpr milliseconds tooltip_delay{520};
inline constexpr milliseconds tooltip_appear{160};
inline constexpr milliseconds notice_appear{450};
inline constexpr milliseconds notice_leave{200};
inline constexpr milliseconds notice_plain{3600};
inline constexpr milliseconds notice_with_button{12000};
inline constexpr std::chrono::hours sticky_length{24};
inline constexpr milliseconds menu_open_length{280};
inline constexpr milliseconds menu_close_length{140};
inline constexpr milliseconds flip_length{370};
inline constexpr milliseconds over_settle{500};
inline constexpr milliseconds auto_hide{2600};
inline constexpr milliseconds must_see{400};
inline constexpr milliseconds leave_confirm_length{4000};
inline constexpr milliseconds ask_wait{30000};
inline constexpr milliseconds animation_tick{16};
inline constexpr milliseconds shimmer_period{1600};

inline constexpr std::string_view leave_label = "Leave";
inline constexpr std::string_view leave_confirm_label = "Leave? The clip is lost";

/// An action of `kind` with its parameter byte and value.
[[nodiscard]] constexpr UiAction act(UiActionKind kind, std::uint8_t parameter = 0, std::uint32_t value = 0) {
  return UiAction{static_cast<std::uint8_t>(kind), parameter, value};
}

/// Whether `at` lies less than `length` before `now` (and not after it).
[[nodiscard]] inline bool within(Clock::time_point at, Clock::duration length, Clock::time_point now) {
  return now >= at && now - at < length;
}

/// Progress of `length` since `at`, in thousandths, 0..1000.
[[nodiscard]] std::uint16_t thousandths(Clock::time_point at, Clock::duration length, Clock::time_point now);

/// "a controller", "mouse and keys" or "point and draw".
[[nodiscard]] std::string_view thing(brindlet_model::AskFor what);

}  // namespace brindlet_player::ui::parts
