// `InputError` texts, the core's logging of failures, and the log mode's
// injector and pad driver.
#include <gtest/gtest.h>

#include "brindlet_input/core.hpp"
#include "brindlet_input/log.hpp"
#include "brindlet_input/log_injector.hpp"
#include "support/log_lines.hpp"

namespace brindlet_input {
namespace {

using test_support::LogLines;
using Lines = std::vector<std::string>;

// Pins the exact wording, which other tests and the log lines repeat. The flag in NeedsPermission
// picks between "denied" and "not requested yet".
TEST(InputError, Texts) {
  struct Case {
    InputError error;
    const char* text;
  };
  const Case cases[] = {
      {InputError::Unavailable{"no virtual pad driver"}, "input injection unavailable: no virtual pad driver"},
      {InputError::SlotNotAttached{3}, "virtual controller slot 3 not attached"},
      {InputError::NoFreeController{}, "no free virtual controller"},
      {InputError::Failed{"the streamed display's bounds are unavailable"},
       "the streamed display's bounds are unavailable"},
      {InputError::NeedsPermission{true, "X", "Y"}, "input injection needs X access (denied); Y"},
      {InputError::NeedsPermission{false, "X", "Y"}, "input injection needs X access (not requested yet); Y"},
  };
  // The text is streamed nowhere else because a mismatch already prints both strings, which
  // identifies the row.
  for (const Case& c : cases) EXPECT_EQ(c.error.fmt(), c.text);
}

TEST(InputCoreWarn, AFailureIsADebugLineWithItsContextASuccessNothing) {
  LogLines log{core_target};
  // The second argument is put in front of the error's text, followed by a colon.
  InputCore::warn(std::unexpected(InputError(InputError::NeedsPermission{false, "X", "Y"})), "key");
  // An empty initializer is a successful InputResult, so this call must add no line to the one
  // above.
  InputCore::warn({}, "key");
  EXPECT_EQ(log.lines(), (Lines{"debug key: input injection needs X access (not requested yet); Y"}));
}

TEST(LogPadDriver, RefusesPadsAndDoesNothingElse) {
  LogPadDriver pads;
  const auto made = pads.create(0, 0, PadDescription{}, nullptr);
  // ASSERT, because asking a successful result for its error is undefined.
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().fmt(), "input injection unavailable: no virtual pad driver");
  const auto back = pads.reattach(7, 0, nullptr);
  ASSERT_FALSE(back);
  // The slot from the call is carried into the error, so 7 must come back.
  EXPECT_EQ(back.error(), InputError(InputError::SlotNotAttached{7}));
  // Updates succeed even for a slot that was never created; just create and reattach report
  // failure.
  EXPECT_TRUE(pads.update(7, PadState{}));
}

TEST(LogInjector, OneInformationLinePerCall) {
  LogLines log{inject_target};
  LogInjector inj;
  // The pointer calls below take this pair, but their log lines show the coordinates alone.
  const RegionPair region{{0, 0, 100, 100}, {10, 10, 50, 50}};
  ContactPlacement place;
  place.id = 3;
  place.x = 0.5f;
  // Stored as a float, so the log shows 1.0; the same holds for the 7 passed to mouse_absolute.
  place.y = 1;
  place.pressure = 0.25f;
  place.touching = true;
  place.viewport = Viewport{1, 2, 3, 4};
  // The initializer runs code, flags, down, extended, while the log prints down before flags.
  EXPECT_TRUE(inj.key(KeyStroke{65, 1, true, true}));
  // Lies above U+FFFF, so the log must contain the four UTF-8 bytes F0 9F 98 80.
  EXPECT_TRUE(inj.text(0x1F600));
  EXPECT_TRUE(inj.mouse_move(region, -3, 4));
  EXPECT_TRUE(inj.mouse_absolute(region, 12.5f, 7));
  EXPECT_TRUE(inj.mouse_button(PointerButton::Right, true));
  EXPECT_TRUE(inj.scroll(-120));
  EXPECT_TRUE(inj.hscroll(60));
  EXPECT_TRUE(inj.touch(9, ContactAction{ContactAction::Place{place}}));
  EXPECT_TRUE(inj.pen(9, PenEvent{PenEvent::Button{PenButton::Secondary, true}}));
  // Writes no line: the nine calls above account for the nine lines expected.
  inj.forget_client(9);
  EXPECT_EQ(log.lines(),
            (Lines{"info inject key KeyStroke { vk: 65, down: true, flags: 1, extended: true }",
                   "info inject text \xF0\x9F\x98\x80", "info inject mouse_move -3 4",
                   "info inject mouse_absolute 12.5 7.0", "info inject mouse_button Right true",
                   "info inject scroll -120", "info inject hscroll 60",
                   "info inject touch 9 Place(ContactPlacement { id: 3, x: 0.5, y: 1.0, pressure: 0.25, orientation: "
                   "0, touching: true, viewport: Viewport { x: 1, y: 2, width: 3, height: 4 }, contact_major: 0.0, "
                   "contact_minor: 0.0 })",
                   "info inject pen 9 Button { button: Secondary, pressed: true }"}));
}

TEST(LogInjector, TypedControlCharactersAreEscapedSoNoLineCanBeForged) {
  LogLines log{inject_target};
  LogInjector inj;
  for (std::uint32_t c : {0x41u, 0x0Au, 0x0Du, 0x1Bu, 0x7Fu, 0x85u, 0x2028u, 0xE9u, 0xD800u, 0x110000u}) {
    EXPECT_TRUE(inj.text(c));
  }
  EXPECT_EQ(log.lines(), (Lines{"info inject text A", "info inject text \\u{a}", "info inject text \\u{d}",
                                "info inject text \\u{1b}", "info inject text \\u{7f}", "info inject text \\u{85}",
                                "info inject text \\u{2028}", "info inject text \xC3\xA9",
                                "info inject text \xEF\xBF\xBD", "info inject text \xEF\xBF\xBD"}));
}

}  // namespace
}  // namespace brindlet_input
