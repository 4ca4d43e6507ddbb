// The stream run's small rules: where it dials, the main loop's wait, the
// window's size and title, the sound layouts, HDR output, the shared record's
// start state and the two threads it starts here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <limits>

#include "brindlet_player/host_cursor.hpp"
#include "brindlet_player/run_utils.hpp"
#include "brindlet_player/stats_counters.hpp"
#include "brindlet_player/window_setup.hpp"

namespace brindlet_player {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ParseHostPort, TakesDigitsWithOnePlusAndStripsBrackets) {
  struct Case {
    const char* host;
    const char* port;
    std::optional<Door> want;
  };
  // The port is judged by its value, not its length: "00443" is 443, and one leading plus is
  // allowed. Port 0 passes through, 65535 is the top of the range and 65536 is refused. The
  // twenty-digit port does not fit 64 bits either, so it must be refused rather than wrap round to
  // some valid port. Doubled brackets come off the host as well as single ones.
  const std::vector<Case> cases = {
      {"example.org", "+443", Door{"example.org", 443}},
      {"example.org", "00443", Door{"example.org", 443}},
      {"example.org", "65535", Door{"example.org", 65535}},
      {"example.org", "0", Door{"example.org", 0}},
      {"[::1]", "443", Door{"::1", 443}},
      {"[[fd00::1]]", "443", Door{"fd00::1", 443}},
      {"example.org", "-443", std::nullopt},
      {"example.org", "+", std::nullopt},
      {"example.org", "-", std::nullopt},
      {"example.org", "", std::nullopt},
      {"example.org", "65536", std::nullopt},
      {"example.org", "44a", std::nullopt},
      {"example.org", "++443", std::nullopt},
      {"example.org", " 443", std::nullopt},
      {"example.org", "99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    // The rows share one expectation line, so the trace is what tells which host and port failed.
    SCOPED_TRACE(std::string(c.host) + " " + c.port);
    EXPECT_EQ(parse_host_port(c.host, c.port), c.want);
  }
}

TEST(DoorList, HostFirstThenDoorsWithoutBracketsOrRepeats) {
  StreamArgs args;
  args.host = "10.0.0.5";
  args.msp_port = 48302;
  // The first door repeats the host and port and is dropped; the second is kept without its
  // brackets. Both entries carry the string passed as the second argument.
  args.doors = {Door{"10.0.0.5", 48302}, Door{"[fd00::1]", 48302}};
  EXPECT_THAT(door_list(args, "0123456789abcdef"),
              ::testing::ElementsAre(DialDoor{"10.0.0.5", 48302, "0123456789abcdef"},
                                   DialDoor{"fd00::1", 48302, "0123456789abcdef"}));

  // The comparison is on the text and the port: another port is another door,
  // and a bracketed host equals its bare form.
  args.host = "[fd00::1]";
  // The first door equals the bare form of the host and drops out. The upper-case one stays
  // although it spells the same IPv6 address, because the text is compared with case and not
  // parsed as an address.
  args.doors = {Door{"fd00::1", 48302}, Door{"fd00::1", 48303}, Door{"FD00::1", 48302}};
  EXPECT_THAT(door_list(args, "p"), ::testing::ElementsAre(DialDoor{"fd00::1", 48302, "p"}, DialDoor{"fd00::1", 48303, "p"},
                                                         DialDoor{"FD00::1", 48302, "p"}));
}

TEST(LoopWait, FiftyMillisecondsUnlessADeadlineIsNearer) {
  const auto now = Clock::now();
  using Deadlines = std::vector<std::optional<Clock::time_point>>;
  EXPECT_EQ(loop_wait(now, Deadlines{}), 50ms);
  EXPECT_EQ(loop_wait(now, Deadlines{std::nullopt, std::nullopt}), 50ms);
  EXPECT_EQ(loop_wait(now, Deadlines{now + 200ms}), 50ms);
  // The nearest of the deadlines and the 50 ms cap wins, here min(50, 200, 7) = 7; empty entries
  // are skipped.
  EXPECT_EQ(loop_wait(now, Deadlines{now + 200ms, now + 7ms, std::nullopt}), 7ms);
  EXPECT_EQ(loop_wait(now, Deadlines{now + 7ms, now}), 0ns);
  // A deadline already a second past gives zero, not a negative wait.
  EXPECT_EQ(loop_wait(now, Deadlines{now - 1s, now + 7ms}), 0ns);
}

TEST(DeadlineAfterMs, AddsToTheClockAndSaturates) {
  // The function reads the clock itself, so its result can only be bracketed: no earlier than this
  // reading plus 1500 ms, no later than a reading taken afterwards plus 1500 ms.
  const auto before = Clock::now();
  const auto d = deadline_after_ms(1500);
  EXPECT_GE(d, before + 1500ms);
  EXPECT_LE(d, Clock::now() + 1500ms);
  EXPECT_EQ(deadline_after_ms(std::numeric_limits<std::uint64_t>::max()), Clock::time_point::max());
  // About 1.8e13 ms is 1.8e19 ns, which still fits an unsigned 64-bit count but not the signed one
  // of a nanosecond clock. An overflow check on the unsigned product alone would let it through
  // and the deadline would land in the past.
  EXPECT_EQ(deadline_after_ms(std::numeric_limits<std::uint64_t>::max() / 1000000), Clock::time_point::max());
}

TEST(FitWindowSize, ScalesDownKeepingProportionsNeverUp) {
  struct Case {
    std::uint32_t w, h;
    std::optional<ScreenRect> usable;
    Size want;
  };
  // The smaller of the two ratios scales both sides: for 3840x2160 in 1440x875 they are 0.375 and
  // about 0.405, so the result is 1440x810. The tall case is bound by height instead, 1080/3000 =
  // 0.36, giving 360x1080. A side of zero becomes 1 even when no usable area is known.
  const std::vector<Case> cases = {
      {3840, 2160, ScreenRect{0, 25, 1440, 875}, Size{1440, 810}},
      {0, 0, ScreenRect{0, 0, 1440, 875}, Size{1, 1}},
      {1280, 720, ScreenRect{0, 0, 1920, 1080}, Size{1280, 720}},
      {1000, 3000, ScreenRect{0, 0, 1920, 1080}, Size{360, 1080}},
      {3840, 2160, std::nullopt, Size{3840, 2160}},
      {0, 5, std::nullopt, Size{1, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    EXPECT_EQ(fit_window_size(c.w, c.h, c.usable), c.want);
  }
}

TEST(TestWindowPosition, SixteenPointsInsideTheBottomRight) {
  EXPECT_EQ(test_window_position(ScreenRect{0, 0, 1920, 1080}, 480, 300), std::make_pair(1424, 764));
  // The area's origin counts: 100 + 1440 - 480 - 16 = 1044 across and 25 + 875 - 300 - 16 = 584
  // down.
  EXPECT_EQ(test_window_position(ScreenRect{100, 25, 1440, 875}, 480, 300), std::make_pair(1044, 584));
}

TEST(WindowTitle, NamesTheComputerAndRefusesNul) {
  // The test window's title wins even when a computer name is given.
  EXPECT_EQ(window_title(true, std::string("Studio")), "brindlet test \u2014 player, closes by itself");
  EXPECT_EQ(window_title(false, std::string("Studio")), "brindlet \u2014 Studio");
  EXPECT_EQ(window_title(false, std::nullopt), "brindlet");
  EXPECT_EQ(title_c_text("brindlet \u2014 Studio"), "brindlet \u2014 Studio");
  // The explicit length of 7 keeps the NUL inside the view; a plain literal would end at "Stu".
  // The whole title becomes empty, not cut short at the NUL.
  EXPECT_EQ(title_c_text(std::string_view("Stu\0dio", 7)), "");
}

TEST(ChannelLayouts, TwoThenSixAboveFiveThenEightAboveSeven) {
  EXPECT_EQ(channel_layouts(2), (std::vector<std::uint8_t>{2}));
  EXPECT_EQ(channel_layouts(1), (std::vector<std::uint8_t>{2}));
  // Counts between two layouts fall back to the lower one: 5 gives stereo alone and 7 stops at
  // six. Mono and an unknown count still get stereo.
  EXPECT_EQ(channel_layouts(5), (std::vector<std::uint8_t>{2}));
  EXPECT_EQ(channel_layouts(6), (std::vector<std::uint8_t>{2, 6}));
  EXPECT_EQ(channel_layouts(7), (std::vector<std::uint8_t>{2, 6}));
  EXPECT_EQ(channel_layouts(8), (std::vector<std::uint8_t>{2, 6, 8}));
  EXPECT_EQ(channel_layouts(std::nullopt), (std::vector<std::uint8_t>{2}));
}

TEST(Hdr10Possible, NeedsExtendedRangeAndAUsableHdrFormat) {
  using F = SurfaceFormat;
  EXPECT_TRUE(hdr10_possible(HdrFacts{true, {{F::bgra8, true}, {F::rgb10a2, true}}}));
  EXPECT_TRUE(hdr10_possible(HdrFacts{true, {{F::rgba16f, true}}}));
  // A usable bgra8 does not make up for HDR formats that are listed but not usable.
  EXPECT_FALSE(hdr10_possible(HdrFacts{true, {{F::rgb10a2, false}, {F::rgba16f, false}, {F::bgra8, true}}}));
  EXPECT_FALSE(hdr10_possible(HdrFacts{false, {{F::rgb10a2, true}}}));
  EXPECT_FALSE(hdr10_possible(HdrFacts{true, {}}));
}

TEST(AppIconPath, TwoFoldersUpFromTheProgram) {
  EXPECT_EQ(app_icon_path("/opt/brindlet/bin/brindlet-player"),
            std::filesystem::path("/opt/brindlet/Resources/brindlet.png"));
  // A bare program name has no two folders to climb, so there is no path rather than a relative
  // guess.
  EXPECT_EQ(app_icon_path("brindlet-player"), std::nullopt);
}

TEST(StatsCounters, StartsZeroWithTheOverlayAndMuteFlags) {
  StreamArgs args;
  auto plain = StatsCounters::create(args);
  EXPECT_FALSE(plain->overlay.load());
  EXPECT_FALSE(plain->sound_silenced.load());
  EXPECT_FALSE(plain->finish.load());
  EXPECT_FALSE(plain->clock_known.load());
  // The scales and the window width start at one, unlike the counters, which start at zero.
  EXPECT_EQ(plain->scale_x.load(), 1.0F);
  EXPECT_EQ(plain->scale_y.load(), 1.0F);
  EXPECT_EQ(plain->window_width.load(), 1U);
  EXPECT_EQ(plain->decode_count.load(), 0U);
  EXPECT_TRUE(plain->overlay_text.empty());
  args.overlay = true;
  args.mute = true;
  auto flagged = StatsCounters::create(args);
  EXPECT_TRUE(flagged->overlay.load());
  EXPECT_TRUE(flagged->sound_silenced.load());
}

TEST(HostCursor, StartsWithOneTransparentPixel) {
  const auto cursor = HostCursor::started();
  // This stops the test on a null image, since the lines below dereference it.
  ASSERT_NE(cursor.image, nullptr);
  EXPECT_EQ(cursor.image->width, 1U);
  EXPECT_EQ(cursor.image->height, 1U);
  EXPECT_EQ(cursor.image->rgba, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(cursor.shapes.empty());
}

TEST(SpawnVideoThread, RunsTheBodyOnAThreadNamedVideo) {
  std::string name;
  auto thread = spawn_video_thread([&] {
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
  });
  // The join comes before the read of `name`: the body writes it through a reference from the
  // other thread, and without the join the two would race.
  thread.join();
  EXPECT_EQ(name, "video");
}

TEST(TeardownWatchdogDeathTest, EndsAHungTeardownWithTheRunsStatus) {
  EXPECT_EXIT(
      {
        teardown_watchdog::spawn(8, 100ms);
        std::this_thread::sleep_for(10s);
      },
      ::testing::ExitedWithCode(8), "brindlet-player: the teardown did not finish within 0 s; exiting");
}

TEST(ErrorLines, UnsupportedNamesTheCapability) {
  ::testing::internal::CaptureStdout();
  // The capability is appended to the code, "av1" giving "unsupported_av1", while `emit_error`
  // uses its code as given. The comparison is on exact text, so key order and the newline after
  // each object are part of what is held fixed.
  emit_unsupported("av1", "this computer's GPU cannot decode av1 (--codec av1)");
  emit_error("render", "no GPU");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\"event\":\"error\",\"code\":\"unsupported_av1\",\"message\":\"this computer's GPU cannot decode av1 "
            "(--codec av1)\"}\n{\"event\":\"error\",\"code\":\"render\",\"message\":\"no GPU\"}\n");
}

}  // namespace
}  // namespace brindlet_player
