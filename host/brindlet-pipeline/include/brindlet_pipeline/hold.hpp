#pragma once
// Why the picture of a shared window is paused rather than ended. The reasons
// belong to the capture layer, whose error `Held` carries them.

#include <brindlet_capture_mac/hold.hpp>

namespace brindlet_pipeline {

using brindlet_capture_mac::HoldReason;
using brindlet_capture_mac::hold_code;
using brindlet_capture_mac::hold_sentence;
using brindlet_capture_mac::hold_text;

}  // namespace brindlet_pipeline
