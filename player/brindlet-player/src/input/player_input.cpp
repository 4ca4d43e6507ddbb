/*
 * Connects the App's gate, connection, permissions and gamepads to the input layer.
 */
#include "brindlet_player/input/player_input.hpp"

#include "brindlet_player/app.hpp"

namespace brindlet_player {

InputState input_state_of(const App& app) {
  return InputState{!app.input_gate_closed, app.connected, app.permissions.keyboard, app.permissions.mouse};
}

void App::reannounce_gamepads() {
  // The flush runs even without gamepad permission; only the arrivals need it.
  input->flush();
  if (permissions.gamepad) input->queue_gamepad_arrivals();
}

void App::play_feedback(const brindlet_msp::PadFeedback& feedback) { gamepads.apply_feedback(feedback); }

}  // namespace brindlet_player
