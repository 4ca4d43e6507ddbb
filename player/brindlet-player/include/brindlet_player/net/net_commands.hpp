// What the session does with the main thread's `NetCommand`s (Leave and Renew
// are the session runner's own: they end the session).
//
//   Subscribe      the `Subscribe` as a control frame of kind 3
//   Unsubscribe    kind 5 {"track": name}; "clipboard" is forgotten first
//   ClipboardRecord  one record on the `clipboard` track, dropped while it is
//                  not configured
//   Rewind(s)      with a known video track: 0 asks for it live; s > 0 from
//                  the host's now − s seconds (0 at the least) while the
//                  host's clock is known, else nothing
//   PauseVideo     kind 9 {"action":"pause"}
//   ResumeVideo    the video starts afresh, then kind 9 {"action":"resume"}
//   OpenTrack, CloseTrack  the viewer's own sending track: a `Subscribe` or an
//                  `Unsubscribe` of its name
//
// A failed write is ignored; the session goes on.
//
// Threading: the net thread, inside the session loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "brindlet_player/net/tracks_messages.hpp"
#include "brindlet_player/net_channels.hpp"

namespace brindlet_player::net {

struct CommandPorts {
  Tracks& tracks;
  /// Writes one control frame of `kind` with the JSON `body`.
  std::function<Task<void>(std::uint8_t kind, std::string body)> control;
  /// Sends one clipboard record (dropped while `clipboard` is not configured).
  std::function<Task<void>(std::uint8_t kind, std::span<const std::uint8_t> body)> clipboard;
  /// The host's clock now, µs (nothing while it is not known).
  std::function<std::optional<std::uint64_t>()> host_now;
};

/// Carries out one command (see the file comment); Leave and Renew do nothing here.
Task<void> carry_out(NetCommand command, const CommandPorts& ports);

}  // namespace brindlet_player::net
