// The wire's key codes (Windows virtual-key codes) as X keysyms, and the X
// keysym of a typed character.
#pragma once

#include <cstdint>
#include <optional>

namespace brindlet_input_mac::keys {

/// An X keysym (a 29-bit number; 0 is NoSymbol).
using Keysym = std::uint32_t;

/// How many wire codes have a keysym.
inline constexpr std::size_t mapped_codes = 114;

/// The keysym that wire code `vk` posts: letters as their lower-case keysym
/// (the X server's modifier state makes the capital), digits, the keypad,
/// F1..F20, the editing, navigation and modifier keys and the punctuation keys
/// of a US layout. None for every other code (F21..F24, Pause, Print Screen,
/// Num Lock, Scroll Lock, the mouse and browser codes, ...): those post nothing.
std::optional<Keysym> keysym_of_vk(std::uint16_t vk);

/// The keysym that types `scalar`: the control characters that have a key of
/// their own (backspace, tab, line feed and carriage return as Return, escape,
/// delete), the Latin-1 characters as themselves, every other character as
/// 0x01000000 + its code. None for the other control characters, which type
/// nothing.
std::optional<Keysym> keysym_of_char(std::uint32_t scalar);

}  // namespace brindlet_input_mac::keys
