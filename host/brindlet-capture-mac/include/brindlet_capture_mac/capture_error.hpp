#pragma once
// The failure of a capture source, with the texts a user or a log sees, and the
// failure of opening one.

#include <cstdint>
#include <string>
#include <variant>

#include "brindlet_capture_mac/hold.hpp"

namespace brindlet_capture_mac {

/// The failure of a capture source; variants in discriminant order. The X11
/// source produces `Timeout`, `AccessLost`, `Gone`, `PoolEmpty` and
/// `Unsupported`; `DeviceLost` and `Held` come from no source of this host.
struct CaptureError {
  /// "no new frame within the timeout": passing; ask again.
  struct Timeout {};
  /// "capture access lost (desktop switch, UAC, display reconfiguration)": the
  /// display connection failed; a new source is needed.
  struct AccessLost {};
  /// "GPU device removed or reset".
  struct DeviceLost {};
  /// "capture source gone: " + `what` ("window gone", "window resized",
  /// "display not shareable", "display mode changed", "window not on screen").
  struct Gone { std::string what; };
  /// "texture pool empty: all frames in use": every pool slot is still held
  /// downstream; the picture was dropped. Passing.
  struct PoolEmpty {};
  /// "unsupported capture configuration: " + `what`.
  struct Unsupported { std::string what; };
  /// `text` alone.
  struct Other { std::string text; };
  /// "capture source ended: " + the hold reason's text.
  struct Held { HoldReason reason; };
  using Value = std::variant<Timeout, AccessLost, DeviceLost, Gone, PoolEmpty, Unsupported, Other, Held>;
  Value value;
};

/// Display text of a capture error, e.g. "no new frame within the timeout",
/// "capture source gone: window gone".
std::string capture_error_text(const CaptureError& e);

/// Why `capture::open_source` opened nothing: a capture failure, or a build
/// failure (a source this host cannot open at all; `fatal` means no retry can
/// help). The pipeline turns it into its stage error (`Capture` or `Build`).
struct OpenError {
  struct Build {
    bool fatal = false;
    std::string message;
  };
  std::variant<CaptureError, Build> value;
};

/// The capture error's text, or a build failure's message.
std::string open_error_text(const OpenError& e);

}  // namespace brindlet_capture_mac
