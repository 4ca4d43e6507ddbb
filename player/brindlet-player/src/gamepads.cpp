/*
 * Routes feedback for a numbered pad slot to the device held there, and closes the devices at the
 * end. The kind of feedback held in the variant picks the device call, and a trigger effect is
 * first packed into a fixed-size report. Slots may be empty, so a slot number is checked for range
 * and then for a device before use.
 */
#include "brindlet_player/gamepads.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace brindlet_player {

std::array<std::uint8_t, trigger_effect_size> trigger_effect_report(
    const brindlet_msp::PadFeedback::TriggerEffect& effect) {
  std::array<std::uint8_t, trigger_effect_size> report{};
  report[0] = 0x0C;
  // The two 11-byte halves change places: data bytes 11 to 21 land at report bytes 10 to 20, and
  // bytes 0 to 10 at 21 to 31. Bytes not written stay zero.
  std::copy_n(effect.data.begin() + 11, 11, report.begin() + 10);
  std::copy_n(effect.data.begin(), 11, report.begin() + 21);
  return report;
}

void Gamepads::apply_feedback(const brindlet_msp::PadFeedback& feedback) {
  if (feedback.slot >= slots.size()) return;
  PadDevice* pad = slots[feedback.slot].get();
  if (pad == nullptr) return;
  std::visit(
      [pad](const auto& what) {
        using T = std::decay_t<decltype(what)>;
        if constexpr (std::is_same_v<T, brindlet_msp::PadFeedback::Rumble>) {
          pad->rumble(what.low, what.high, rumble_ms);
        } else if constexpr (std::is_same_v<T, brindlet_msp::PadFeedback::TriggerRumble>) {
          pad->rumble_triggers(what.left, what.right, rumble_ms);
        } else if constexpr (std::is_same_v<T, brindlet_msp::PadFeedback::TriggerEffect>) {
          if (pad->takes_trigger_effects()) pad->send_effect(trigger_effect_report(what));
        } else if constexpr (std::is_same_v<T, brindlet_msp::PadFeedback::Light>) {
          pad->set_light(what.red, what.green, what.blue);
        } else if constexpr (std::is_same_v<T, brindlet_msp::PadFeedback::Player>) {
          pad->set_player_index(what.number);
        } else {
          // Takes whatever kind is left, so a new alternative in the variant needs its own branch
          // above.
          pad->set_sensor(what.sensor, what.enable);
        }
      },
      feedback.what);
}

void Gamepads::close_all() {
  for (auto& slot : slots) {
    if (slot) slot->close();
    slot.reset();
  }
  facts = {};
}

}  // namespace brindlet_player
