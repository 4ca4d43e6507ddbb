// `PlayerInput`: the input layer of a stream run with devices: the input
// queue and its sender, the Command-key translation's state and the run's
// gamepads. Capture itself stays with the App. Main thread only.
#pragma once

#include <functional>

#include "brindlet_player/gamepads.hpp"
#include "brindlet_player/input/mackeys.hpp"
#include "brindlet_player/input/queue.hpp"
#include "brindlet_player/input_layer.hpp"

namespace brindlet_player {

/// What the stdin `input` command may do in `app` now: the host's input
/// gate, a live connection, and the keyboard and pointer rights.
InputState input_state_of(const App& app);

class PlayerInput final : public InputLayer {
 public:
  /// `pads` (the App's) must outlive the layer; `state` is asked at each
  /// stdin `input` command.
  PlayerInput(Gamepads& pads, std::function<InputState()> state) : pads_(pads), state_(std::move(state)) {}

  void update_capture(const App&) override {}
  bool waits_for_permission() const override { return false; }
  void send_pending(std::uint64_t now_us, const Tx<InputPacketOut>& input_tx) override {
    InputSender::send_pending(queue_, input_tx, now_us);
  }
  void flush() override { queue_.flush(); }
  void clear_chords() override { command_.reset(); }
  void queue_gamepad_arrivals() override { pads_.announce(queue_); }
  /// `mods`: SDL2's modifier state.
  void queue_paste_chord(std::uint16_t mods) override { queue_.paste_chord(KeyMods::from_sdl(mods)); }
  void apply(const InputCommand& command) override { state_().on_stdin_input(queue_, command); }
  InputQueue* queue() override { return &queue_; }
  bool control_due(Clock::time_point) override { return false; }
  std::optional<Clock::time_point> control_when() const override { return std::nullopt; }

  mackeys::CommandState& command_keys() { return command_; }

 private:
  InputQueue queue_;
  mackeys::CommandState command_;
  Gamepads& pads_;
  std::function<InputState()> state_;
};

}  // namespace brindlet_player
