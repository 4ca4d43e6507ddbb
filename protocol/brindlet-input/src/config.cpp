/*
 * Turns the text of a key-to-gamepad map into a table indexed by key code, and turns key presses
 * and releases into whole gamepad states through that table. Parsing has no failure result: an
 * item it cannot use adds a warning and the rest is still read. Each held key that has a target
 * carries a stamp from a rising press counter, and the whole state is rebuilt from the stamps on a
 * change. Since the stamps keep the order of presses, opposite stick directions can be settled
 * without any further state.
 */
#include "brindlet_input/config.hpp"

#include <algorithm>
#include <bitset>
#include <cmath>

#include <fmt/format.h>

namespace brindlet_input {

namespace {

constexpr std::string_view spaces = " \t\n\r\f\v";

// The result is a view into `s`, so it must not outlive that text. Text of blanks alone gives an
// empty view, which `parse` skips.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(spaces);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(spaces) - first + 1);
}

// Changes ASCII letters only and does not depend on the locale; other bytes pass through as they
// are.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of digits in `base` as a number, or nothing when there are none, a
// character is not a digit, or the number passes `limit` (so that leading
// zeros are fine and long runs cannot overflow).
std::optional<unsigned> number(std::string_view digits, unsigned base, unsigned limit) {
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    unsigned d;
    if (is_digit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * base + d;
    // Checking after each digit keeps the next step small: with base 16 and limit 255 the value
    // never passes 255 * 16 + 15 = 4095. "100" in base 16 goes 1, 16, 256 and is refused at the
    // third digit.
    if (value > limit) return std::nullopt;
  }
  return value;
}

struct Named {
  std::string_view name;
  std::uint8_t code;
};
constexpr Named key_names[] = {
    {"SPACE", 0x20},  {"ENTER", 0x0D}, {"TAB", 0x09},    {"BACKSPACE", 0x08}, {"ESC", 0x1B},  {"CAPSLOCK", 0x14},
    {"UP", 0x26},     {"DOWN", 0x28},  {"LEFT", 0x25},   {"RIGHT", 0x27},     {"SHIFT", 0x10}, {"LSHIFT", 0xA0},
    {"RSHIFT", 0xA1}, {"CTRL", 0x11},  {"LCTRL", 0xA2},  {"RCTRL", 0xA3},     {"ALT", 0x12},   {"LALT", 0xA4},
    {"RALT", 0xA5},
};

// The key code an upper-cased key name stands for.
std::optional<std::uint8_t> key_code(std::string_view key) {
  // Letters and digits have their ASCII value as key code. This comes before the function keys, so
  // "F" alone is the letter, 0x46.
  if (key.size() == 1) {
    const char c = key[0];
    if ((c >= 'A' && c <= 'Z') || is_digit(c)) return static_cast<std::uint8_t>(c);
    return std::nullopt;
  }
  // "F1" gives 0x70 and "F24" gives 0x87; "F0" and "F25" are refused. Names with anything but
  // digits after the F fall through to the table.
  if (key.size() > 1 && key[0] == 'F' && std::ranges::all_of(key.substr(1), is_digit)) {
    auto n = number(key.substr(1), 10, 24);
    if (!n || *n == 0) return std::nullopt;
    return static_cast<std::uint8_t>(0x6F + *n);
  }
  // The prefix is matched in upper case because the caller has already converted the name. "0X"
  // without digits and a code of 0 are both refused.
  if (key.starts_with("0X")) {
    auto n = number(key.substr(2), 16, 255);
    if (!n || *n == 0) return std::nullopt;
    return static_cast<std::uint8_t>(*n);
  }
  for (const Named& k : key_names) {
    if (k.name == key) return k.code;
  }
  return std::nullopt;
}

// Target names, in `PadTarget` order from 1.
constexpr std::string_view target_names[] = {
    "A",       "B",        "X",         "Y",          "LB",    "RB",      "LT",      "RT",       "BACK",
    "START",   "GUIDE",    "LS",        "RS",         "DPAD_UP", "DPAD_DOWN", "DPAD_LEFT", "DPAD_RIGHT", "LS_UP",
    "LS_DOWN", "LS_LEFT",  "LS_RIGHT",  "RS_UP",      "RS_DOWN", "RS_LEFT", "RS_RIGHT",
};

std::optional<PadTarget> target_of(std::string_view name) {
  static_assert(std::size(target_names) == pad_target_count);
  for (std::size_t i = 0; i < std::size(target_names); ++i) {
    // The names start at enumerator 1 because 0 is left for `None`; the order of the table must
    // therefore follow the enum.
    if (target_names[i] == name) return static_cast<PadTarget>(i + 1);
  }
  return std::nullopt;
}

}  // namespace

// Blank items are passed over quietly, so a trailing comma does no harm. For "w=ls_up, ,w=a" the
// first item binds 0x57 to LS_UP, the second is skipped, and the third warns and binds 0x57 to A.
KbmMap::Parsed KbmMap::parse(std::string_view text) {
  Parsed out;
  std::bitset<256> seen;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      // Only the first '=' splits the item: "a=b=c" looks for a target named "B=C" and is reported
      // as unknown.
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        out.warnings.push_back(fmt::format("ignoring '{}': expected key=target", item));
      } else if (auto code = key_code(upper(trim(item.substr(0, eq)))); !code) {
        out.warnings.push_back(fmt::format("ignoring '{}': unknown key", item));
      } else if (auto target = target_of(upper(trim(item.substr(eq + 1)))); !target) {
        out.warnings.push_back(fmt::format("ignoring '{}': unknown gamepad target", item));
      } else {
        if (seen[*code]) {
          out.warnings.push_back(fmt::format("'{}' rebinds a key that is already mapped; the last mapping wins", item));
        }
        // Reached only when both halves are valid, so a faulty later item leaves an earlier
        // mapping of the same key alone.
        out.map.targets[*code] = *target;
        seen[*code] = true;
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

InputConfig InputConfig::defaults() {
  InputConfig c;
  c.kbm_map = KbmMap::parse(builtin_kbm_map).map;
  return c;
}

namespace {

// What a held target does to the pad.
std::uint32_t button_of(PadTarget t) {
  // Triggers and stick directions have no button bit and give 0; `compute` handles them before it
  // gets here.
  switch (t) {
    case PadTarget::A: return 0x1000;
    case PadTarget::B: return 0x2000;
    case PadTarget::X: return 0x4000;
    case PadTarget::Y: return 0x8000;
    case PadTarget::LB: return 0x0100;
    case PadTarget::RB: return 0x0200;
    case PadTarget::Back: return 0x0020;
    case PadTarget::Start: return 0x0010;
    case PadTarget::Guide: return 0x0400;
    case PadTarget::LS: return 0x0040;
    case PadTarget::RS: return 0x0080;
    case PadTarget::DpadUp: return 0x0001;
    case PadTarget::DpadDown: return 0x0002;
    case PadTarget::DpadLeft: return 0x0004;
    case PadTarget::DpadRight: return 0x0008;
    default: return 0;
  }
}

// One axis from the latest presses of its two directions: the later one wins.
int direction(std::uint64_t positive, std::uint64_t negative) {
  // A stamp of 0 means not held. With up at 3 and down at 5 the result is -1; once down is
  // released its stamp is 0 and up takes over again without a new press.
  if (positive > negative) return 1;
  if (negative > positive) return -1;
  return 0;
}

// A stick from its four directions' latest presses; a diagonal keeps the
// stick within its circle.
void stick(const std::uint64_t* latest, std::int16_t& x, std::int16_t& y) {
  // `latest` in target order: up, down, left, right.
  const int dy = direction(latest[0], latest[1]);
  const int dx = direction(latest[3], latest[2]);
  // On a diagonal each axis becomes round(0.7071 * 32767) = 23170, so the length stays about
  // 32767.
  const double factor = (dx != 0 && dy != 0) ? 0.7071067811865476 : 1.0;
  auto axis = [&](int d) {
    return static_cast<std::int16_t>(std::clamp(std::round(d * factor * 32767.0), -32768.0, 32767.0));
  };
  x = axis(dx);
  y = axis(dy);
}

}  // namespace

// Returns the full new state, or nothing when the pad need not be updated. A shift, control or alt
// code without a target of its own is looked up again under its alias.
std::optional<PadState> KbmKeys::key(std::uint16_t vk, bool down) {
  std::uint8_t code = static_cast<std::uint8_t>(vk & 0xFF);
  if (map_[code] == PadTarget::None && code >= 0x10 && code <= 0x12) {
    code = static_cast<std::uint8_t>(ModifierAliases{}(code));
  }
  if (map_[code] == PadTarget::None) return std::nullopt;
  std::uint64_t& stamp = stamps_[code];
  if (down) {
    // A repeated press of a held key keeps its first stamp; a fresh one would make auto-repeat
    // count as the later press and flip the stick.
    if (stamp != 0) return std::nullopt;
    stamp = ++presses_;
  } else {
    if (stamp == 0) return std::nullopt;
    stamp = 0;
  }
  const PadState now = compute();
  // With two keys on one target, releasing one of them leaves the state as it was, so nothing is
  // sent.
  if (now == last_) return std::nullopt;
  last_ = now;
  return now;
}

// A release that arrives after this for a key held before finds stamp 0 and is ignored.
void KbmKeys::clear() {
  stamps_.fill(0);
  last_ = {};
}

PadState KbmKeys::compute() const {
  PadState s;
  // The latest press per stick direction: left stick up, down, left, right,
  // then the right stick's.
  std::array<std::uint64_t, 8> latest{};
  for (std::size_t code = 0; code < stamps_.size(); ++code) {
    const std::uint64_t stamp = stamps_[code];
    const PadTarget t = map_.targets[code];
    if (stamp == 0 || t == PadTarget::None) continue;
    if (t == PadTarget::LT) {
      s.left_trigger = 255;
    } else if (t == PadTarget::RT) {
      s.right_trigger = 255;
    } else if (t >= PadTarget::LsUp) {
      // Targets from `LsUp` on are the eight stick directions, so the difference is an index from
      // 0 to 7. Several keys on one direction count as the latest of them.
      auto& l = latest[static_cast<std::size_t>(t) - static_cast<std::size_t>(PadTarget::LsUp)];
      l = std::max(l, stamp);
    } else {
      s.buttons |= button_of(t);
    }
  }
  stick(&latest[0], s.left_x, s.left_y);
  stick(&latest[4], s.right_x, s.right_y);
  return s;
}

}  // namespace brindlet_input
