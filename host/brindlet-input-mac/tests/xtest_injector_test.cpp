/*
 * Checks that input posted through an XTestInjector reaches an X server as the right pointer
 * positions, key symbols and button numbers. The fixture opens two clients on one Xvfb display:
 * the injector, which sends, and a target, which reports what arrived. Since they are separate
 * connections, a check goes through the fixture's pointer() or drain(), which first wait for the
 * server to finish the injector's requests. Tests that move or click therefore follow one order:
 * inject, synchronise, compare. The last two tests need no server: one covers an injector without
 * a display, the other the key tables.
 */
#include "brindlet_input_mac/xtest_injector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "brindlet_capture_mac/x11/connection.hpp"
#include "brindlet_capture_mac_testing/xvfb.hpp"
#include "brindlet_input_mac/x11_keys.hpp"
#include "support/x11_target.hpp"

namespace brindlet_input_mac {
namespace {

namespace bi = brindlet_input;
using input_mac_test::Arrived;
using Kind = Arrived::Kind;

// The second rectangle is the one that bounds positions, as the clamping cases show; here both
// cover the whole 1920 by 1080 area, so coordinates pass through unchanged.
constexpr bi::RegionPair xtest_full{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}};

// GoogleTest builds a new fixture object for each test, so no injector state, such as a kept wheel
// remainder, passes from one test to the next.
class XTestInjectorTest : public input_mac_test::OnXvfb {
 protected:
  void SetUp() override {
    OnXvfb::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the code below would go on without a usable display.
    if (IsSkipped() || HasFatalFailure()) return;
    injector = XTestInjector::open(display.c_str());
    ASSERT_FALSE(injector->unavailable());
    target = std::make_unique<input_mac_test::Target>(display, 0, 0, 1920, 1080);
    // The result is discarded on purpose: events caused by setting up must not appear in the exact
    // lists the tests compare.
    target->drain(std::chrono::milliseconds(20));
  }

  // Where the pointer is once the server handled what the injector sent: the
  // server reads its clients in turns, so the injector's connection is synced
  // first.
  std::pair<int, int> pointer() {
    xcb_connection_t* c = injector->connection()->c;
    // The reply's content is irrelevant; waiting for it proves the server has handled the earlier
    // requests on this connection. xcb allocates the reply with malloc and leaves it to the
    // caller, hence the free, which also accepts null.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return target->pointer();
  }
  // Synchronises as pointer() does, then hands over the events that arrived since the previous
  // drain, so a test can call it after each step and compare only that step.
  std::vector<Arrived> drain() {
    xcb_connection_t* c = injector->connection()->c;
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return target->drain();
  }

  bi::KeyStroke xtest_stroke(std::uint16_t vk, bool down) { return bi::KeyStroke{vk, 0, down, false}; }

  std::unique_ptr<XTestInjector> injector;
  std::unique_ptr<input_mac_test::Target> target;
};

TEST_F(XTestInjectorTest, AnAbsoluteMoveLandsOnThePixelAsAnotherToolReadsIt) {
  ASSERT_TRUE(injector->mouse_absolute(xtest_full, 960.0f, 540.0f).has_value());
  EXPECT_EQ(pointer(), std::make_pair(960, 540));
  // As the owner's own tools see it.
  const std::string cmd = "DISPLAY=" + display + " xdotool getmouselocation 2>/dev/null";
  // This cross-check is optional: if xdotool is not installed the shell exits with a nonzero
  // status, and the comparison is skipped instead of failing.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[128] = {};
    const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
    const int rc = ::pclose(p);
    if (read && rc == 0) {
      // Only the first 12 characters, exactly the two coordinates, are compared; the tool prints
      // more fields after them.
      EXPECT_EQ(std::string(buf).substr(0, 12), "x:960 y:540 ");
    }
  }
}

TEST_F(XTestInjectorTest, PointerPositionsAreClampedIntoTheViewOrTheScreen) {
  struct Case {
    const char* what;
    bi::RegionPair region;
    float x, y;
    std::pair<int, int> at;
  };
  // Fractions are cut, so 10.7 gives 10. The last valid pixel is origin + size - 1: y 900 in a
  // view 300 high gives 299, while x 100 is raised to the view's left edge, 1440. A view with zero
  // width is ignored in favour of the screen, and a NaN coordinate falls back to the view's near
  // edge, here 100.
  const Case cases[] = {
      {"inside", xtest_full, 10.7f, 20.2f, {10, 20}},
      {"past the bottom right", xtest_full, 5000.0f, 5000.0f, {1919, 1079}},
      {"before the top left", xtest_full, -50.0f, -1.0f, {0, 0}},
      {"a view of its own", {{0, 0, 1920, 1080}, {1440, 0, 480, 300}}, 100.0f, 900.0f, {1440, 299}},
      {"an empty view is the root screen", {{}, {500, 500, 0, 10}}, 1800.0f, 1000.0f, {1800, 1000}},
      {"not a number", {{}, {100, 200, 50, 50}}, std::nanf(""), 210.0f, {100, 210}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(injector->mouse_absolute(c.region, c.x, c.y).has_value()) << c.what;
    EXPECT_EQ(pointer(), c.at) << c.what;
  }
}

TEST_F(XTestInjectorTest, RelativeMovesStartFromThePointerAndStopAtTheEdge) {
  // Sets a known start, so the relative steps have exact results: 100 + 25 = 125 and 100 - 5 = 95.
  ASSERT_TRUE(injector->mouse_absolute(xtest_full, 100, 100).has_value());
  ASSERT_TRUE(injector->mouse_move(xtest_full, 25, -5).has_value());
  EXPECT_EQ(pointer(), std::make_pair(125, 95));
  ASSERT_TRUE(injector->mouse_move(xtest_full, -5000, -5000).has_value());
  EXPECT_EQ(pointer(), std::make_pair(0, 0));
  // Without a region the root screen is the bound: from (0, 0), x stops at 1919 instead of 3000,
  // while y moves freely to 40.
  ASSERT_TRUE(injector->mouse_move(std::nullopt, 3000, 40).has_value());
  EXPECT_EQ(pointer(), std::make_pair(1919, 40));
}

TEST_F(XTestInjectorTest, KeysArriveAsTheirKeysymsWithTheServersShiftState) {
  ASSERT_TRUE(injector->key(xtest_stroke(0x41, true)).has_value());
  ASSERT_TRUE(injector->key(xtest_stroke(0x41, false)).has_value());
  // Code 0x10 is Shift. The same code 0x41 that gave 'a' above must now give 'A', because the
  // server applies the modifier; the injector is not told which case to type.
  ASSERT_TRUE(injector->key(xtest_stroke(0x10, true)).has_value());
  ASSERT_TRUE(injector->key(xtest_stroke(0x41, true)).has_value());
  ASSERT_TRUE(injector->key(xtest_stroke(0x41, false)).has_value());
  ASSERT_TRUE(injector->key(xtest_stroke(0x10, false)).has_value());
  const std::uint32_t shift_l = 0xffe1;
  EXPECT_EQ(drain(), (std::vector<Arrived>{{Kind::key_press, 'a'},
                                                   {Kind::key_release, 'a'},
                                                   {Kind::key_press, shift_l},
                                                   {Kind::key_press, 'A'},
                                                   {Kind::key_release, 'A'},
                                                   // The release's state still has shift down.
                                                   {Kind::key_release, shift_l}}));
}

// Unmapped codes count as success, not as an error, so callers need not filter them. The single
// drain at the end covers the presses and releases of every code in the list.
TEST_F(XTestInjectorTest, CodesOutsideTheTablePostNothing) {
  for (const std::uint16_t vk : {0x84 /* F21 */, 0x13 /* PAUSE */, 0x2C /* SNAPSHOT */, 0x90 /* NUMLOCK */, 0x01}) {
    EXPECT_TRUE(injector->key(xtest_stroke(vk, true)).has_value()) << vk;
    EXPECT_TRUE(injector->key(xtest_stroke(vk, false)).has_value()) << vk;
  }
  EXPECT_EQ(drain(), std::vector<Arrived>{});
}

TEST_F(XTestInjectorTest, CharactersArriveAsTheirKeysymsOnTheMapOrOnASpareKeycode) {
  struct Case {
    std::uint32_t scalar;
    std::uint32_t keysym;
  };
  // 'a' is on the map; 'A' only shifted and U+1F600 and U+00E9 not at all, so
  // they go through a spare keycode; a line feed is Return.
  const Case cases[] = {{'a', 'a'}, {'A', 'A'}, {0x1F600, 0x101F600}, {0xE9, 0xE9}, {0x0A, 0xff0d}, {0x1F600, 0x101F600}};
  for (const auto& c : cases) {
    ASSERT_TRUE(injector->text(c.scalar).has_value()) << c.scalar;
    // Exactly one press and one release are allowed, so 'A' must arrive without any Shift events
    // around it.
    EXPECT_EQ(drain(), (std::vector<Arrived>{{Kind::key_press, c.keysym}, {Kind::key_release, c.keysym}}))
        << std::hex << c.scalar;
  }
  // A control character without a key of its own types nothing.
  ASSERT_TRUE(injector->text(0x07).has_value());
  EXPECT_EQ(drain(), std::vector<Arrived>{});
}

TEST_F(XTestInjectorTest, ButtonsIncludingTheExtraOnesAreXButtons) {
  ASSERT_TRUE(injector->mouse_absolute(xtest_full, 300, 300).has_value());
  // X uses buttons 4 to 7 for the wheel, which is why the extra buttons continue at 8 and 9.
  const std::pair<bi::PointerButton, std::uint32_t> cases[] = {{bi::PointerButton::Left, 1},
                                                               {bi::PointerButton::Middle, 2},
                                                               {bi::PointerButton::Right, 3},
                                                               {bi::PointerButton::X1, 8},
                                                               {bi::PointerButton::X2, 9}};
  for (const auto& [button, x] : cases) {
    ASSERT_TRUE(injector->mouse_button(button, true).has_value());
    ASSERT_TRUE(injector->mouse_button(button, false).has_value());
    EXPECT_EQ(drain(), (std::vector<Arrived>{{Kind::button_press, x}, {Kind::button_release, x}})) << x;
  }
}

TEST_F(XTestInjectorTest, TheWheelClicksOncePerNotchKeepingTheRestPerDirection) {
  ASSERT_TRUE(injector->mouse_absolute(xtest_full, 300, 300).has_value());
  // A wheel click arrives as a press and a release; counting presses alone gives one entry per
  // notch.
  auto presses = [&] {
    std::vector<std::uint32_t> out;
    for (const auto& a : drain())
      if (a.kind == Kind::button_press) out.push_back(a.detail);
    return out;
  };
  struct Step {
    bool horizontal;
    std::int32_t amount;
    std::vector<std::uint32_t> buttons;
  };
  // One notch is 120 units: 4 is up, 5 down, 7 positive horizontal and 6 negative. After 100 is
  // kept, -100 starts afresh at -100, so the following -20 completes a notch; had the two
  // cancelled out, -20 would give no click.
  const Step steps[] = {
      {false, 120, {4}},    {false, 60, {}},         {false, 60, {4}},  // two halves make a notch
      {false, 100, {}},      {false, -100, {}},       {false, -20, {5}},  // a turn drops what was kept
      {false, -250, {5, 5}}, {false, -110, {5}},                         // -10 kept, then -120
      {true, 120, {7}},     {true, -240, {6, 6}},    {true, 0, {}},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE((s.horizontal ? injector->hscroll(s.amount) : injector->scroll(s.amount)).has_value());
    EXPECT_EQ(presses(), s.buttons) << s.horizontal << " " << s.amount;
  }
}

TEST_F(XTestInjectorTest, TouchAndPenMoveThePointerOnlyWhilePlacedOrUpdating) {
  // Contact coordinates are fractions of this viewport: x 0.5 gives 100 + 0.5 * 400 = 300, and y
  // 1.5 is held at 200 + 300 - 1 = 499. For the pen, x 0.25 gives 200.
  const bi::Viewport vp{100, 200, 400, 300};
  bi::ContactPlacement place{};
  place.x = 0.5f;
  place.y = 1.5f;  // clamped to the viewport's bottom row
  place.viewport = vp;
  ASSERT_TRUE(injector->touch(1, bi::ContactAction{bi::ContactAction::Place{place}}).has_value());
  EXPECT_EQ(pointer(), std::make_pair(300, 499));
  ASSERT_TRUE(injector->touch(1, bi::ContactAction{bi::ContactAction::Release{1}}).has_value());
  EXPECT_EQ(pointer(), std::make_pair(300, 499));

  bi::PenToolState pen{};
  pen.x = 0.25f;
  pen.y = 0.0f;
  pen.viewport = vp;
  ASSERT_TRUE(injector->pen(1, bi::PenEvent{bi::PenEvent::Tool{pen}}).has_value());
  EXPECT_EQ(pointer(), std::make_pair(200, 200));
  // The position is changed together with the release, so a release that wrongly moved the pointer
  // would show up as a different x.
  pen.x = 1.0f;
  pen.transition = bi::PenTransition::Release;
  ASSERT_TRUE(injector->pen(1, bi::PenEvent{bi::PenEvent::Tool{pen}}).has_value());
  ASSERT_TRUE(injector->pen(1, bi::PenEvent{bi::PenEvent::Button{bi::PenButton::Primary, true}}).has_value());
  EXPECT_EQ(pointer(), std::make_pair(200, 200));
  // Placing a contact or pressing the pen's button must not click: the target has seen no key or
  // button event during the whole test.
  EXPECT_EQ(drain(), std::vector<Arrived>{});
}

TEST(XTestInjectorUnavailable, WithoutADisplayEveryCallFailsWithTheReason) {
  // open() returns an object even when it cannot connect; the reason is held in unavailable(), and
  // every posting call below returns it as an error.
  auto injector = XTestInjector::open(":65000");
  ASSERT_EQ(injector->unavailable(), XTestInjector::no_display);
  const bi::InputError why = bi::InputError::Unavailable{XTestInjector::no_display};
  EXPECT_EQ(injector->key(bi::KeyStroke{0x41, 0, true, false}), std::unexpected(why));
  EXPECT_EQ(injector->text('a'), std::unexpected(why));
  EXPECT_EQ(injector->mouse_move(std::nullopt, 1, 1), std::unexpected(why));
  EXPECT_EQ(injector->mouse_absolute(xtest_full, 1, 1), std::unexpected(why));
  EXPECT_EQ(injector->mouse_button(bi::PointerButton::Left, true), std::unexpected(why));
  EXPECT_EQ(injector->scroll(120), std::unexpected(why));
  EXPECT_EQ(injector->hscroll(120), std::unexpected(why));
  bi::ContactPlacement place{};
  place.viewport = {0, 0, 10, 10};
  EXPECT_EQ(injector->touch(1, bi::ContactAction{bi::ContactAction::Place{place}}), std::unexpected(why));
  EXPECT_EQ(why.fmt(), "input injection unavailable: no X display to post input to");
  // Returns no result to compare; it is called to show that forgetting a client also works without
  // a connection.
  injector->forget_client(1);
}

TEST(XTestKeys, TheTableMapsItsCodesAndNothingElse) {
  int mapped = 0;
  // Counts the codes that have a keysym across the whole one-byte range, so an entry added or
  // removed without a matching mapped_codes fails here.
  for (int vk = 0; vk < 0x100; ++vk) mapped += keys::keysym_of_vk(std::uint16_t(vk)).has_value();
  EXPECT_EQ(mapped, int(keys::mapped_codes));
  const std::pair<std::uint16_t, std::uint32_t> samples[] = {
      {0x41, 'a'},    {0x5A, 'z'},    {0x30, '0'},    {0x60, 0xffb0}, {0x83, 0xffd1} /* F20 */, {0x0D, 0xff0d},
      {0xA1, 0xffe2}, {0xA5, 0xffea}, {0x2E, 0xffff}, {0xDE, '\''},   {0xFE, 0xff0b}};
  for (const auto& [vk, sym] : samples) EXPECT_EQ(keys::keysym_of_vk(vk), sym) << vk;
  EXPECT_EQ(keys::keysym_of_vk(0x84), std::nullopt);
  // 0x141 is 0x100 + 0x41, so a lookup that kept only the low byte would wrongly find the letter
  // 'a'.
  EXPECT_EQ(keys::keysym_of_vk(0x141), std::nullopt);
  EXPECT_EQ(keys::keysym_of_char(0x9F), std::nullopt);
  // One past 0x10FFFF, the last Unicode code point, so no keysym may be built from it.
  EXPECT_EQ(keys::keysym_of_char(0x110000), std::nullopt);
  EXPECT_EQ(keys::keysym_of_char(0x20AC), 0x010020ACu);
}

}  // namespace
}  // namespace brindlet_input_mac
