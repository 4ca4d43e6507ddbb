// Host notices (control frame kind 14): the Player's reading of a `Notice`,
// its debug form for the log line, what the session loop does with one (the
// picture-behind re-subscription, then the notice handed to the main loop), and
// what the main loop does with one (`notice_effect`).
//
// A notice that cannot be read leaves no trace: no line, no event, no change.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "brindlet_msp/json_reader.hpp"
#include "brindlet_msp/notice.hpp"
#include "brindlet_player/net/subscriptions.hpp"
#include "brindlet_player/net/tracks.hpp"

namespace brindlet_player::net {

namespace control {

/// Reads a `Notice` body: one JSON object, nested at most 127 deep, followed by
/// white space only, whose key "type" (anywhere in the object, once) names
/// the kind: "pending" {timeout_s u16}, "permissions" {permissions, role:
/// "owner" | "player" | "viewer" | null | absent}, "input_gate" {blocked},
/// "message" {text}, "host_paused" {paused}, "behind" {track, id u16, from_us
/// u64}. Unknown keys are skipped; a missing field, a repeated key, a number
/// out of range (a negative one too) or an unlisted word refuses it.
brindlet_msp::JsonResult<brindlet_msp::Notice> read_notice(std::span<const std::uint8_t> body);

}  // namespace control

/// The notice in its debug form: the kind's name, then its fields in declared
/// order inside braces ("HostPaused { paused: true }", "Message { text:
/// \"hi\\n\" }", texts quoted with escapes).
std::string notice_debug(const brindlet_msp::Notice& notice);

/// The session loop's handling of one kind-14 body: read (unreadable: nothing
/// at all); a behind notice for the video track gives its re-subscription, its
/// `Shift` handed to the main loop first; then the notice itself goes to the
/// main loop as `HostNotice`. Gives the `Subscribe` to send, when there is one.
std::optional<brindlet_msp::Subscribe> on_notice(std::span<const std::uint8_t> body, const SessionTracks& tracks,
                                                 const std::function<void(NetEvent)>& to_loop);

/// What the main loop does with a notice. Permissions replace the session's
/// input permissions and, when neither keyboard nor mouse is allowed, give
/// pointer and keyboard back, then input capture is looked at again; an input
/// gate is stored and, when closed, the input queue flushed; every other kind
/// is only written as a line (without the program's prefix).
struct NoticeEffect {
  std::optional<brindlet_msp::PermissionsJson> permissions;
  bool release_input = false;
  std::optional<bool> gate_blocked;
  bool flush_input = false;
  std::optional<std::string> line;
  friend bool operator==(const NoticeEffect&, const NoticeEffect&) = default;
};
NoticeEffect notice_effect(const brindlet_msp::Notice& notice);

}  // namespace brindlet_player::net
