// Control frames: one message of a session's control stream or carrier.
//
//   offset 0  u16 length   body length + 2 (counts the kind and flags bytes), LE
//          2  u8  kind     which message the body is
//          3  u8  flags    0 for every message of this protocol
//          4  body         the message (JSON text for the control messages)
//
// The length field is at most 16384, so a plain frame carries a body of at most
// 16382 bytes. Once a session is sealed every frame travels inside a sealed frame
// (kind 0x74) that adds 26 bytes within the same length limit, so a sealed
// session's frames carry at most 16356 bytes of body. Writers refuse a body the
// session cannot carry when they build or queue the frame, never later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "brindlet_msp/wire.hpp"

namespace brindlet_msp {

// The kind bytes of the control messages.
enum class ControlKind : std::uint8_t {
  welcome = 2,
  subscribe = 3,
  track_config = 4,
  unsubscribe = 5,
  track_refused = 6,
  track_control = 9,
  notice = 14,
  track_closed = 16,
  key_offer = 0x72,
  key_answer = 0x73,
  sealed = 0x74,
  refuse = 0x7e,
  close = 0x7f,  // body: a one-byte close code
};

// The 4 bytes in front of a frame's body.
inline constexpr std::size_t control_frame_head = 4;
// The largest value of the length field.
inline constexpr std::size_t max_control_length = 16384;
// The largest body of a plain frame.
inline constexpr std::size_t max_control_body = max_control_length - 2;
// The largest body of a frame on a sealed session (the seal's counter and tag
// take 24 more bytes, the sealed frame's own kind and flags 2).
inline constexpr std::size_t max_sealed_control_body = max_control_length - 28;

// A whole frame: head and body.
using ControlFrameBytes = std::vector<std::uint8_t>;

// Builds the frame of `body` with flags 0. A body longer than `max_body` (at
// most `max_control_body`) is not framed: `TooLarge` with the body's length.
std::expected<ControlFrameBytes, WireError> frame_control(ControlKind kind, std::string_view body,
                                                          std::size_t max_body = max_control_body);

}  // namespace brindlet_msp
