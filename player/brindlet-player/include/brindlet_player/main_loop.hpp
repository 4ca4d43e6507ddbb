// The stream run's main loop: after start-up it turns on the main thread
// until `App::end` is set, waiting for window events or the next deadline,
// draining the messages the other threads post, doing its periodic duties and
// redrawing the interface; then it tears the run down in a fixed order under
// a 5-second watchdog, writes `ended` and gives the exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "brindlet_player/app.hpp"
#include "brindlet_player/loop_channel.hpp"
#include "brindlet_player/loop_message.hpp"
#include "brindlet_player/stream_args.hpp"

namespace brindlet_player {

/// Before the first turn: full screen when `--fullscreen` is given, the first
/// interface frame, and the `--close-after-ms` deadline counted from now.
void start_loop(App& app, const StreamArgs& args);

/// One turn of the loop (the caller turns while `app.end` is none).
void turn(App& app, LoopReceiver& messages);

/// Handles one message on the main thread.
void handle(App& app, LoopMessage message);

/// The end after the loop: the `told-h` marker, the teardown watchdog, the
/// finish flag, `Leave` to the net thread, the frame mailbox's wake-up, the
/// threads joined, sound, gamepads, window and SDL closed, `ended` written,
/// the channels dropped. Gives the status of `end` (0 when none).
std::uint8_t end_run(App& app);

/// `start_loop`, the turns while `end` is none, then `end_run`.
std::uint8_t run_main_loop(App& app, LoopReceiver& messages, const StreamArgs& args);

/// What the main loop writes on standard error when the model's state of
/// `domain` stopped arriving.
std::string stall_line(std::string_view domain, bool renew_link);

}  // namespace brindlet_player
