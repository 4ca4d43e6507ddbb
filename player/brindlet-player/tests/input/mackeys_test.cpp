// Key codes and the Command-key translation.
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "brindlet_player/input/mackeys.hpp"

namespace brindlet_player {
namespace {

TEST(PcKeyFor, Table) {
  struct Case {
    // An SDL scancode, which is numbered like the USB keyboard usages.
    std::uint32_t scancode;
    // The Windows virtual key, then the PC scan code with its E0 or E1 prefix in the high byte.
    // Empty if the PC keyboard has no such key.
    std::optional<PcKey> key;
  };
  for (const Case& c : std::initializer_list<Case>{
           {4, PcKey{0x41, 0x1E}},      // A
           {29, PcKey{0x5A, 0x2C}},     // Z
           {39, PcKey{0x30, 0x0B}},     // 0
           {67, PcKey{0x79, 0x44}},     // F10
           {70, PcKey{0x2C, 0xE037}},   // Print Screen
           {72, PcKey{0x13, 0xE11D}},   // Pause
           {114, PcKey{0x86, 0x6E}},    // F23, the last of the rule
           {115, PcKey{0x87, 0x76}},    // F24 breaks the rule
           {102, std::nullopt},         // Power
           {49, PcKey{0xDC, 0x2B}},     // backslash
           {50, PcKey{0xDC, 0x2B}},     // non-US #
           {97, PcKey{0x69, 0x49}},     // keypad 9
           {139, PcKey{0x1D, 0x7B}},    // International 5
           {227, PcKey{0x5B, 0xE05B}},  // left GUI
           {231, PcKey{0x5C, 0xE05C}},  // right GUI
           {0, std::nullopt},
           {116, std::nullopt},
           {232, std::nullopt},
           {300, std::nullopt},
       }) {
    // Codes in gaps and beyond the end, such as 300, must give nothing rather than read outside a
    // table. Backslash and non-US # share one PC key, so the mapping can't be reversed. F24 would
    // be 0x6F if it followed F23's 0x6E, but it is 0x76.
    EXPECT_EQ(pc_key_for(c.scancode), c.key) << c.scancode;
  }
}

// The ranges catch a key that should not be there and the count catches one that is missing, so
// both checks are needed. The count comes to 129.
TEST(PcKeyFor, EveryKeyWithAPcKeyLiesInTheListedRanges) {
  int with_key = 0;
  for (std::uint32_t code = 0; code < 512; ++code) {
    if (!pc_key_for(code)) continue;
    ++with_key;
    const bool listed = (code >= 4 && code <= 101) || code == 103 || (code >= 104 && code <= 115) ||
                        (code >= 127 && code <= 129) || (code >= 135 && code <= 139) || code == 144 ||
                        code == 145 || (code >= 224 && code <= 231);
    EXPECT_TRUE(listed) << code;
  }
  // 98 of 4..101, keypad =, twelve function keys, three volume keys, five
  // International keys, two Lang keys and eight modifiers.
  EXPECT_EQ(with_key, 98 + 1 + 12 + 3 + 5 + 2 + 8);
}

// A result of 0 means no key, but 0 as input is a real key, A, which gives 4. Code 127 is the last
// one with an entry; 128 and 65535 must give 0.
TEST(MacToHid, Table) {
  for (const auto& [mac, hid] : std::initializer_list<std::pair<std::uint16_t, std::uint8_t>>{
           {55, 227}, {54, 231}, {63, 0}, {114, 73}, {102, 145}, {104, 144}, {128, 0}, {0, 4}, {127, 102}, {65535, 0}}) {
    EXPECT_EQ(mac_to_hid(mac), hid) << mac;
  }
}

TEST(KeyMods, FromSdlTakesEitherSideAndNothingElse) {
  EXPECT_EQ(KeyMods::from_sdl(0x0001).bits, 1);
  EXPECT_EQ(KeyMods::from_sdl(0x0002).bits, 1);
  EXPECT_EQ(KeyMods::from_sdl(0x0080).bits, 2);
  EXPECT_EQ(KeyMods::from_sdl(0x0100).bits, 4);
  // 0x0243 is right Alt, left Control and both Shifts, which gives 4 + 2 + 1 = 7. The two Shifts
  // set the same bit once.
  EXPECT_EQ(KeyMods::from_sdl(0x0243).bits, 7);
  EXPECT_EQ(KeyMods::from_sdl(0x0C00 | 0x1000 | 0x2000 | 0x4000 | 0x8000).bits, 0);  // GUI, Num, Caps, Mode, Scroll
}

using Step = std::pair<std::uint32_t, bool>;  // scancode, down

// Runs the steps and writes what reached the host, "224v" for down and "224^" for up.
std::vector<std::string> run(mackeys::CommandState& state, std::initializer_list<Step> steps) {
  // The state belongs to the caller, so a second run carries on where the first one stopped.
  std::vector<std::string> sent;
  for (const auto& [code, down] : steps) {
    const auto out = mackeys::translate(state, code, down);
    for (std::uint8_t i = 0; i < out.count; ++i) {
      sent.push_back(std::to_string(out.keys[i].scancode) + (out.keys[i].down ? "v" : "^"));
    }
    // Closes the step even when nothing was sent, so a swallowed key shows as a bar of its own.
    sent.emplace_back("|");
  }
  return sent;
}

using V = std::vector<std::string>;
// The expected texts below also contain 224 for left Control, 226 for left Alt and 61 for F4.
constexpr std::uint32_t gui = 227, c_key = 6, q_key = 20, space = 44, tab = 43;

TEST(CommandKeys, CommandCBecomesControlC) {
  mackeys::CommandState s;
  // Command going down sends nothing, since its meaning depends on the next key. C then brings
  // Control down first and itself second, and Control stays down until Command is released.
  EXPECT_EQ(run(s, {{gui, true}, {c_key, true}, {c_key, false}, {gui, false}}),
            (V{"|", "224v", "6v", "|", "6^", "|", "224^", "|"}));
  EXPECT_EQ(s.state, mackeys::CommandState::idle);
}

TEST(CommandKeys, CommandAloneIsAWindowsKeyTapAtItsRelease) {
  mackeys::CommandState s;
  // Only the release proves that no other key was used, so both halves of the tap go out in that
  // one step.
  EXPECT_EQ(run(s, {{gui, true}, {gui, false}}), (V{"|", "227v", "227^", "|"}));
}

TEST(CommandKeys, CommandQIsAltF4) {
  mackeys::CommandState s;
  // Alt goes down once and stays down, so the second Q sends F4 alone. Q's release has to be
  // translated as well, or F4 would stay down on the host.
  EXPECT_EQ(run(s, {{gui, true}, {q_key, true}, {q_key, false}, {q_key, true}, {q_key, false}, {gui, false}}),
            (V{"|", "226v", "61v", "|", "61^", "|", "61v", "|", "61^", "|", "226^", "|"}));
}

TEST(CommandKeys, CommandTabIsAltTabAndAnotherKeyStaysUnderAlt) {
  mackeys::CommandState s;
  // Alt stays down after Tab, which keeps the host's window switcher open. C therefore goes out
  // under Alt, and no Control is added.
  EXPECT_EQ(run(s, {{gui, true}, {tab, true}, {tab, false}, {c_key, true}, {c_key, false}, {gui, false}}),
            (V{"|", "226v", "43v", "|", "43^", "|", "6v", "|", "6^", "|", "226^", "|"}));
}

TEST(CommandKeys, CommandSpaceTapsTheWindowsKeyAndTheNextKeyGoesWithControl) {
  mackeys::CommandState s;
  // The tap is complete when Space goes down, so its release sends nothing. Releasing Command at
  // the end lifts only Control and does not tap the Windows key again.
  EXPECT_EQ(run(s, {{gui, true}, {space, true}, {space, false}, {c_key, true}, {c_key, false}, {gui, false}}),
            (V{"|", "227v", "227^", "|", "|", "224v", "6v", "|", "6^", "|", "224^", "|"}));
}

TEST(CommandKeys, AfterAResetAReleasedKeyGoesUpAsItself) {
  mackeys::CommandState s;
  (void)run(s, {{gui, true}, {q_key, true}});
  // Forgets that Command is held and that Q went out as F4. Q's release therefore carries its own
  // code, 20, and Command's release sends nothing.
  s.reset();
  EXPECT_EQ(run(s, {{q_key, false}, {gui, false}}), (V{"20^", "|", "|"}));
}

TEST(CommandKeys, KeysWithoutCommandAndRightCommandPassAsThemselves) {
  mackeys::CommandState s;
  // Right Command goes down at once, unlike the left one, which is held back. Code 400 has no PC
  // key, yet it passes through here unchanged.
  EXPECT_EQ(run(s, {{c_key, true}, {231, true}, {231, false}, {c_key, false}, {400, true}, {400, false}}),
            (V{"6v", "|", "231v", "|", "231^", "|", "6^", "|", "400v", "|", "400^", "|"}));
}

}  // namespace
}  // namespace brindlet_player
