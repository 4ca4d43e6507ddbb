// The input policy: what one queued event of a client does on this computer.
// `dispatch` applies the client's rights and the configuration's switches,
// the owner gate, the rules for guests (clients without priority) and the
// bookkeeping of what is held down, then calls the core's `Injector` or
// `PadDriver`. Keys and typed characters, the pointer (motion, buttons with
// the deferred left release, wheel, touch and pen, placed on the desktop with
// the client's geometry and kept inside the confinement rectangle for guests)
// and the controller events (with the keyboard gamepad) are handled here.
#pragma once

#include <cstdint>
#include <string_view>

#include "brindlet_input/core.hpp"
#include "brindlet_input/events.hpp"

namespace brindlet_input {

/// Handles `event` of client `client` at `now`. The caller holds the core
/// lock. An unknown client drops the event. Injector and pad-driver failures
/// are logged (target `core_target`) and never passed up. Returns whether a
/// timer was added, in which case the caller wakes the timer thread once the
/// core lock is released.
bool dispatch(InputCore& core, std::uint64_t client, const InputEvent& event, Instant now);

/// The stable identity of a viewer's controller: FNV-1a (64 bits, start
/// 0xd141783fb61c82ff) over the client key's bytes and one zero byte, then
/// the controller number xor-ed in as a 64-bit value and multiplied by the
/// FNV prime once more; 0 counts as 1. It keys `InputCore::remembered_slots`,
/// so a returning controller gets its old slot.
std::uint64_t pad_identity(std::string_view key, std::uint64_t controller);

/// The index in `Client::modifier_table` of a modifier code (0x10..0x12,
/// 0xA0..0xA5), or -1 for any other code.
constexpr int modifier_index(std::uint16_t vk) {
  if (vk >= 0x10 && vk <= 0x12) return vk - 0x10;
  if (vk >= 0xA0 && vk <= 0xA5) return 3 + (vk - 0xA0);
  return -1;
}

}  // namespace brindlet_input
