// The Player's per-track work of one connection, as the session runner calls
// it (`SessionHandlers`): video datagrams into the reassembler and on to the
// video thread (`UnitHandoff`), the host's track messages and the records
// that arrive as datagrams (`Tracks`), incoming track streams (the stream
// reader tasks), sound, reports and statistics (`SessionTraffic`), the
// viewer's input, model and marks messages, and the main thread's commands
// (`carry_out`).
//
// Threading: the net thread, one call at a time, as the runner makes them.
#pragma once

#include <functional>
#include <memory>

#include "brindlet_player/events.hpp"
#include "brindlet_player/net/session_runner.hpp"
#include "brindlet_player/video.hpp"

namespace brindlet_player::net {

/// What the handlers need beyond the connection's context.
struct TrackHandlersParts {
  /// The sending end of the video queue.
  video::VideoQueueSender video;
  /// The run's shared record (the context's, kept alive for the stream readers).
  std::shared_ptr<StatsCounters> shared;
  /// Where the `stats` event goes; absent: `events::emit`.
  std::function<void(const Event&)> emit;
  /// Writes one line on standard error (without the program's prefix or a line
  /// feed); absent: standard error with the prefix.
  std::function<void(std::string_view)> error_line;
  /// The Player clock (µs); absent: `brindlet_media::now_us`.
  std::function<std::uint64_t()> player_us;
};

/// The factory the session runner makes each connection's handlers with.
HandlersFactory track_handlers(TrackHandlersParts parts);

}  // namespace brindlet_player::net
