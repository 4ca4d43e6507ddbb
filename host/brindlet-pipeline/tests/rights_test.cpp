/*
 * Drives rights_changed with a person, a level and a controls-off switch, and checks what follows
 * for that person's session: the permission bits, the tracks it stays subscribed to, the calls
 * made on the link and tracks, and the events left behind. The Program fixture supplies the state
 * that rights_changed works on, with test doubles that log calls in order. Tests clear the log or
 * drain the events after their setup where they compare them, so that only the change under test
 * is seen.
 */
#include "brindlet_pipeline/rights.hpp"

#include <gtest/gtest.h>

#include "support/doubles.hpp"

namespace brindlet_pipeline {
namespace {

using testing::Bench;
using testing::CallLog;

// Each level adds bits to the one below: 0x02, then 0x04 for 0x06, then 0x08 and 0x10 for 0x1e.
// With controls off, each level falls back to 0x02.
TEST(Rights, LevelBits) {
  EXPECT_EQ(level_bits(Level::WatchOnly, false), 0x02u);
  EXPECT_EQ(level_bits(Level::Controller, false), 0x06u);
  EXPECT_EQ(level_bits(Level::MouseAndKeys, false), 0x1eu);
  for (Level level : {Level::WatchOnly, Level::Controller, Level::MouseAndKeys}) {
    EXPECT_EQ(level_bits(level, true), 0x02u);
  }
}

// The context is declared last because its initialisers use the members above it. Its callbacks
// capture this, so they count wakes and read the clock of this very object.
struct Program {
  std::mutex program_mutex;
  std::mutex table_mutex;
  PersonSessions person_sessions;
  ControlSince control_since;
  int wakes = 0;
  std::chrono::steady_clock::time_point clock{std::chrono::seconds(100)};
  testing::FakeModelService model;
  Bench bench{infos::video, infos::audio, infos::input, infos::clipboard};
  RightsContext context{program_mutex, person_sessions, control_since, [this] { ++wakes; }, model, true,
                        table_mutex,   bench.tracks,    [this] { return clock; }};

  // Person p1 maps to session 1, admitted as a player with the full 0x1e, so a test can lower the
  // rights straight away.
  Program() {
    person_sessions["p1"] = SessionId{1};
    bench.admitted(1, Role::player, 0x1e);
  }
};

// Lowering ends the input subscription but keeps video and audio, which are told the new bits. The
// log fixes the order: input closes first, and the link hears of its rights last.
TEST(Rights, LoweringToWatchOnlyDropsInputOnly) {
  Program p;
  for (const char* name : {"video.guests", "audio", "input"}) ASSERT_TRUE(p.bench.tracks.subscribe(SessionId{1}, name));
  (void)p.bench.tracks.drain_events();
  p.bench.log->clear();

  rights_changed(p.context, "p1", Level::WatchOnly, false);

  EXPECT_EQ(*p.bench.log, (CallLog{"input.close 1 input", "audio.rights 1 audio 0x2",
                                   "video.rights 1 video.guests 0x2", "link1.rights Player 0x2"}));
  auto events = p.bench.tracks.drain_events();
  ASSERT_EQ(events.size(), 2u);
  const auto& gone = std::get<track_event::Unsubscribed>(events[0]);
  EXPECT_EQ(gone.track.text(), "input");
  EXPECT_EQ(gone.cause, "rights");
  const auto& changed = std::get<track_event::RightsChanged>(events[1]);
  EXPECT_EQ(changed.permissions, 0x02u);
  ASSERT_EQ(changed.dropped.size(), 1u);
  EXPECT_EQ(changed.dropped[0].text(), "input");
  EXPECT_EQ(p.bench.tracks.session(SessionId{1})->subscriptions.size(), 2u);
  EXPECT_EQ(p.model.flushes, 1);
}

// The test never subscribes to input: raising the level does it. The link gets its new rights
// before the input track is opened.
TEST(Rights, RaisingOpensInputByItself) {
  Program p;
  rights_changed(p.context, "p1", Level::WatchOnly, false);
  p.bench.log->clear();
  rights_changed(p.context, "p1", Level::Controller, false);
  EXPECT_EQ(*p.bench.log, (CallLog{"link1.rights Player 0x6", "link1.records_outlet input", "input.open 1 input records",
                                   "link1.opened input"}));
  EXPECT_TRUE(p.bench.tracks.session(SessionId{1})->subscriptions.contains(std::string_view("input")));
}

// Two separate reasons for no input subscription. Controls off leaves the session at 0x02 whatever
// the level. Without an input core the bits do rise to 0x1e, but there is nothing to open.
TEST(Rights, ControlsOffOrNoInputCoreOpensNothing) {
  Program p;
  rights_changed(p.context, "p1", Level::MouseAndKeys, true);
  EXPECT_EQ(p.bench.tracks.session(SessionId{1})->permissions, 0x02u);
  p.context.input_core = false;
  rights_changed(p.context, "p1", Level::MouseAndKeys, false);
  EXPECT_EQ(p.bench.tracks.session(SessionId{1})->permissions, 0x1eu);
  EXPECT_TRUE(p.bench.tracks.session(SessionId{1})->subscriptions.empty());
}

// The clipboard bit 0x40 comes from the model's allowance and not from the level: 0x02 | 0x40 =
// 0x42. Once the allowance is gone, the next rights_changed, even at the same level, removes the
// bit and ends the subscription.
TEST(Rights, ClipboardBitFollowsTheAllowance) {
  Program p;
  p.model.clipboard.insert("p1");
  rights_changed(p.context, "p1", Level::WatchOnly, false);
  EXPECT_EQ(p.bench.tracks.session(SessionId{1})->permissions, 0x42u);
  ASSERT_TRUE(p.bench.tracks.subscribe(SessionId{1}, "clipboard"));
  p.model.clipboard.clear();
  rights_changed(p.context, "p1", Level::WatchOnly, false);
  EXPECT_EQ(p.bench.tracks.session(SessionId{1})->permissions, 0x02u);
  EXPECT_FALSE(p.bench.tracks.session(SessionId{1})->subscriptions.contains(std::string_view("clipboard")));
}

// The start of control is noted and the wake callback runs even though no session belongs to this
// person.
TEST(Rights, PersonWithoutSessionChangesNothingButTheBookkeeping) {
  Program p;
  rights_changed(p.context, "stranger", Level::Controller, false);
  EXPECT_TRUE(p.bench.log->empty());
  EXPECT_TRUE(p.bench.tracks.events().empty());
  EXPECT_TRUE(p.control_since.contains(std::string_view("stranger")));
  EXPECT_EQ(p.wakes, 1);
}

// The time is set by the first level that gives control. Moving between Controller and
// MouseAndKeys five seconds later keeps it, and only WatchOnly erases it. Each of the four calls
// wakes once.
TEST(Rights, ControlSinceIsKeptAcrossRaisesAndClearedByWatchOnly) {
  Program p;
  const auto first = p.clock;
  rights_changed(p.context, "p1", Level::Controller, false);
  p.clock += std::chrono::seconds(5);
  rights_changed(p.context, "p1", Level::MouseAndKeys, false);
  rights_changed(p.context, "p1", Level::Controller, false);
  EXPECT_EQ(p.control_since.at("p1"), first);
  rights_changed(p.context, "p1", Level::WatchOnly, false);
  EXPECT_FALSE(p.control_since.contains(std::string_view("p1")));
  EXPECT_EQ(p.wakes, 4);
}

}  // namespace
}  // namespace brindlet_pipeline
