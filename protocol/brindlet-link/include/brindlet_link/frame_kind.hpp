// The one classification of a control frame's kind byte that the model links use
// before they act on a frame.
#pragma once

#include <cstdint>

namespace brindlet_link {

struct FrameKind {
  /// The kind itself when it is one of the 21 valid kinds (1 to 9, 12, 14, 16,
  /// 112 to 116, 118, 119, 126 and 127), else 0. Callers treat 0 like any kind
  /// they do not act on. Never fails.
  static std::uint8_t from_byte(std::uint8_t kind) noexcept;
};

}  // namespace brindlet_link
