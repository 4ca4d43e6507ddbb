/*
 * Checks how key map text is parsed, what the default configuration holds, and how key presses
 * become a gamepad state. The parser cases compare both the warnings and the whole resulting map.
 * The KbmKeys tests share a fixture that starts each one with nothing held and the default map.
 * There, key returns the new pad state, or nullopt when the press or release changed nothing, and
 * last returns the current state.
 */
#include "brindlet_input/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlet_input {
namespace {

using Warnings = std::vector<std::string>;

TEST(KbmMap, BuiltInMapParsesCleanly) {
  const auto parsed = KbmMap::parse(builtin_kbm_map);
  EXPECT_EQ(parsed.warnings, Warnings{});
  const KbmMap& m = parsed.map;
  EXPECT_EQ(m['W'], PadTarget::LsUp);
  // The numeric values are checked as well as the names, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(m['W']), 18);
  EXPECT_EQ(static_cast<int>(m[0xA2]), 12);  // LCTRL = ls
  EXPECT_EQ(static_cast<int>(m[0x09]), 9);   // TAB = back
  EXPECT_EQ(static_cast<int>(m[0x08]), 9);   // BACKSPACE = back
  EXPECT_EQ(m[0xA0], PadTarget::B);          // LSHIFT
  EXPECT_EQ(m['4'], PadTarget::DpadRight);
  EXPECT_EQ(m[0x27], PadTarget::RsRight);    // RIGHT
  // The total catches a mapping added to or lost from the built-in text that the lookups above do
  // not touch.
  int mapped = 0;
  for (PadTarget t : m.targets) mapped += t != PadTarget::None;
  EXPECT_EQ(mapped, 25);
  EXPECT_EQ(InputConfig::defaults().kbm_map, m);
}

// A bad entry costs one warning and is skipped, empty entries are skipped silently, and a key
// bound twice keeps the last target. Keys may be names, single characters or hex codes: f024 is
// F24, 0x70 + 23 = 0x87, while a plain 0 is the digit key 0x30 and not code zero, which 0x0 shows
// to be refused.
TEST(KbmMap, ParseWarningsAndResults) {
  struct Case {
    const char* text;
    Warnings warnings;
    // Key codes with their expected targets; codes left out are expected to stay unmapped.
    std::vector<std::pair<std::uint8_t, PadTarget>> mapped;
  };
  const Case cases[] = {
      {"w=LS_UP", {}, {{'W', PadTarget::LsUp}}},
      {" W = ls_up ", {}, {{'W', PadTarget::LsUp}}},
      {"F25=a", {"ignoring 'F25=a': unknown key"}, {}},
      {"0x0=a", {"ignoring '0x0=a': unknown key"}, {}},
      {"0x100=a", {"ignoring '0x100=a': unknown key"}, {}},
      {"F0=a,0x=a,=a,ab=a,;=a",
       {"ignoring 'F0=a': unknown key", "ignoring '0x=a': unknown key", "ignoring '=a': unknown key",
        "ignoring 'ab=a': unknown key", "ignoring ';=a': unknown key"},
       {}},
      {"Q", {"ignoring 'Q': expected key=target"}, {}},
      {",,,", {}, {}},
      {"", {}, {}},
      {"Q=xx", {"ignoring 'Q=xx': unknown gamepad target"}, {}},
      {"Q=a=b", {"ignoring 'Q=a=b': unknown gamepad target"}, {}},
      {"W=ls_up,W=a", {"'W=a' rebinds a key that is already mapped; the last mapping wins"}, {{'W', PadTarget::A}}},
      {"SHIFT=a,0x10=b", {"'0x10=b' rebinds a key that is already mapped; the last mapping wins"},
       {{0x10, PadTarget::B}}},
      {"F1=guide,f024=rs_right,0x0ff=x,0XFF=y,0=dpad_down,esc=start,capslock=rt,ralt=lb",
       {"'0XFF=y' rebinds a key that is already mapped; the last mapping wins"},
       {{0x70, PadTarget::Guide}, {0x87, PadTarget::RsRight}, {0xFF, PadTarget::Y}, {'0', PadTarget::DpadDown},
        {0x1B, PadTarget::Start}, {0x14, PadTarget::RT}, {0xA5, PadTarget::LB}}},
      {"F=x,F9=lt", {}, {{'F', PadTarget::X}, {0x78, PadTarget::LT}}},
  };
  for (const Case& c : cases) {
    const auto parsed = KbmMap::parse(c.text);
    EXPECT_EQ(parsed.warnings, c.warnings) << c.text;
    // Starting from an empty map and comparing the whole of it also catches a binding that a
    // rejected entry left behind.
    KbmMap expected;
    for (auto [code, target] : c.mapped) expected.targets[code] = target;
    EXPECT_EQ(parsed.map, expected) << c.text;
  }
  EXPECT_EQ(KbmMap::parse("w=LS_UP").map, KbmMap::parse("W=ls_up").map);
}

TEST(InputConfig, Defaults) {
  const InputConfig c = InputConfig::defaults();
  EXPECT_EQ(c.text_setting, "auto");
  EXPECT_EQ(c.controller_mode, 0);
  EXPECT_EQ(c.repeat_delay, std::chrono::milliseconds(500));
  EXPECT_EQ(c.repeat_interval.count(), 40'160'643);
  EXPECT_EQ(c.owner_gate_time, std::chrono::seconds(1));
  EXPECT_FALSE(c.back_to_guide_hold);
  EXPECT_TRUE(c.keyboard && c.pointer && c.controller && c.scroll_pass_through && c.owner_gate);
  EXPECT_FALSE(c.alt_chord);
  // The generic shift, control and alt codes turn into their left-hand keys; a code that already
  // names a side, or an ordinary key, comes back unchanged.
  EXPECT_EQ(c.modifier_aliases(0x10), 0xA0);
  EXPECT_EQ(c.modifier_aliases(0x11), 0xA2);
  EXPECT_EQ(c.modifier_aliases(0x12), 0xA4);
  EXPECT_EQ(c.modifier_aliases(0xA1), 0xA1);
  EXPECT_EQ(c.modifier_aliases(0x41), 0x41);
}

// The other fields keep their defaults, so comparing with this state also proves that the buttons,
// triggers and right stick are at rest.
PadState stick(std::int16_t lx, std::int16_t ly) {
  PadState s;
  s.left_x = lx;
  s.left_y = ly;
  return s;
}

class KbmKeysTest : public ::testing::Test {
 protected:
  KbmKeys keys{InputConfig::defaults().kbm_map};
};

TEST_F(KbmKeysTest, OppositeDirectionsTheLastPressWins) {
  EXPECT_EQ(keys.key('W', true), stick(0, 32767));
  EXPECT_EQ(keys.key('S', true), stick(0, -32767));
  // W is still held, so letting go of S brings the upward push back instead of centring the stick.
  EXPECT_EQ(keys.key('S', false), stick(0, 32767));
  EXPECT_EQ(keys.key('W', false), stick(0, 0));
  // Released in the other order, the earlier press comes back.
  keys.key('A', true);
  keys.key('D', true);
  EXPECT_EQ(keys.last(), stick(32767, 0));
  EXPECT_EQ(keys.key('A', false), std::nullopt);  // D still wins
  EXPECT_EQ(keys.key('D', false), stick(0, 0));
}

TEST_F(KbmKeysTest, DiagonalsStayWithinTheCircle) {
  keys.key('W', true);
  // Each axis is scaled by 1/√2: 32767 / 1.41421 is about 23170, which keeps the diagonal as long
  // as a single full push.
  EXPECT_EQ(keys.key('D', true), stick(23170, 23170));
  EXPECT_EQ(keys.key('A', true), stick(-23170, 23170));
  // The right stick has one direction held and so gets full travel, while the left one keeps its
  // diagonal.
  EXPECT_EQ(keys.key(0x28, true)->right_y, -32767);  // DOWN: the right stick
  EXPECT_EQ(keys.last().left_x, -23170);
}

TEST_F(KbmKeysTest, TriggersAndButtons) {
  PadState lt;
  lt.left_trigger = 255;
  EXPECT_EQ(keys.key('Z', true), lt);
  EXPECT_EQ(keys.key('Z', false), PadState{});
  ASSERT_TRUE(keys.key(' ', true));
  ASSERT_TRUE(keys.key('1', true));
  EXPECT_EQ(keys.last().buttons, 0x1001u);  // A and d-pad up
  ASSERT_TRUE(keys.key(0x09, true));        // TAB: back
  EXPECT_EQ(keys.key(0x08, true), std::nullopt);  // BACKSPACE: back too, nothing changes
  // Two keys share the back target, and it stays pressed until the second is up too; only then
  // does the state change.
  EXPECT_EQ(keys.key(0x09, false), std::nullopt);
  EXPECT_EQ(keys.key(0x08, false)->buttons, 0x1001u);
}

TEST_F(KbmKeysTest, RepeatsAndUnmappedKeysChangeNothing) {
  ASSERT_TRUE(keys.key('W', true));
  EXPECT_EQ(keys.key('W', true), std::nullopt);
  // Comparing with a state also demands that a change was reported, since nullopt equals no state.
  // The second release below has nothing to undo.
  EXPECT_EQ(keys.key('W', false), PadState{});
  EXPECT_EQ(keys.key('W', false), std::nullopt);
  EXPECT_EQ(keys.key('P', true), std::nullopt);
  EXPECT_EQ(keys.last(), PadState{});
  // A repeated down keeps its first stamp: S pressed after it still wins.
  keys.key('W', true);
  keys.key('S', true);
  keys.key('W', true);
  EXPECT_EQ(keys.last(), stick(0, -32767));
}

TEST_F(KbmKeysTest, GenericModifierIsLookedUpAsItsLeftKey) {
  PadState b;
  b.buttons = 0x2000;
  // 0x10 and 0xA0 end up as one held key, so the second press counts as a repeat, and a release
  // under either code lifts it.
  EXPECT_EQ(keys.key(0x10, true), b);  // SHIFT as LSHIFT = b
  EXPECT_EQ(keys.key(0xA0, true), std::nullopt);  // the same key, already down
  EXPECT_EQ(keys.key(0x110, false), PadState{});   // only the low byte counts
  EXPECT_EQ(keys.key(0x11, true)->buttons, 0x0040u);  // CTRL as LCTRL = ls
  // A generic code mapped itself stays itself.
  KbmKeys own{KbmMap::parse("SHIFT=a,LSHIFT=b").map};
  // This map binds the generic code itself, so 0x10 gives a (0x1000) and not the b (0x2000) of
  // LSHIFT.
  EXPECT_EQ(own.key(0x10, true)->buttons, 0x1000u);
}

TEST_F(KbmKeysTest, ClearLetsGoAndForgetsTheLastState) {
  keys.key('W', true);
  keys.clear();
  EXPECT_EQ(keys.last(), PadState{});
  EXPECT_EQ(keys.key('S', true), stick(0, -32767));
  // W was down before the clear, yet this counts as a fresh press and not a repeat, and being
  // later than S it wins.
  EXPECT_EQ(keys.key('W', true), stick(0, 32767));  // later press counts still grow
}

}  // namespace
}  // namespace brindlet_input
