// Moving the program to a new shared source: the capture choice under
// --fixture, the plan and the video pipelines, the subscriptions set aside by a
// failure, and the watch on a shared window.
#include "brindlet_app_host/pump/share_restart.hpp"

#include "pump/doubles.hpp"

#include <gtest/gtest.h>

namespace brindlet_app_host::pump {
namespace {

using ShareRestartS = platform::SourceSpec;

// The spec depends on the kind alone: kind 1 is always Window{5} and other kinds are Display{1},
// whatever the id says. A test that shares "window:7" therefore still carries Window{5}, and the
// watched number it sees can only have come from the id.
platform::SourceInfo share_restart_source(std::string id, std::uint8_t kind, std::int64_t w = 1920, std::int64_t h = 1080) {
  platform::SourceInfo info;
  info.entry.id = std::move(id);
  info.entry.kind = kind;
  info.entry.width = w;
  info.entry.height = h;
  info.spec = kind == 1 ? ShareRestartS{ShareRestartS::Window{5}} : ShareRestartS{ShareRestartS::Display{1}};
  info.refresh_hz = 60;
  return info;
}

// Everything restart_share_source touches, with the callbacks writing their names into one list so
// that their order can be compared. The context works on the members declared before it, so keep
// it last. Its callbacks capture this, so a Restart must not be copied or moved.
struct Restart {
  PlanCell plan;
  ProgramState state;
  WindowWatchTable watches;
  test_doubles::FakeTracks tracks;
  std::vector<std::string> calls;
  int wakes = 0;
  RestartContext context{
      .fixture = false,
      .store_source = [this](std::string_view kind,
                             std::string_view id) { calls.push_back("store " + std::string(kind) + " " + std::string(id)); },
      .plan = plan,
      .probe_set_size = {},
      .refresh_picture = [this] { calls.push_back("refresh_picture"); },
      .marks_set_source = {},
      .state = state,
      .watches = watches,
      .wake_pump = [this] { ++wakes; },
      .tracks = tracks,
      .refresh_sound_target = [this] { calls.push_back("sound"); },
      .set_input_geometry = [this](const platform::SourceInfo& s) { calls.push_back("input " + s.entry.id); },
  };
  // The fallback plan has the size of the default test source, yet the first restart still counts
  // as a plan change: the video family test expects one rebuild from a 1920x1080 display.
  Restart() { plan.plan = PicturePlan::fallback(1920, 1080); }
};

// For a real source the window flag picks the replacement, not the type of the spec: Desktop{3}
// with the flag set becomes Synthetic, Display{1} without it becomes Vt. Synthetic, AnnexB, Vt,
// Pattern and Scene come back unchanged whichever way the flag is set.
TEST(FixtureSources, RealSourcesBecomeThePatternOrSyntheticFrames) {
  struct Case {
    ShareRestartS in;
    bool window;
    ShareRestartS out;
  };
  const std::vector<Case> cases{
      {ShareRestartS{ShareRestartS::Display{1}}, false, ShareRestartS{ShareRestartS::Vt{}}},       {ShareRestartS{ShareRestartS::Window{5}}, true, ShareRestartS{ShareRestartS::Synthetic{}}},
      {ShareRestartS{ShareRestartS::VtDrag{}}, false, ShareRestartS{ShareRestartS::Vt{}}},         {ShareRestartS{ShareRestartS::Desktop{3}}, true, ShareRestartS{ShareRestartS::Synthetic{}}},
      {ShareRestartS{ShareRestartS::Wgc{3}}, false, ShareRestartS{ShareRestartS::Vt{}}},           {ShareRestartS{ShareRestartS::Synthetic{}}, false, ShareRestartS{ShareRestartS::Synthetic{}}},
      {ShareRestartS{ShareRestartS::AnnexB{"/x.h264"}}, true, ShareRestartS{ShareRestartS::AnnexB{"/x.h264"}}}, {ShareRestartS{ShareRestartS::Vt{}}, true, ShareRestartS{ShareRestartS::Vt{}}},
      {ShareRestartS{ShareRestartS::Pattern{}}, true, ShareRestartS{ShareRestartS::Pattern{}}},    {ShareRestartS{ShareRestartS::Scene{}}, false, ShareRestartS{ShareRestartS::Scene{}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(fixture_choice(cases[i].in, cases[i].window), cases[i].out) << i;
}

TEST(ShareRestart, UnderFixtureThePlanTakesThePattern) {
  Restart r;
  r.context.fixture = true;
  restart_share_source(r.context, share_restart_source("display:1", 0));
  ASSERT_TRUE(r.state.record.shared);
  EXPECT_EQ(r.state.record.shared->spec, ShareRestartS{ShareRestartS::Vt{}});
  EXPECT_EQ(r.plan.plan.tiers.source, "vt");
}

TEST(ShareRestart, TheVideoFamilyIsRebuiltOnlyWhenThePlanChanged) {
  Restart r;
  restart_share_source(r.context, share_restart_source("display:1", 0));
  EXPECT_EQ(r.tracks.maintained, std::vector<std::string>{"video"});
  EXPECT_EQ(r.plan.plan.tiers.source_width, 1920u);

  // The same source again: settings, picture facts and sound, but no rebuild.
  r.calls.clear();
  // Sharing an equal source again still runs the four callbacks, in exactly this order, while the
  // count of rebuilds stays at one. A display is stored under the kind word "screen".
  restart_share_source(r.context, share_restart_source("display:1", 0));
  EXPECT_EQ(r.tracks.maintained.size(), 1u);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"store screen display:1", "refresh_picture", "sound", "input display:1"}));

  // The new size changes the plan, and that alone brings the second rebuild; the id is the same as
  // before.
  restart_share_source(r.context, share_restart_source("display:1", 0, 1280, 720));
  EXPECT_EQ(r.tracks.maintained.size(), 2u);
  EXPECT_EQ(r.plan.plan.tiers.source_width, 1280u);

  // Sides are at least 2.
  restart_share_source(r.context, share_restart_source("display:1", 0, 0, 1));
  EXPECT_EQ(r.plan.plan.tiers.source_width, 2u);
  EXPECT_EQ(r.plan.plan.tiers.source_height, 2u);
}

// Each waiting session that the table still knows is subscribed again to its tracks. The map
// orders the sessions, so 3 comes before 9 although 9 was listed first, and the tracks of one
// session keep the order they were set aside in.
TEST(ShareRestart, TheShareRecordStartsOverAndSetAsideSubscriptionsReturnInSessionOrder) {
  Restart r;
  test_doubles::LogCapture host("host");
  r.state.record.failure = ShareFailure{"x", "capture_failed", kNotAWindow};
  r.state.record.share_ended = 1;
  r.state.record.waiting = {{9, {"video.main", "video.guests"}}, {3, {"video.main"}}, {5, {"video.main"}}};
  r.tracks.known = {3, 9};  // 5 has left
  // A refusal is only logged. The attempt still shows up in the fake's subscribed list, and the
  // entry does not go back into waiting, which ends up empty.
  r.tracks.refusals = {{"video.guests", "refused: too many (busy)"}};
  restart_share_source(r.context, share_restart_source("display:2", 0));

  EXPECT_FALSE(r.state.record.failure);
  EXPECT_EQ(r.state.record.share_ended, kNoShareEnded);
  EXPECT_TRUE(r.state.record.waiting.empty());
  EXPECT_EQ(r.tracks.subscribed, (std::vector<std::string>{"3 video.main", "9 video.main", "9 video.guests"}));
  // Session 5 has left and is passed over without a line; the refusal for session 9 is the only
  // thing logged.
  EXPECT_EQ(host.lines(), std::vector<std::string>{"session 9: video.guests again: refused: too many (busy)"});
}

// The number must fill the rest of the id and fit 32 bits. A plus sign is accepted and a minus
// sign is not, "5a" fails on its tail, and 4294967296 is one more than the largest 32-bit value.
// Kind 0 is not watched even when its id looks like a window.
TEST(WindowWatch, OnlyAWindowWithANumberIsWatched) {
  struct Case {
    std::string id;
    std::uint8_t kind;
    std::optional<std::uint32_t> watched;
  };
  const std::vector<Case> cases{
      {"window:5", 1, 5},         {"window:+5", 1, 5},          {"window:", 1, std::nullopt},
      {"window:5a", 1, std::nullopt}, {"window:-5", 1, std::nullopt}, {"window:4294967296", 1, std::nullopt},
      {"display:5", 0, std::nullopt}, {"window:5", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    Restart r;
    restart_share_source(r.context, share_restart_source(c.id, c.kind));
    // Three places have to agree: the number read from the id, the watch held in the share record
    // and the entry in the table.
    EXPECT_EQ(watched_window(r.state.record.shared), c.watched) << c.id;
    EXPECT_EQ(r.state.record.watch != nullptr, c.watched.has_value()) << c.id;
    EXPECT_EQ(r.watches.size(), c.watched ? 1u : 0u) << c.id;
  }
  EXPECT_FALSE(watched_window(std::nullopt));
}

// Entries are found by number and not by the text of the id, so "window:7" and "window:+7" lead to
// the same one.
TEST(WindowWatch, SharingTheSameWindowTwiceReusesTheEntryAndReplacesItsListener) {
  Restart r;
  restart_share_source(r.context, share_restart_source("window:7", 1));
  const auto first = r.state.record.watch;
  ASSERT_TRUE(first);
  int old_calls = 0;
  // Takes the place of the listener that the first share installed. The second share has to put
  // its own back, or the fire below would raise old_calls and never wake the pump.
  first->set_listener([&] { ++old_calls; });

  restart_share_source(r.context, share_restart_source("window:+7", 1));
  EXPECT_EQ(r.state.record.watch, first);
  EXPECT_EQ(r.watches.size(), 1u);
  first->fire();
  EXPECT_EQ(old_calls, 0);
  EXPECT_EQ(r.wakes, 1);

  // A display drops the program's watch; the table keeps its entry.
  restart_share_source(r.context, share_restart_source("display:1", 0));
  EXPECT_FALSE(r.state.record.watch);
  EXPECT_EQ(r.watches.size(), 1u);
}

}  // namespace
}  // namespace brindlet_app_host::pump
