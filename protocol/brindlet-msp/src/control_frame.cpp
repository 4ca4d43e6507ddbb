/*
 * Lays out one control frame as length, kind, a zero byte and the body, and refuses a body above
 * the smaller of two limits.
 */
#include "brindlet_msp/control_frame.hpp"

#include <algorithm>
#include <cstring>

namespace brindlet_msp {

std::expected<ControlFrameBytes, WireError> frame_control(ControlKind kind, std::string_view body,
                                                          std::size_t max_body) {
  if (body.size() > std::min(max_body, max_control_body)) {
    return std::unexpected(WireError::too_large(body.size()));
  }
  ControlFrameBytes frame(control_frame_head + body.size());
  // The length counts the kind and zero bytes but not itself: a body of 10 bytes gives 12.
  store_u16(frame.data(), static_cast<std::uint16_t>(body.size() + 2));
  frame[2] = static_cast<std::uint8_t>(kind);
  frame[3] = 0;
  if (!body.empty()) std::memcpy(frame.data() + control_frame_head, body.data(), body.size());
  return frame;
}

}  // namespace brindlet_msp
