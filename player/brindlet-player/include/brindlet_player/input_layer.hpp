// `InputLayer`: the viewer's keyboard, pointer and gamepad input as the stream
// run drives it: capture re-evaluation, the two input queues and their sender,
// and the deadline at which control is given back. Main thread only.
//
// The App keeps the capture state itself (app.hpp); the layer reads it when it
// re-evaluates capture. A run with devices uses `PlayerInput`
// (input/player_input.hpp); `NullInput` (stand_ins.hpp) keeps nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "brindlet_player/loop_message.hpp"
#include "brindlet_player/net_channels.hpp"

namespace brindlet_player {

struct App;
class InputQueue;

class InputLayer {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~InputLayer() = default;

  /// Re-evaluates input capture from the App's capture state, the session's
  /// rights and the system-keys policy (relative pointer mode, the system-keys
  /// tap). Idempotent.
  virtual void update_capture(const App& app) = 0;
  /// Whether capture waits for the accessibility permission (the loop then
  /// re-evaluates it every 2 seconds).
  virtual bool waits_for_permission() const = 0;
  /// Flushes the queued input events into packets on `input_tx`; a full or
  /// closed channel drops the packet.
  virtual void send_pending(std::uint64_t now_us, const Tx<InputPacketOut>& input_tx) = 0;
  /// Queues a release of every key and button the host was last told is down,
  /// and forgets that held state.
  virtual void flush() = 0;
  /// Forgets the key-combination tracking (the let-go key and chords).
  virtual void clear_chords() = 0;
  /// Queues the arrival of every open gamepad again (after a reconnection).
  virtual void queue_gamepad_arrivals() = 0;
  /// Queues the paste key chord with its modifiers.
  virtual void queue_paste_chord(std::uint16_t mods) = 0;
  /// Applies a stdin `input` command to the input state.
  virtual void apply(const InputCommand& command) = 0;
  /// The queue the gamepad events fill, when this layer keeps one.
  virtual InputQueue* queue() = 0;
  /// The control deadline: whether it is due at `now`, and when it is.
  virtual bool control_due(Clock::time_point now) = 0;
  virtual std::optional<Clock::time_point> control_when() const = 0;
};

}  // namespace brindlet_player
