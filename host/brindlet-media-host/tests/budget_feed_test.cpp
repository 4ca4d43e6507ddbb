// The once-a-second budget step: the measured send rate, the cap and its controls,
// the status line and the "stats" event.
#include <gtest/gtest.h>

#include "support/rig.hpp"

namespace brindlet_media_host {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace nc = brindlet_netctl;

// Tests that need a budget call with_budget() before start(), so the driver starts with it in the
// settings.
struct Feed : ::testing::Test {
  // A budget that believes in `measured_kbps` of upload and keeps nothing back.
  void with_budget(std::uint32_t measured_kbps) {
    nc::BudgetRecord record;
    record.measured_kbps = measured_kbps;
    // One day (86,400 s) before the wall time that a test below passes to the budget.
    record.measured_at = 1'800'000'000 - 86'400;
    nc::BudgetConfig config;
    config.learning = true;
    // With a 100 percent guard, no margin and fec_percent at 0, the cap equals the measurement:
    // 4000 measured is the 4000 the tests expect.
    config.guard_percent = 100;
    config.guard_margin_kbps = 0;
    rig.settings->budget = std::make_shared<nc::SharedBudget>(record, nc::BudgetStore{}, config);
    rig.settings->fec_percent = 0;
    // A public address; the status line is expected to call the path "internet".
    rig.peer_ip = "8.8.8.8";
  }
  MediaDriver& start() {
    MediaDriver& d = rig.started();
    d.handle(request::Subscribe{"video.main", std::nullopt, {}});
    // Clears what starting and subscribing recorded, so later checks see only calls made by the
    // test's own steps.
    rig.calls->clear();
    return d;
  }
  std::int32_t observed_kbps() {
    // Follows the stream pointer unchecked, so it may be used only while the budget knows session
    // 7.
    return rig.settings->budget->with([](nc::StreamBudget& b) { return b.stream("msp-7")->sending_kbps; });
  }
  Rig rig;
};

TEST_F(Feed, WireRateOverTheTickAsObservedAndAsShown) {
  struct Case {
    std::chrono::milliseconds tick;
    std::int32_t observed;
  };
  // 250,000 bytes are 2,000,000 bits: 2000 kbps over 1000 ms, but 1600 over 1250 ms. The budget
  // gets the rate over the real tick length, while the stats event shows 2000 in both cases.
  const Case cases[] = {{1000ms, 2000}, {1250ms, 1600}};
  for (const Case& c : cases) {
    // A new rig resets counters, clock and settings, so the budget and the stats switch have to be
    // set again for each case.
    rig = Rig{};
    with_budget(10000);
    rig.settings->stats_events = true;
    MediaDriver& d = start();
    rig.peer->snap.bytes_sent = 250'000;
    rig.advance(c.tick);
    d.tick();
    EXPECT_EQ(observed_kbps(), c.observed) << c.tick.count();
    auto stats = rig.events_named("stats");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0]["wire_kbps"], 2000) << c.tick.count();
  }
}

TEST_F(Feed, TheCapHoldsTheBitrateAndTheBudgetControlIsSentOnce) {
  with_budget(4000);
  MediaDriver& d = start();
  rig.peer->video.encoder_kbps = 6000;
  rig.advance(1s);
  d.tick();
  EXPECT_EQ(d.budget_cap_kbps(), 4000u);
  // The encoder's 6000 is held to the cap of 4000, and the first tick sends both controls.
  EXPECT_EQ(rig.calls_starting("control"),
            (std::vector<std::string>{"control 7 video.main budget 4000 false", "control 7 video.main bitrate 4000"}));
  rig.calls->clear();
  rig.advance(1s);
  d.tick();
  // The cap has not changed, so the budget control is not repeated; the bitrate goes out on this
  // tick too.
  EXPECT_EQ(rig.calls_starting("control"), (std::vector<std::string>{"control 7 video.main bitrate 4000"}));
  const auto line = rig.settings->budget->status(7);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->path, "internet");
  EXPECT_EQ(line->limiter, "pc_upload");
}

TEST_F(Feed, WithoutAnAnswerTheEncoderRateStandsAndTheBudgetIsLifted) {
  with_budget(4000);
  MediaDriver& d = start();
  rig.settings->budget->remove("msp-7", *rig.now, 1'800'000'000);  // the budget no longer knows the session
  rig.peer->video.encoder_kbps = 6000;
  rig.advance(1s);
  d.tick();
  // Here 0 stands for no cap, so the encoder's 6000 goes out unreduced.
  EXPECT_EQ(d.budget_cap_kbps(), 0u);
  EXPECT_EQ(rig.calls_starting("control"),
            (std::vector<std::string>{"control 7 video.main budget 0 false", "control 7 video.main bitrate 6000"}));
  // The status line outlives the stream's removal from the budget; it just names no limiter.
  EXPECT_FALSE(rig.settings->budget->status(7)->limiter);
}

TEST_F(Feed, NoBudgetStillSendsTheEncoderRate) {
  MediaDriver& d = start();
  rig.peer->video.encoder_kbps = 6000;
  rig.advance(1s);
  d.tick();
  EXPECT_EQ(rig.calls_starting("control"), (std::vector<std::string>{"control 7 video.main bitrate 6000"}));
  // An encoder rate of 0 must produce no bitrate control, rather than one that asks for 0.
  rig.peer->video.encoder_kbps = 0;
  rig.calls->clear();
  d.tick();
  EXPECT_TRUE(rig.calls_starting("control").empty());
}

TEST_F(Feed, TheEndRemovesTheSessionFromTheBudget) {
  with_budget(4000);
  MediaDriver& d = start();
  rig.settings->budget->add_holds_back(7, "video.main");
  rig.advance(1s);
  d.tick();
  d.finish();
  // After the end the session must be gone from all four places: status line, holds-back notes,
  // budget stream and track table.
  EXPECT_FALSE(rig.settings->budget->status(7));
  EXPECT_FALSE(rig.settings->budget->take_holds_back(7, "video.main"));
  EXPECT_FALSE(rig.settings->budget->with([](nc::StreamBudget& b) { return b.stream("msp-7") != nullptr; }));
  EXPECT_FALSE(rig.table->with([&](bp::Tracks& t) { return t.session(rig.id) != nullptr; }));
}

TEST_F(Feed, StatsEventKeysAndNulls) {
  rig.settings->stats_events = true;
  MediaDriver& d = start();
  rig.peer->snap.bytes_sent = 125'000;
  rig.peer->snap.frames_sent = 30;
  // JSON has no infinity, so this must come out as a null rtt_ms.
  rig.peer->snap.rtt_seconds = std::numeric_limits<double>::infinity();
  rig.peer->video = {3000, 10, true, false, false};
  rig.advance(1s);
  d.tick();
  auto stats = rig.events_named("stats");
  ASSERT_EQ(stats.size(), 1u);
  // Comparing the whole text pins the key names, their order and the nulls for values not known.
  // The wire rate is 125,000 bytes in one second, which is 1000 kbps.
  EXPECT_EQ(stats[0].dump(),
            R"j({"client_frames_lost":null,"client_lost_pkts":null,"dropped_parts":0,"encoder_kbps":3000,"event":"stats","fec":10,"frames":30,"loss":null,"rtt_ms":null,"sending":"smooth","status":null,"t":1,"trial":false,"wire_kbps":1000})j");
  rig.advance(1s);
  d.tick();  // nothing more was sent
  // The snapshot's totals stand still, and the event reports the growth since the last tick, hence
  // zeros.
  EXPECT_EQ(rig.events_named("stats")[1]["wire_kbps"], 0);
  EXPECT_EQ(rig.events_named("stats")[1]["frames"], 0);
}

}  // namespace
}  // namespace brindlet_media_host
