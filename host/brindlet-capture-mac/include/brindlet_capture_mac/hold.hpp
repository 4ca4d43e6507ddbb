#pragma once
// Why the picture of a shared window is paused rather than ended.

#include <cstdint>
#include <string>
#include <string_view>

namespace brindlet_capture_mac {

/// A hold reason (one byte). Travels inside the capture error `Held` and in the
/// host's share state; stored and sent as its code, shown to people as its sentence.
enum class HoldReason : std::uint8_t {
  WindowMinimized = 0,
  WindowHidden = 1,
  WindowProtected = 2,
  WindowClosed = 3,
  DesktopSecured = 4,
};

/// The reason's short code, e.g. "window_hidden".
std::string_view hold_code(HoldReason reason);

/// The reason's sentence for people.
std::string_view hold_sentence(HoldReason reason);

/// Display text: the code in square brackets, one space, the sentence.
std::string hold_text(HoldReason reason);

}  // namespace brindlet_capture_mac
