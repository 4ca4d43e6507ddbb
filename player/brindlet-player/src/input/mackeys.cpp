/*
 * Works out which PC key the host should receive for a key pressed on this side. One constant
 * table takes a USB HID key code to a Windows virtual key and its set-1 scan code; another takes a
 * macOS key code to the HID code that indexes the first. Separately, translate rewrites Command
 * combinations into Control, Alt or Windows-key ones, with CommandState carrying what is held from
 * one key event to the next.
 */
#include "brindlet_player/input/mackeys.hpp"

namespace brindlet_player {
namespace {

struct KeyTable {
  std::array<PcKey, 256> keys{};  // vk 0: no PC key
};

constexpr KeyTable make_key_table() {
  KeyTable t;
  // Codes that get no entry keep vk 0, which pc_key_for reports as no key. A scan value with 0xE0
  // in its high byte is an extended key.
  auto set = [&t](std::uint32_t code, std::uint16_t vk, std::uint16_t scan) { t.keys[code] = PcKey{vk, scan}; };
  // Letters: the capital letter's code, and the set-1 code of its position.
  constexpr std::uint16_t letters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                         0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  // Codes and virtual keys both run alphabetically, but scan codes follow the rows of the keyboard
  // and need the list: i = 21 gives code 25, vk 0x56 (V) and scan 0x2F.
  for (std::uint16_t i = 0; i < 26; ++i) set(4 + i, static_cast<std::uint16_t>(0x41 + i), letters[i]);
  for (std::uint16_t i = 0; i < 9; ++i) set(30 + i, static_cast<std::uint16_t>(0x31 + i), static_cast<std::uint16_t>(0x02 + i));
  set(39, 0x30, 0x0B);
  for (std::uint16_t i = 0; i < 10; ++i) set(58 + i, static_cast<std::uint16_t>(0x70 + i), static_cast<std::uint16_t>(0x3B + i));
  for (std::uint16_t i = 0; i < 11; ++i) set(104 + i, static_cast<std::uint16_t>(0x7C + i), static_cast<std::uint16_t>(0x64 + i));

  set(40, 0x0D, 0x1C);  // Return
  set(41, 0x1B, 0x01);  // Escape
  set(42, 0x08, 0x0E);  // Backspace
  set(43, 0x09, 0x0F);  // Tab
  set(44, 0x20, 0x39);  // Space
  set(45, 0xBD, 0x0C);  // -
  set(46, 0xBB, 0x0D);  // =
  set(47, 0xDB, 0x1A);  // [
  set(48, 0xDD, 0x1B);  // ]
  set(49, 0xDC, 0x2B);  // backslash
  set(50, 0xDC, 0x2B);  // non-US #: the same key on a PC keyboard
  set(51, 0xBA, 0x27);  // ;
  set(52, 0xDE, 0x28);  // '
  set(53, 0xC0, 0x29);  // `
  set(54, 0xBC, 0x33);  // ,
  set(55, 0xBE, 0x34);  // .
  set(56, 0xBF, 0x35);  // /
  set(57, 0x14, 0x3A);  // Caps Lock
  set(68, 0x7A, 0x57);  // F11
  set(69, 0x7B, 0x58);  // F12
  set(70, 0x2C, 0xE037);  // Print Screen
  set(71, 0x91, 0x46);    // Scroll Lock
  set(72, 0x13, 0xE11D);  // Pause
  set(73, 0x2D, 0xE052);  // Insert
  set(74, 0x24, 0xE047);  // Home
  set(75, 0x21, 0xE049);  // Page Up
  set(76, 0x2E, 0xE053);  // Delete
  set(77, 0x23, 0xE04F);  // End
  set(78, 0x22, 0xE051);  // Page Down
  set(79, 0x27, 0xE04D);  // Right
  set(80, 0x25, 0xE04B);  // Left
  set(81, 0x28, 0xE050);  // Down
  set(82, 0x26, 0xE048);  // Up
  set(83, 0x90, 0x45);    // Num Lock (Clear)
  set(84, 0x6F, 0xE035);  // keypad /
  set(85, 0x6A, 0x37);    // keypad *
  set(86, 0x6D, 0x4A);    // keypad -
  set(87, 0x6B, 0x4E);    // keypad +
  set(88, 0x0D, 0xE01C);  // keypad Enter
  // Keypad 1 to 9, whose scan codes climb from the bottom row to the top: i = 4 gives code 93, vk
  // 0x65 and scan 0x4C.
  constexpr std::uint16_t keypad_scans[9] = {0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
  for (std::uint16_t i = 0; i < 9; ++i) set(89 + i, static_cast<std::uint16_t>(0x61 + i), keypad_scans[i]);
  set(98, 0x60, 0x52);    // keypad 0
  set(99, 0x6E, 0x53);    // keypad .
  set(100, 0xE2, 0x56);   // non-US backslash
  set(101, 0x5D, 0xE05D); // Application
  set(103, 0x92, 0x59);   // keypad =
  set(115, 0x87, 0x76);   // F24 (0x76, not the 0x6F its neighbours' rule would give)
  set(127, 0xAD, 0xE020); // Mute
  set(128, 0xAF, 0xE030); // Volume Up
  set(129, 0xAE, 0xE02E); // Volume Down
  set(135, 0xC1, 0x73);   // International 1..5
  set(136, 0x15, 0x70);
  set(137, 0xDC, 0x7D);
  set(138, 0x1C, 0x79);
  set(139, 0x1D, 0x7B);
  set(144, 0x15, 0xE0F2); // Lang 1
  set(145, 0x19, 0xE0F1); // Lang 2
  // Left Control, Shift, Alt and Windows, then the right four, in the order of codes 224 to 231;
  // both lists must keep it.
  constexpr std::uint16_t mod_vks[8] = {0xA2, 0xA0, 0xA4, 0x5B, 0xA3, 0xA1, 0xA5, 0x5C};
  constexpr std::uint16_t mod_scans[8] = {0x1D, 0x2A, 0x38, 0xE05B, 0xE01D, 0x36, 0xE038, 0xE05C};
  for (std::uint16_t i = 0; i < 8; ++i) set(224 + i, mod_vks[i], mod_scans[i]);
  return t;
}

constexpr KeyTable key_table = make_key_table();

// Indexed by the macOS virtual key code, sixteen to a row.
constexpr std::array<std::uint8_t, 128> mac_table = {
    4,   22,  7,   9,   11,  10,  29,  27,  6,   25,  100, 5,   20,  26,  8,   21,   //
    28,  23,  30,  31,  32,  33,  35,  34,  46,  38,  36,  45,  37,  39,  48,  18,   //
    24,  47,  12,  19,  40,  15,  13,  52,  14,  51,  49,  54,  56,  17,  16,  55,   //
    43,  44,  53,  42,  88,  41,  231, 227, 225, 57,  226, 224, 229, 230, 228, 0,    //
    108, 99,  0,   85,  0,   87,  0,   83,  128, 129, 127, 84,  88,  0,   86,  109,  //
    110, 103, 98,  89,  90,  91,  92,  93,  94,  95,  0,   96,  97,  137, 135, 0,    //
    62,  63,  64,  60,  65,  66,  145, 68,  144, 70,  107, 71,  0,   67,  101, 69,   //
    0,   72,  73,  74,  75,  76,  61,  77,  59,  78,  58,  80,  79,  81,  82,  102,  //
};

}  // namespace

std::optional<PcKey> pc_key_for(std::uint32_t scancode) {
  // Both a code past the table and a gap inside it give nullopt, so a caller must test the result
  // before using the key.
  if (scancode >= key_table.keys.size()) return std::nullopt;
  const PcKey key = key_table.keys[scancode];
  if (key.vk == 0) return std::nullopt;
  return key;
}

std::uint8_t mac_to_hid(std::uint16_t keycode) { return keycode < mac_table.size() ? mac_table[keycode] : 0; }

// Left and right variants fold into one bit, so 0x0041 (left Shift, left Control) gives shift and
// control. The Command bits are left out, as translate handles Command as a key.
KeyMods KeyMods::from_sdl(std::uint16_t m) {
  std::uint8_t bits = 0;
  if ((m & 0x0003) != 0) bits |= shift;
  if ((m & 0x00C0) != 0) bits |= control;
  if ((m & 0x0300) != 0) bits |= alt;
  return KeyMods{bits};
}

namespace mackeys {

void CommandState::reset() {
  state = idle;
  substitute.fill(0);
}

// Command is held back until the next key shows what it means. Command-C runs as: Command down
// sends nothing, C down sends Control down and C down, C up sends C up, Command up sends Control
// up. The caller must send the result in order.
KeyOut translate(CommandState& cs, std::uint32_t code, bool down) {
  KeyOut out;
  if (code == left_gui) {
    if (down) {
      cs.state = CommandState::held;
      return out;
    }
    switch (cs.state) {
      case CommandState::held:  // Command tapped alone: a Windows-key tap
        out.push(left_gui, true);
        out.push(left_gui, false);
        break;
      case CommandState::as_control: out.push(left_control, false); break;
      case CommandState::as_alt: out.push(left_alt, false); break;
      default: break;
    }
    cs.state = CommandState::idle;
    return out;
  }
  // What the key's release must send: 0 the key itself, a positive value the code pressed in its
  // place, -1 nothing. Codes from 255 up share the last slot.
  std::int32_t& slot = cs.substitute[code < 255 ? code : 255];
  if (!down) {
    // Decided by the slot and not the state, so that Q let go after Command still releases the F4
    // it pressed.
    const std::int32_t s = slot;
    slot = 0;
    if (s == 0) {
      out.push(code, false);
    } else if (s > 0) {
      out.push(static_cast<std::uint32_t>(s), false);
    }
    return out;
  }
  switch (cs.state) {
    case CommandState::idle: out.push(code, true); break;
    case CommandState::as_control:
      out.push(code, true);
      slot = 0;
      break;
    case CommandState::held:
      if (code == key_q) {
        out.push(left_alt, true);
        out.push(key_f4, true);
        slot = static_cast<std::int32_t>(key_f4);
        cs.state = CommandState::as_alt;
      } else if (code == key_tab) {
        // Alt stays down until Command goes up, so further Tabs step through the host's window
        // switcher.
        out.push(left_alt, true);
        out.push(key_tab, true);
        slot = 0;
        cs.state = CommandState::as_alt;
      } else if (code == key_space) {
        out.push(left_gui, true);
        out.push(left_gui, false);
        // The Windows key has already gone up, so the release of Space is swallowed.
        slot = -1;
        cs.state = CommandState::windows_tapped;
      } else {
        out.push(left_control, true);
        out.push(code, true);
        slot = 0;
        cs.state = CommandState::as_control;
      }
      break;
    case CommandState::as_alt:
      if (code == key_q) {
        out.push(key_f4, true);
        slot = static_cast<std::int32_t>(key_f4);
      } else {
        out.push(code, true);
        slot = 0;
      }
      break;
    case CommandState::windows_tapped:
      // Command is still held after Command-Space, so the next key starts a Control combination.
      out.push(left_control, true);
      out.push(code, true);
      slot = 0;
      cs.state = CommandState::as_control;
      break;
    default:  // a state the translation never sets: the key as itself
      out.push(code, true);
      break;
  }
  return out;
}

}  // namespace mackeys
}  // namespace brindlet_player
