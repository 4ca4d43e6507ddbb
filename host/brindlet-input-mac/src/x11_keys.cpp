/*
 * Maps numbers to keysyms with no X connection and no state that changes at run time. Wire codes
 * go through a table that is built and checked at compile time and then searched by halving;
 * characters need no table, since their keysyms follow from their codes by rule. Both lookups
 * return none for input without a keysym here, so callers must handle that.
 */
#include "brindlet_input_mac/x11_keys.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace brindlet_input_mac::keys {

namespace {

// Keysym values of <X11/keysymdef.h>, written out so that this table needs no
// X headers.
constexpr Keysym xk_backspace = 0xff08, xk_tab = 0xff09, xk_clear = 0xff0b, xk_return = 0xff0d,
                 xk_escape = 0xff1b, xk_delete = 0xffff, xk_home = 0xff50, xk_left = 0xff51, xk_up = 0xff52,
                 xk_right = 0xff53, xk_down = 0xff54, xk_prior = 0xff55, xk_next = 0xff56, xk_end = 0xff57,
                 xk_insert = 0xff63, xk_menu = 0xff67, xk_help = 0xff6a, xk_kana = 0xff27,
                 xk_kp_multiply = 0xffaa, xk_kp_add = 0xffab, xk_kp_subtract = 0xffad, xk_kp_decimal = 0xffae,
                 xk_kp_divide = 0xffaf, xk_kp_0 = 0xffb0, xk_f1 = 0xffbe, xk_shift_l = 0xffe1,
                 xk_shift_r = 0xffe2, xk_control_l = 0xffe3, xk_control_r = 0xffe4, xk_caps_lock = 0xffe5,
                 xk_alt_l = 0xffe9, xk_alt_r = 0xffea, xk_super_l = 0xffeb, xk_super_r = 0xffec;

using Entry = std::pair<std::uint16_t, Keysym>;

// Entries must be added in rising code order and number exactly `mapped_codes`. One too many
// indexes past the array, which compile-time evaluation rejects; one too few leaves a zero entry
// at the end, which the check below catches.
constexpr std::array<Entry, mapped_codes> build_table() {
  std::array<Entry, mapped_codes> t{};
  std::size_t n = 0;
  auto add = [&](std::uint16_t vk, Keysym sym) { t[n++] = {vk, sym}; };
  add(0x08, xk_backspace);
  add(0x09, xk_tab);
  add(0x0C, xk_clear);
  add(0x0D, xk_return);
  add(0x10, xk_shift_l);
  add(0x11, xk_control_l);
  add(0x12, xk_alt_l);
  add(0x14, xk_caps_lock);
  add(0x15, xk_kana);
  add(0x1B, xk_escape);
  add(0x20, 0x20);
  add(0x21, xk_prior);
  add(0x22, xk_next);
  add(0x23, xk_end);
  add(0x24, xk_home);
  add(0x25, xk_left);
  add(0x26, xk_up);
  add(0x27, xk_right);
  add(0x28, xk_down);
  add(0x2D, xk_insert);
  add(0x2E, xk_delete);
  add(0x2F, xk_help);
  for (std::uint16_t d = 0; d < 10; ++d) add(0x30 + d, 0x30 + d);
  // Code 0x41 gives 0x61, the keysym of lower-case a.
  for (std::uint16_t l = 0; l < 26; ++l) add(0x41 + l, 0x61 + l);
  add(0x5B, xk_super_l);
  add(0x5C, xk_super_r);
  add(0x5D, xk_menu);
  for (std::uint16_t d = 0; d < 10; ++d) add(0x60 + d, xk_kp_0 + d);
  add(0x6A, xk_kp_multiply);
  add(0x6B, xk_kp_add);
  add(0x6D, xk_kp_subtract);
  add(0x6E, xk_kp_decimal);
  add(0x6F, xk_kp_divide);
  // The last one is code 0x83 with keysym 0xffd1.
  for (std::uint16_t f = 0; f < 20; ++f) add(0x70 + f, xk_f1 + f);
  add(0xA0, xk_shift_l);
  add(0xA1, xk_shift_r);
  add(0xA2, xk_control_l);
  add(0xA3, xk_control_r);
  add(0xA4, xk_alt_l);
  add(0xA5, xk_alt_r);
  // For printable ASCII the keysym equals the character code, so plain literals serve.
  add(0xBA, ';');
  add(0xBB, '=');
  add(0xBC, ',');
  add(0xBD, '-');
  add(0xBE, '.');
  add(0xBF, '/');
  add(0xC0, '`');
  add(0xDB, '[');
  add(0xDC, '\\');
  add(0xDD, ']');
  add(0xDE, '\'');
  add(0xFE, xk_clear);
  return t;
}

constexpr auto table = build_table();

constexpr bool sorted_without_repeats() {
  for (std::size_t i = 1; i < table.size(); ++i)
    if (table[i - 1].first >= table[i].first) return false;
  return table.back().first != 0;
}
static_assert(sorted_without_repeats(), "the key table is searched by halving: keep it sorted by wire code");

}  // namespace

std::optional<Keysym> keysym_of_vk(std::uint16_t vk) {
  // Finds the first entry not below `vk`: 0x13 lands on 0x14, and the comparison after it turns
  // that into none.
  const auto it = std::lower_bound(table.begin(), table.end(), vk,
                                   [](const Entry& e, std::uint16_t code) { return e.first < code; });
  if (it == table.end() || it->first != vk) return std::nullopt;
  return it->second;
}

std::optional<Keysym> keysym_of_char(std::uint32_t scalar) {
  switch (scalar) {
    case 0x08: return xk_backspace;
    case 0x09: return xk_tab;
    case 0x0A:
    case 0x0D: return xk_return;
    case 0x1B: return xk_escape;
    case 0x7F: return xk_delete;
    default: break;
  }
  // 0x80 to 0x9F are the second block of control characters, and 0x10FFFF is the last Unicode code
  // point.
  if (scalar < 0x20 || (scalar >= 0x80 && scalar < 0xA0) || scalar > 0x10FFFF) return std::nullopt;
  if (scalar < 0x100) return scalar;
  // The euro sign, 0x20AC, becomes 0x010020AC; codes that get here stay below bit 24, so the OR
  // equals an addition.
  return 0x01000000u | scalar;
}

}  // namespace brindlet_input_mac::keys
