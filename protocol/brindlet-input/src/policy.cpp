/*
 * Decides whether a client's input event may act, and carries out the keyboard part. `dispatch`
 * finds the client, checks its rights and the configuration, and passes the event to the key,
 * character, pad or pointer code. Key state is kept twice: `core.held_keys` says what is down for
 * all clients together, while a client's `keys`, `modifier_table` and `held_modifiers` say what
 * that client contributes. A press must update both sides and a release must undo both, or keys
 * stick or are released twice.
 */
#include <algorithm>

#include "brindlet_input/dispatch.hpp"
#include "brindlet_input/log.hpp"
#include "dispatch_parts.hpp"

namespace brindlet_input {

namespace {

constexpr std::uint8_t mod_shift = 0x01, mod_control = 0x02, mod_alt = 0x04;

bool table_down(const Client& c, std::uint16_t vk) {
  const int i = modifier_index(vk);
  // The index is negative for a code that is no modifier, so it must be tested before it is used
  // as a shift count.
  return i >= 0 && (c.modifier_table & (1u << i)) != 0;
}

// The modifier class (bit 0 shift, 1 control, 2 alt) of a modifier code, 0
// for other codes.
std::uint8_t modifier_class(std::uint16_t vk) {
  switch (vk) {
    case 0x10: case 0xA0: case 0xA1: return mod_shift;
    case 0x11: case 0xA2: case 0xA3: return mod_control;
    case 0x12: case 0xA4: case 0xA5: return mod_alt;
    default: return 0;
  }
}

bool class_down(const Client& c, std::uint8_t cls) {
  switch (cls) {
    case mod_shift: return table_down(c, 0x10) || table_down(c, 0xA0) || table_down(c, 0xA1);
    case mod_control: return table_down(c, 0x11) || table_down(c, 0xA2) || table_down(c, 0xA3);
    case mod_alt: return table_down(c, 0x12) || table_down(c, 0xA4) || table_down(c, 0xA5);
    default: return false;
  }
}

// Presses of guests that would reach the owner's system: the Windows keys,
// task switching, closing windows and the secure attention sequence.
bool guest_system_key(const InputCore& core, const Client& c, const event::Key& k) {
  const std::uint16_t code = core.config.modifier_aliases(k.vk);
  // Either source is enough: the modifiers the event reports, or those this client's earlier key
  // events left down. Leaving one out of the event does not get a press past the check.
  const bool control = (k.modifiers & mod_control) || class_down(c, mod_control);
  const bool alt = (k.modifiers & mod_alt) || class_down(c, mod_alt);
  bool blocked = false;
  switch (code) {
    case 0x5B: case 0x5C: blocked = true; break;
    case 0x09: blocked = alt; break;
    // Code 0x1B is held back with either modifier, while the group starting at 0x2E needs control
    // and alt together.
    case 0x1B: blocked = alt || control; break;
    case 0x73: blocked = alt; break;
    case 0x2E: case 0x23: case 0x6E: blocked = control && alt; break;
    default: break;
  }
  if (blocked) log::to(core_target)->debug("blocked guest system key {}", code);
  return blocked;
}

// The checks a guest's typing passes before anything else: a busy owner, the
// owner gate and, while confined, the keyboard focus.
bool guest_typing_allowed(InputCore& core, const Client& c, Instant now) {
  if (c.has(rights::priority)) return true;
  if (core.probe->owner_busy()) return false;
  if (core.owner_gate_blocks(c, now)) return false;
  return !core.confined || core.focus_allows(c);
}

void post_key(InputCore& core, std::uint16_t vk, std::uint8_t flags, bool down, bool extended) {
  InputCore::warn(core.injector->key(KeyStroke{vk, flags, down, extended}), "key");
}

bool dispatch_key(InputCore& core, Client& c, const event::Key& k, Instant now) {
  const std::uint32_t id = key_id(k.vk, k.flag5);
  const bool guest = !c.has(rights::priority);
  const auto in_set = std::find_if(c.keys.begin(), c.keys.end(), [&](const auto& p) { return p.first == id; });
  if (guest) {
    if (k.down) {
      if (!guest_typing_allowed(core, c, now)) return false;
      // Presses pass both checks, but a release needs only a press on record. A key pressed before
      // the owner gate closed can thus still be let go, and a stray release is dropped.
      if (guest_system_key(core, c, k)) return false;
    } else if (in_set == c.keys.end()) {
      return false;
    }
  }

  // The table changes only after the guest checks, so a refused press leaves no modifier marked as
  // down. It must change before `class_down` is asked below.
  if (const int i = modifier_index(k.vk); i >= 0) {
    if (k.down) {
      c.modifier_table = static_cast<std::uint16_t>(c.modifier_table | (1u << i));
    } else {
      c.modifier_table = static_cast<std::uint16_t>(c.modifier_table & ~(1u << i));
    }
  }
  std::uint8_t mods = k.modifiers;
  // With 0xA5 down and 0xA4 up, the reported alt bit is dropped, so the chord below does not wrap
  // the key in an extra 0x12.
  if (core.config.alt_chord && table_down(c, 0xA5) && !table_down(c, 0xA4)) mods &= static_cast<std::uint8_t>(~mod_alt);
  const std::uint8_t cls = modifier_class(k.vk);

  auto held = core.held_keys.find(id);
  if (!k.down) {
    if (in_set != c.keys.end()) c.keys.erase(in_set);
    // The release is posted only if the key is still down for the core, and with the extended flag
    // stored at the press, so that the two match.
    if (held == core.held_keys.end() || !held->second.down) return false;
    held->second.down = false;
    post_key(core, k.vk, k.flag5, false, held->second.extended);
    // With 0xA0 and 0xA1 both down, releasing one keeps the shift bit; releasing the second clears
    // it.
    if (cls != 0 && !class_down(c, cls)) c.held_modifiers &= static_cast<std::uint8_t>(~cls);
    return false;
  }

  // A key that is already down is not pressed again, whichever client holds it.
  if (held != core.held_keys.end() && held->second.down) return false;

  // With all three modifier classes held, a priority client's key becomes a shortcut: 0x73 is
  // queued as false and 3. It is not recorded as held, so its later release posts nothing.
  if (!guest && (c.held_modifiers & 0x07) == 0x07 && ((k.vk >= 0x70 && k.vk <= 0x7D) || k.vk == 0x4E)) {
    core.shortcuts.emplace_back(k.vk == 0x4E, static_cast<std::uint8_t>(k.vk - 0x70));
    return false;
  }

  if (held == core.held_keys.end()) {
    core.held_keys.emplace(id, HeldKey{true, k.extended});
  } else {
    held->second = HeldKey{true, k.extended};
  }
  // A key that another client let go of while this one still counted it is
  // counted once, so that its release is posted once.
  if (in_set != c.keys.end()) {
    in_set->second = k.extended;
  } else {
    c.keys.emplace_back(id, k.extended);
  }

  std::uint8_t chord = 0;
  // Modifiers the event reports but this client does not hold are pressed just around the key.
  // Reported 0x03 with 0x01 held leaves 0x02, so only 0x11 is added. A modifier key itself gets no
  // chord.
  if (cls == 0) chord = mods & static_cast<std::uint8_t>(~c.held_modifiers) & 0x07;
  static constexpr std::uint16_t chord_codes[3] = {0x10, 0x11, 0x12};
  for (int b = 0; b < 3; ++b) {
    if (chord & (1u << b)) post_key(core, chord_codes[b], k.flag5, true, false);
  }
  post_key(core, k.vk, k.flag5, true, k.extended);
  for (int b = 0; b < 3; ++b) {
    if (chord & (1u << b)) post_key(core, chord_codes[b], k.flag5, false, false);
  }
  c.held_modifiers |= cls;

  const std::uint64_t before = core.timer_counter;
  core.arm_repeat(c, k.vk, k.flag5, chord, now);
  // True only when `arm_repeat` moved the timer counter.
  return core.timer_counter != before;
}

void dispatch_character(InputCore& core, Client& c, const event::Character& ch, Instant now) {
  if (!guest_typing_allowed(core, c, now)) return;
  InputCore::warn(core.injector->text(ch.scalar), "text");
}

bool pad_event(const InputEvent& e) {
  return std::holds_alternative<event::PadAdded>(e) || std::holds_alternative<event::PadInput>(e) ||
         std::holds_alternative<event::PadTouchpad>(e) || std::holds_alternative<event::PadMotion>(e) ||
         std::holds_alternative<event::PadBattery>(e);
}

}  // namespace

bool dispatch(InputCore& core, std::uint64_t id, const InputEvent& e, Instant now) {
  Client* c = core.client(id);
  if (c == nullptr) return false;
  const InputConfig& cfg = core.config;
  // Mode 4 turns controllers off just as the switch does, for pad events and for keys that drive a
  // pad.
  const bool controllers_on = cfg.controller && cfg.controller_mode != 4;

  if (const auto* k = std::get_if<event::Key>(&e)) {
    if (c->has(rights::kbm)) {
      if (controllers_on) detail::dispatch_kbm_key(core, *c, *k);
      // For a client with the kbm right a key is used up here even when controllers are off; it is
      // never typed. Its characters are dropped below for the same reason.
      return false;
    }
    if (!c->has(rights::keyboard) || !cfg.keyboard) return false;
    return dispatch_key(core, *c, *k, now);
  }
  if (const auto* ch = std::get_if<event::Character>(&e)) {
    if (cfg.keyboard && c->has(rights::keyboard) && !c->has(rights::kbm)) dispatch_character(core, *c, *ch, now);
    return false;
  }
  if (pad_event(e)) {
    if (!controllers_on || !c->has(rights::controllers)) return false;
    return detail::dispatch_pad(core, *c, e, now);
  }
  if (!cfg.pointer || !c->has(rights::pointer)) return false;
  return detail::dispatch_pointer(core, *c, e, now);
}

}  // namespace brindlet_input
