// Key codes: the PC key pair input records carry for an SDL scancode, the
// event tap's macOS-to-USB table, the modifier byte sent with every key, and
// the Command-key translation that turns a Mac viewer's Command shortcuts
// into the Control, Alt and Windows-key shortcuts the host's keys expect.
// Pure functions and one small state; main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace brindlet_player {

/// The key pair an input record carries: a Windows virtual-key code and the
/// PC set-1 make code (extended keys carry their prefix in the high byte,
/// 0xE0xx; Pause is 0xE11D).
struct PcKey {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  friend bool operator==(const PcKey&, const PcKey&) = default;
};

/// The PC key of an SDL scancode (a USB HID keyboard usage), or none for a
/// key the host has no code for; such a key is never sent.
std::optional<PcKey> pc_key_for(std::uint32_t scancode);

/// The SDL scancode of a macOS virtual key code as the event tap sees it;
/// 0 for a key with no counterpart (and for every code from 128 up).
std::uint8_t mac_to_hid(std::uint16_t keycode);

/// The modifier byte sent with every key item: bit 0 Shift, bit 1 Control,
/// bit 2 Alt (Option). The Command keys never appear in it.
struct KeyMods {
  static constexpr std::uint8_t shift = 0x01;
  static constexpr std::uint8_t control = 0x02;
  static constexpr std::uint8_t alt = 0x04;

  std::uint8_t bits = 0;

  /// From SDL2's modifier state (KMOD_LSHIFT/RSHIFT 0x0001/0x0002, LCTRL/RCTRL
  /// 0x0040/0x0080, LALT/RALT 0x0100/0x0200); every other bit is ignored.
  static KeyMods from_sdl(std::uint16_t sdl_mods);
  friend bool operator==(const KeyMods&, const KeyMods&) = default;
};

namespace mackeys {

/// SDL scancodes the translation produces or watches.
inline constexpr std::uint32_t left_control = 224;
inline constexpr std::uint32_t left_shift = 225;
inline constexpr std::uint32_t left_alt = 226;
inline constexpr std::uint32_t left_gui = 227;
inline constexpr std::uint32_t key_q = 20;
inline constexpr std::uint32_t key_v = 25;
inline constexpr std::uint32_t key_tab = 43;
inline constexpr std::uint32_t key_space = 44;
inline constexpr std::uint32_t key_f4 = 61;

/// The translation's memory, kept by the App beside its key handling.
struct CommandState {
  static constexpr std::uint8_t idle = 255;         ///< no Command held
  static constexpr std::uint8_t held = 0;           ///< Command down, nothing sent yet
  static constexpr std::uint8_t as_control = 1;     ///< left Control sent in Command's place
  static constexpr std::uint8_t as_alt = 2;         ///< left Alt sent in Command's place
  static constexpr std::uint8_t windows_tapped = 3; ///< Command-Space became a Windows-key tap

  std::uint8_t state = idle;
  /// Per scancode (255 and above share the last slot): 0 the key goes up as
  /// itself, −1 its release is swallowed, else the scancode sent for its press.
  std::array<std::int32_t, 256> substitute{};

  /// What letting go of input does: every slot cleared, state idle.
  void reset();
};

/// One output of a translation step: up to four (scancode, down) pairs.
struct KeyOut {
  struct Key {
    std::uint32_t scancode = 0;
    bool down = false;
    friend bool operator==(const Key&, const Key&) = default;
  };
  std::array<Key, 4> keys{};
  std::uint8_t count = 0;

  void push(std::uint32_t scancode, bool down) { keys[count++] = Key{scancode, down}; }
};

/// One step of the Command-key translation for a key going down or up. Left
/// Command itself never reaches the host: Command-X becomes Control-X,
/// Command-Q Alt-F4, Command-Tab Alt-Tab, and a lone Command tap or
/// Command-Space a Windows-key tap. Right Command passes as itself (it is the
/// default let-go key).
KeyOut translate(CommandState& state, std::uint32_t scancode, bool down);

}  // namespace mackeys
}  // namespace brindlet_player
