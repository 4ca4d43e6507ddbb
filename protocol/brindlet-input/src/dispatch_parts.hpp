// The dispatcher's parts, shared between its source files.
#pragma once

#include "brindlet_input/core.hpp"
#include "brindlet_input/events.hpp"

namespace brindlet_input::detail {

/// Controller events, after their routing. Returns whether a timer was added.
bool dispatch_pad(InputCore& core, Client& c, const InputEvent& e, Instant now);
/// Pointer, wheel, touch and pen events, after their routing. Returns
/// whether a timer was added.
bool dispatch_pointer(InputCore& core, Client& c, const InputEvent& e, Instant now);
/// A key of a client that plays with its keyboard, after its routing.
void dispatch_kbm_key(InputCore& core, Client& c, const event::Key& k);

inline constexpr std::uint32_t guide_button = 0x400;
inline constexpr std::uint32_t misc_button = 0x20000;
inline constexpr std::uint32_t back_button = 0x20;

}  // namespace brindlet_input::detail
