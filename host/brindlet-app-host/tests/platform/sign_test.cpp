/*
 * Checks the sign that tells how many people are connected: its wording, place, title and life on
 * the main loop. Text and geometry come from plain functions, while a SignRecorder does its work
 * through a MainLoop and keeps a state that can be read back. Showing succeeds only while that
 * loop runs, so the tests that need it run the loop on a second thread, wait for running() before
 * the first show, and end with stop() and then join().
 */
#include "brindlet_app_host/platform/sign.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "brindlet_app_host/platform/main_loop.hpp"

using namespace brindlet_app_host::platform;

TEST(SignText, PeopleAndScope) {
  struct Case {
    std::uint64_t count;
    Scope scope;
    const char* want;
  } cases[] = {
      {1, Scope::OnlyMe, "\u25CF 1 person connected \u00B7 Only me"},
      {2, Scope::Everyone, "\u25CF 2 people connected \u00B7 Everyone"},
      {0, Scope::Off, "\u25CF 0 people connected \u00B7 Off"},
      {18446744073709551615ull, Scope::Everyone, "\u25CF 18446744073709551615 people connected \u00B7 Everyone"},
  };
  // Only a count of 1 takes the singular, so 0 reads as "people".
  for (auto& c : cases) EXPECT_EQ(sign_text({c.count, c.scope, 0}), c.want);
}

TEST(SignGeometry, NormalAndTestOriginsOn1440x900) {
  SignRect area{0, 0, 1440, 900};
  // Here y counts up from the bottom. The normal sign is centred, (1440 - 300) / 2 = 570, and ends
  // 8 below the top, 900 - 8 - 44 = 848; the test sign keeps 12 from the right, 1440 - 300 - 12 =
  // 1128.
  EXPECT_EQ(sign_frame(area, false), (SignRect{570, 848, 300, 44}));
  EXPECT_EQ(sign_frame(area, true), (SignRect{1128, 12, 300, 44}));
  // Without a main screen the same fallback area is used.
  EXPECT_EQ(sign_frame(std::nullopt, true), (SignRect{1128, 12, 300, 44}));
  // An X11 screen counts from the top: 8 points below the top, 12 above the bottom.
  EXPECT_EQ(flip_to_top_left(sign_frame(area, false), 900), (SignRect{570, 8, 300, 44}));
  EXPECT_EQ(flip_to_top_left(sign_frame(area, true), 900), (SignRect{1128, 844, 300, 44}));
  // The area's own origin is added: 100 + (1000 - 300) / 2 = 450 and 50 + 700 - 8 - 44 = 698.
  EXPECT_EQ(sign_frame(SignRect{100, 50, 1000, 700}, false), (SignRect{450, 698, 300, 44}));
}

TEST(SignTitle, NormalAndTest) {
  EXPECT_STREQ(sign_title(false), "brindlet");
  EXPECT_STREQ(sign_title(true), "brindlet test \u2014 host sign, closes by itself");
}

TEST(SignRecorder, ShowBeforeTheMainLoopFailsAndLeavesNoSign) {
  MainLoop loop;
  SignRecorder sign(loop, false, std::nullopt, 77);
  std::expected<SignShown, std::string> got;
  std::thread other([&] { got = sign.show({1, Scope::OnlyMe, 0}, nullptr); });
  other.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "no AppKit main loop to draw on");
  EXPECT_FALSE(sign.state().up);
  EXPECT_EQ(sign.state().builds, 0);
}

TEST(SignRecorder, ShowsUpdatesInPlaceAndStopCallsTheNewestHandler) {
  MainLoop loop;
  std::thread main([&] { loop.run(); });
  while (!loop.running()) std::this_thread::yield();
  SignRecorder sign(loop, true, SignRect{0, 0, 1440, 900}, 77);

  std::atomic<int> first{0}, second{0};
  auto a = sign.show({1, Scope::OnlyMe, 0}, std::make_shared<std::function<void()>>([&] { ++first; }));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->windows, (std::vector<std::uint64_t>{77}));
  EXPECT_EQ(a->outcome, 1);
  // Showing again while the sign is up replaces its text, sharing count and handler but builds
  // nothing, so builds stays 1 until a show after hide makes it 2.
  auto b = sign.show({2, Scope::Everyone, 1}, std::make_shared<std::function<void()>>([&] { ++second; }));
  ASSERT_TRUE(b);
  auto st = sign.state();
  EXPECT_TRUE(st.up);
  EXPECT_EQ(st.builds, 1);
  EXPECT_EQ(st.text, "\u25CF 2 people connected \u00B7 Everyone");
  EXPECT_EQ(st.sharing, 1);
  EXPECT_EQ(st.frame, (SignRect{1128, 12, 300, 44}));
  sign.press_stop();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);

  sign.hide();
  sign.hide();  // without a sign: nothing
  EXPECT_FALSE(sign.state().up);
  ASSERT_TRUE(sign.show({0, Scope::Off, 0}, nullptr));
  EXPECT_EQ(sign.state().builds, 2);

  loop.stop();
  main.join();
}

TEST(SignRecorder, ScriptedFailureIsReported) {
  MainLoop loop;
  std::thread main([&] { loop.run(); });
  while (!loop.running()) std::this_thread::yield();
  SignRecorder sign(loop, false, std::nullopt, 1, std::string("the panel could not be made"));
  auto got = sign.show({1, Scope::OnlyMe, 0}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the panel could not be made");
  loop.stop();
  main.join();
}
