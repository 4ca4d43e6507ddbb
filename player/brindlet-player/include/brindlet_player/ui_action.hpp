// `UiAction`: one action chosen in the Player's own interface (a click, a
// shortcut, or a `press` command on standard input), which `App::perform`
// carries out. Packed as a kind byte, an on/off byte and a 32-bit value, the
// same eight bytes the model replica hands back with a watched command's answer.
//
// The interface (ui/state.hpp) produces them: the comments name the buttons and
// menu items each kind stands for.
#pragma once

#include <cstdint>

namespace brindlet_player {

enum class UiActionKind : std::uint8_t {
  /// Handled by the interface model alone: an ask, its parameter byte (`on`)
  /// naming what (0 a controller, 1 mouse and keys, 2 Point and draw).
  Interface = 0,
  ControlsOff = 1,
  Leave = 2,
  Quit = 3,
  EndedContinue = 4,  ///< join the same session again (Join, Join again, Try again)
  Update = 5,
  Sound = 6,
  Microphone = 7,
  MicrophoneSettings = 8,  ///< the microphone notice's "Open Settings"
  FullScreen = 9,
  Minimize = 10,
  Zoom = 11,
  View = 12,  ///< on = fill, off = fit
  Capture = 13,
  AllowSystemKeys = 14,  ///< the system-keys notice's "Allow"
  StatsOverlay = 15,
  Rewind = 16,  ///< value: seconds behind live, 0 = live
  DismissClip = 17,   ///< a new clip of the last 30 seconds: the clip offered before is dropped
  DownloadClip = 18,  ///< save the clip (the clip notice's "Save")
  Drawing = 19,
  EraseMine = 20,
  /// Ends a list early: `App::perform` stops at the first action of this kind.
  EndOfList = 255,
};

struct UiAction {
  std::uint8_t kind = 0;  ///< a `UiActionKind`; kinds 21–254 are ignored
  std::uint8_t on = 0;    ///< on/off for the kinds that carry it; an ask's what
  std::uint32_t value = 0;

  static constexpr UiAction of(UiActionKind k, bool on = false, std::uint32_t value = 0) {
    return UiAction{static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(on ? 1 : 0), value};
  }
  friend bool operator==(const UiAction&, const UiAction&) = default;
};

}  // namespace brindlet_player
