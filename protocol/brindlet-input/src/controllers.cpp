/*
 * Carries controller events, and keys that act as a gamepad, from a client to the virtual pads of
 * the driver. Controllers and keyboard gamepads of all clients share one table of slots: a slot is
 * marked taken before the driver is asked to create the pad, and freed again if that fails or the
 * pad goes. A controller gets its pad from an announcement or from its first input, while
 * touchpad, motion and battery samples only reach a pad that exists. The functions work on the
 * core's state without locking, so the caller must hold the core lock.
 */
#include <algorithm>
#include <memory>

#include "brindlet_input/dispatch.hpp"
#include "brindlet_input/log.hpp"
#include "dispatch_parts.hpp"

namespace brindlet_input {

// The same key and controller number give the same value each time, which lets a returning
// controller find its earlier slot. A result of 0 is replaced by 1, since the keyboard gamepad is
// created with identity 0.
std::uint64_t pad_identity(std::string_view key, std::uint64_t controller) {
  constexpr std::uint64_t prime = 0x100000001b3ULL;
  std::uint64_t h = 0xd141783fb61c82ffULL;
  for (const char ch : key) {
    h ^= static_cast<std::uint8_t>(ch);
    h *= prime;
  }
  h *= prime;  // the zero byte that ends the key (xor-ing 0 changes nothing)
  h ^= controller;
  h *= prime;
  return h == 0 ? 1 : h;
}

namespace detail {

namespace {

constexpr std::size_t remembered_limit = 64;

// Gives nothing when every slot is taken.
std::optional<std::uint8_t> lowest_free(const InputCore& core) {
  for (std::uint8_t s = 0; s < core.slots.size(); ++s) {
    if (!core.slots[s]) return s;
  }
  return std::nullopt;
}

std::size_t pads_of(const Client& c) {
  const auto n = std::count_if(c.controllers.begin(), c.controllers.end(), [](const ControllerEntry& e) {
    return e.attached;
  });
  return static_cast<std::size_t>(n);
}

// Gives controller `n` of `c` a virtual pad, unless it has one. Afterwards
// the entry is attached exactly when a pad exists for it.
void create_pad(InputCore& core, Client& c, std::uint8_t n, std::uint8_t family, PadFeatures features,
                std::uint32_t button_mask) {
  if (n > 15) {
    log::to(core_target)->warn("controller number out of range [{}]", n);
    return;
  }
  ControllerEntry& e = c.controllers[n];
  if (e.attached) {
    // A second announcement makes no second pad: the existing one is bound to the client's current
    // sink, and the new family, features and mask are not applied.
    if (auto r = core.pads->reattach(e.slot, n, c.sink); !r) {
      log::to(core_target)->warn("failed to rebind kept controller [{}]: {}", n, r.error().fmt());
    }
    return;
  }
  if (!c.has(rights::priority)) {
    // A client without the priority right may have two pads, the keyboard gamepad included. One
    // controller plus the keyboard gamepad makes 2, so a further controller is refused.
    const std::size_t have = pads_of(c) + (c.kbm_attached ? 1 : 0);
    if (have > 1) {
      log::to(core_target)->warn("guest already has {} virtual gamepads; ignoring controller [{}]", have, n);
      return;
    }
  }
  const std::uint64_t identity = pad_identity(c.key, n);
  std::optional<std::uint8_t> slot;
  const auto remembered = std::find_if(core.remembered_slots.begin(), core.remembered_slots.end(),
                                       [&](const auto& r) { return r.first == identity; });
  // The slot used last is preferred while it is free, so that the controller comes back in the
  // same place; otherwise the lowest free one is taken.
  if (remembered != core.remembered_slots.end() && remembered->second <= 15 && !core.slots[remembered->second]) {
    slot = remembered->second;
  } else {
    slot = lowest_free(core);
  }
  if (!slot) return;
  core.slots[*slot] = true;
  const PadDescription description{identity, button_mask, features, family};
  if (auto r = core.pads->create(*slot, n, description, c.sink); !r) {
    log::to(core_target)->warn("failed to create gamepad [{}]: {}", n, r.error().fmt());
    core.slots[*slot] = false;
    return;
  }
  // Keeps one entry per identity with the newest in front, so cutting the list to its limit drops
  // the ones created longest ago.
  std::erase_if(core.remembered_slots, [&](const auto& r) { return r.first == identity; });
  core.remembered_slots.insert(core.remembered_slots.begin(), {identity, *slot});
  if (core.remembered_slots.size() > remembered_limit) core.remembered_slots.resize(remembered_limit);
  // Set only once the driver has created the pad; the other functions take `attached` as proof
  // that `slot` is valid.
  e.attached = true;
  e.slot = *slot;
}

// Returns true when a timer was added, so that the caller can wake the timer thread after letting
// go of the core lock.
bool pad_input(InputCore& core, Client& c, const event::PadInput& in, Instant now) {
  const std::uint8_t n = in.slot;
  if (n > 15) {
    log::to(core_target)->warn("controller number out of range [{}]", n);
    return false;
  }
  ControllerEntry& e = c.controllers[n];
  // `slot_bit` is a set of controllers with one bit each: for controller 2 the test is against
  // 0x4. A clear bit means it is gone, so the pad is zeroed before it is released and nothing
  // stays pressed.
  if ((in.slot_bit & (1u << n)) == 0) {
    if (!e.attached) return false;
    InputCore::warn(core.pads->update(e.slot, PadState{}), "controller");
    core.pads->release(e.slot);
    core.slots[e.slot] = false;
    // A guide pulse still pending would otherwise press guide on whatever pad
    // this controller gets next.
    if (e.pulse_timer) core.remove_timer(*e.pulse_timer);
    e = ControllerEntry{};
    return false;
  }
  // Input can arrive without an announcement; the pad is then made with family 0 and no features.
  if (!e.attached) {
    create_pad(core, c, n, 0, PadFeatures{}, 0);
    if (!e.attached) return false;
  }
  PadState state = in.state;
  if (!c.has(rights::priority)) state.buttons &= ~(guide_button | misc_button);
  // After a guide pulse has started, back stays hidden until the client reports it up. The stored
  // state has it cleared too, so no change is seen below and the timer that ends the pulse is not
  // cancelled.
  if (e.pulse) {
    if ((state.buttons & back_button) == 0) e.pulse = false;
    state.buttons &= ~back_button;
  }
  bool timer_added = false;
  // Works on changes only, so repeated reports with back held do not restart the wait. Letting go
  // before the hold time is over removes the timer and no guide press follows.
  if ((state.buttons & back_button) != (e.state.buttons & back_button)) {
    if (state.buttons & back_button) {
      if (c.has(rights::priority) && core.config.back_to_guide_hold) {
        InputTimer t;
        t.kind = InputTimer::GuidePulse;
        t.phase = 0;
        t.client = c.id;
        t.aux = n;
        t.due = now + *core.config.back_to_guide_hold;
        e.pulse_timer = core.add_timer(t);
        timer_added = true;
      }
    } else if (e.pulse_timer) {
      core.remove_timer(*e.pulse_timer);
      e.pulse_timer.reset();
    }
  }
  InputCore::warn(core.pads->update(e.slot, state), "controller");
  e.state = state;
  return timer_added;
}

// The entry of a touchpad, motion or battery event's controller, when it has
// a pad.
const ControllerEntry* sample_target(const Client& c, std::uint8_t n) {
  // The range test must come before the array access; a number above 15 is dropped without a log
  // line.
  if (n > 15) return nullptr;
  const ControllerEntry& e = c.controllers[n];
  if (!e.attached) {
    log::to(core_target)->warn("controller number [{}] not allocated", n);
    return nullptr;
  }
  return &e;
}

float unit(float v) { return std::clamp(v, 0.0f, 1.0f); }

}  // namespace

bool dispatch_pad(InputCore& core, Client& c, const InputEvent& e, Instant now) {
  if (const auto* a = std::get_if<event::PadAdded>(&e)) {
    create_pad(core, c, a->slot, a->family, a->features, a->button_mask);
    return false;
  }
  if (const auto* in = std::get_if<event::PadInput>(&e)) return pad_input(core, c, *in, now);
  if (const auto* t = std::get_if<event::PadTouchpad>(&e)) {
    if (const ControllerEntry* entry = sample_target(c, t->slot)) {
      // Position and pressure are limited to 0..1 before they reach the driver, so 1.2 is passed
      // on as 1.0. Motion values go through as they are.
      const TouchpadSample sample{t->finger, unit(t->x), unit(t->y), unit(t->pressure), t->action};
      (void)core.pads->touchpad(entry->slot, sample);
    }
    return false;
  }
  if (const auto* m = std::get_if<event::PadMotion>(&e)) {
    if (const ControllerEntry* entry = sample_target(c, m->slot)) {
      (void)core.pads->motion(entry->slot, SensorSample{m->sensor, m->x, m->y, m->z});
    }
    return false;
  }
  if (const auto* b = std::get_if<event::PadBattery>(&e)) {
    if (const ControllerEntry* entry = sample_target(c, b->slot)) {
      (void)core.pads->battery(entry->slot, b->percent, b->battery_state);
    }
  }
  return false;
}

// The key is recorded before any check on the pad, so the set of held keys stays right even while
// no pad can be had. The pad itself is made at the first change of state.
void dispatch_kbm_key(InputCore& core, Client& c, const event::Key& k) {
  const auto next = c.kbm.key(k.vk, k.down);
  if (!next) return;
  PadState state = *next;
  if (!c.has(rights::priority)) state.buttons &= ~(guide_button | misc_button);
  if (!c.kbm_attached) {
    // One failure stops further attempts, and further warnings, until the client is registered
    // again.
    if (c.kbm_failed) return;
    // Not marked as failed: the keyboard gamepad can still appear after one of the controllers has
    // gone.
    if (!c.has(rights::priority) && pads_of(c) > 1) return;
    const auto slot = lowest_free(core);
    if (!slot) {
      log::to(core_target)->warn("no free gamepad slot for the keyboard gamepad");
      c.kbm_failed = true;
      return;
    }
    core.slots[*slot] = true;
    // The pad gets a sink of its own instead of the client's, and its slot is not remembered for
    // later.
    const PadDescription description{0, 0, PadFeatures{}, 1};
    if (auto r = core.pads->create(*slot, 0, description, std::make_shared<EmptyFeedbackSink>()); !r) {
      log::to(core_target)->warn("failed to create the keyboard gamepad: {}", r.error().fmt());
      core.slots[*slot] = false;
      c.kbm_failed = true;
      return;
    }
    c.kbm_attached = true;
    c.kbm_slot = *slot;
  }
  InputCore::warn(core.pads->update(c.kbm_slot, state), "controller");
}

}  // namespace detail

}  // namespace brindlet_input
