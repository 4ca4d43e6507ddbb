/*
 * Checks the rules and arithmetic of StreamBudget: how a stored record becomes a guarded budget,
 * how that is divided among the upload-bound streams, and how feedback turns into samples,
 * episodes, cuts and step ups that change the record again. A stream has to be entered with update
 * before its feedback counts, and a new update starts its entry afresh. Calls take an Instant for
 * spacing and wall seconds for the age of a record, so hours and days pass without waiting. The
 * rig's budget has no file behind it, and its log lines are collected for comparison.
 */
#include "brindlet_netctl/budget.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace brindlet_netctl {
namespace {

using namespace std::chrono_literals;

const Instant budget_t0{};
constexpr WallSeconds budget_w0 = 1'800'000'000;
constexpr WallSeconds budget_day = 86'400;

// Ages are counted back from budget_w0, so 0 means measured just now. The source follows the rate:
// without a rate it is none, even though the time is still filled in.
BudgetRecord record_of(std::optional<std::uint32_t> measured, WallSeconds measured_age,
                       std::optional<std::uint32_t> lower = std::nullopt, WallSeconds lower_age = 0,
                       std::optional<std::uint32_t> recover = std::nullopt) {
  BudgetRecord r;
  r.measured_kbps = measured;
  r.measured_at = budget_w0 - measured_age;
  r.measured_source = measured ? BudgetSource::probe : BudgetSource::none;
  r.lower_kbps = lower;
  r.lower_at = budget_w0 - lower_age;
  r.lower_source = lower ? BudgetSource::probe : BudgetSource::none;
  r.recover_kbps = recover;
  return r;
}

// Learning is on unless a case turns it off. The guard stays at its defaults, which the expected
// numbers in the cases depend on. The log callback points at this object, so a rig must not be
// moved or copied away.
struct BudgetRig {
  explicit BudgetRig(BudgetRecord record, bool learning = true) {
    BudgetConfig config;
    config.learning = learning;
    // A store without a path never writes, so changes to the record stay in memory.
    budget = std::make_unique<StreamBudget>(std::move(record), BudgetStore{}, config);
    budget->set_log([this](LogLevel, const std::string& line) { logs.push_back(line); });
  }
  StreamBudget& operator*() { return *budget; }
  StreamBudget* operator->() { return budget.get(); }
  std::unique_ptr<StreamBudget> budget;
  std::vector<std::string> logs;
};

// Asked, screen and host values agree, so none of them limits the picture until a case changes
// one. The stream is not upload-bound unless the caller sets that.
StreamReport picture_1080p60() {
  StreamReport r;
  r.ask_lines = r.screen_lines = r.host_lines = 1080;
  r.ask_fps = r.screen_fps = r.host_fps = 60;
  r.aspect = 16.0 / 9.0;
  return r;
}

// With 0 asked the wanted bitrate comes from the picture, 20,000 kbps for 1080p60. Without a name,
// log lines show the stream's id instead.
StreamReport upload(std::int32_t asked_kbps, std::string name = {}) {
  StreamReport r = picture_1080p60();
  r.asked_kbps = asked_kbps;
  r.upload_bound = true;
  r.log_name = std::move(name);
  return r;
}

// For a measurement the guarded budget is the smaller of 60% of it and the same figure less 5,000.
// So 20,000 gives 12,000 by the percentage, and 8,000 gives 3,000 by the margin, since 60% would
// be 4,800. A recent 7,000 with a fresh lower bound of 12,000 counts as 12,000, and 12,000 less
// 5,000 is 7,000. The lower bound counts up to and including 30 days.
TEST(StreamBudget, GuardedBudget) {
  struct Case {
    const char* name;
    BudgetRecord record;
    std::int32_t guarded;
  };
  const Case cases[] = {
      {"no record", BudgetRecord{}, 3000},
      {"20,000 measured", record_of(20000, 0), 12000},
      {"8,000 measured", record_of(8000, 0), 3000},
      {"6,000 measured", record_of(6000, 0), 1000},
      {"fresh lower 10,000 only", record_of(std::nullopt, 0, 10000, 0), 5000},
      {"old measurement, fresh lower", record_of(7000, 8 * budget_day, 12000, budget_day), 15000},
      {"recent measurement, fresh lower", record_of(7000, 6 * budget_day, 12000, budget_day), 7000},
      {"lower 31 days old is absent", record_of(std::nullopt, 0, 10000, 31 * budget_day), 3000},
      {"lower 31 days old under an old measurement", record_of(7000, 8 * budget_day, 12000, 31 * budget_day), 2000},
      {"lower exactly 30 days old is fresh", record_of(std::nullopt, 0, 10000, 30 * budget_day), 5000},
  };
  for (const auto& c : cases) {
    BudgetRig rig(c.record);
    rig->decide(budget_t0, budget_w0);
    EXPECT_EQ(rig->guarded_kbps(), c.guarded) << c.name;
    // guarded_kbps gives the figure for the decision just made, guarded_budget works it out for
    // the time passed in; for the same wall time both must agree.
    EXPECT_EQ(rig->guarded_budget(budget_w0), c.guarded) << c.name;
  }
}

// A stream that needs less than an equal share gets all it asks for, and the rest is divided
// again. With 12,000 the equal share is 4,000; the stream asking 2,000 is satisfied, and the other
// two split the remaining 10,000 into 5,000 each. With 33,000 the 17,000 asked in total fits.
TEST(StreamBudget, SharesGiveSmallStreamsAllTheyNeed) {
  struct Case {
    std::uint32_t measured;  // 20,000 → 12,000 guarded; 55,000 → 33,000
    std::vector<std::int32_t> kbps;
  };
  const Case cases[] = {{20000, {2000, 5000, 5000}}, {55000, {2000, 6000, 9000}}};
  for (const auto& c : cases) {
    BudgetRig rig(record_of(c.measured, 0));
    // Entered out of order on purpose: the shares must not depend on which stream came first.
    rig->update("c", upload(9000), budget_t0, budget_w0);
    rig->update("a", upload(2000), budget_t0, budget_w0);
    rig->update("b", upload(6000), budget_t0, budget_w0);
    std::vector<std::int32_t> got;
    for (const char* id : {"a", "b", "c"}) got.push_back(rig->stream(id)->kbps);
    EXPECT_EQ(got, c.kbps) << c.measured;
  }
  // Nothing to share and no streams: no division at all.
  BudgetRig empty(record_of(std::nullopt, 0));
  empty->decide(budget_t0, budget_w0);
  EXPECT_EQ(empty->guarded_kbps(), 3000);
}

// These streams are not upload-bound, so the guarded 12,000 does not hold them back; only their
// own caps and picture limits do. The last case shows that the bitrate and the budget figure can
// part: 200,000 asked is cut to the ceiling of 150,000, while budget_kbps stays at 20,000.
TEST(StreamBudget, WithoutLearningStreamsKeepTheirReportAndCaps) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(StreamReport&);
    std::int32_t kbps, budget_kbps, lines, fps;
    LimitReason reason;
  };
  // Dropping to 720 lines halves the wanted 20,000 to 10,000, while halving the frame rate takes
  // it to two thirds, 13,333.
  const Case cases[] = {
      {"as asked", [](StreamReport&) {}, 20000, 20000, 1080, 60, LimitReason::none},
      {"client cap", [](StreamReport& r) { r.client_cap_kbps = 8000; }, 8000, 8000, 1080, 60,
       LimitReason::client_cap},
      {"auto cap", [](StreamReport& r) { r.auto_cap_kbps = 9000; }, 9000, 9000, 1080, 60,
       LimitReason::auto_internet},
      {"host allows 720", [](StreamReport& r) { r.host_lines = 720; }, 10000, 10000, 720, 60, LimitReason::host},
      {"screen offers 30 fps", [](StreamReport& r) { r.screen_fps = 30; }, 13333, 13333, 1080, 30,
       LimitReason::screen},
      {"above the ceiling", [](StreamReport& r) { r.asked_kbps = 200000; }, 150000, 20000, 1080, 60,
       LimitReason::ceiling},
  };
  for (const auto& c : cases) {
    BudgetRig rig(record_of(20000, 0), /*learning=*/false);
    StreamReport report = picture_1080p60();
    c.change(report);
    rig->update("s", report, budget_t0, budget_w0);
    const BudgetStream& s = *rig->stream("s");
    EXPECT_EQ(s.kbps, c.kbps) << c.name;
    EXPECT_EQ(s.budget_kbps, c.budget_kbps) << c.name;
    EXPECT_EQ(s.picture_lines, c.lines) << c.name;
    EXPECT_EQ(s.picture_fps, c.fps) << c.name;
    EXPECT_EQ(s.reason, c.reason) << c.name;
    EXPECT_FALSE(s.decided_upload_bound) << c.name;
  }
}

TEST(StreamBudget, HeldStreamsFitWhatTheirShareCarries) {
  // Guarded 12,000 for one stream of class 1 or 2 (wire cost 1.25 per kbps plus
  // 22,976 bits a frame) asking 1080p60: it needs 26,378 on the wire and is held
  // to 12,000, which carries 8,497 kbps of video at 60 fps.
  for (std::uint8_t stream_class : {1, 2}) {
    BudgetRig rig(record_of(20000, 0));
    StreamReport report = upload(0);
    report.stream_class = stream_class;
    rig->update("s", report, budget_t0, budget_w0);
    const BudgetStream& s = *rig->stream("s");
    EXPECT_TRUE(s.decided_upload_bound);
    // The frames cost 22,976 × 60 bits a second, about 1,379 kbps, which leaves 10,621 of the
    // 12,000. Divided by 1.25 that is 8,497.15, rounded down.
    EXPECT_EQ(s.kbps, 8497) << int(stream_class);
    EXPECT_EQ(s.budget_kbps, 8497) << int(stream_class);
    EXPECT_EQ(s.fit_kbps, 8497) << int(stream_class);
    EXPECT_EQ(s.reach_kbps, 8497) << int(stream_class);
    EXPECT_EQ(std::make_pair(s.picture_lines, s.picture_fps), std::make_pair(1080, 60));
    // The wanted bitrate is kept as it was before the hold, so it still shows what the stream
    // would take with more room.
    EXPECT_EQ(s.want_kbps, 20000);
    EXPECT_EQ(s.reason, LimitReason::pc_upload) << int(stream_class);
  }
}

TEST(StreamBudget, ReleasingTheBudgetSavesOnceMore) {
  struct CountingWriter : AtomicWriter {
    std::expected<void, WriteFailure> write(const std::filesystem::path&, const std::filesystem::path&,
                                            std::string_view) override {
      ++writes;
      return {};
    }
    int writes = 0;
  };
  // Shared with the budget, so the count can still be read after the budget has been destroyed.
  auto writer = std::make_shared<CountingWriter>();
  {
    BudgetConfig config;
    config.learning = true;
    StreamBudget budget(BudgetRecord{}, BudgetStore("/data/stream_budget.json", writer), config);
    budget.update("a", upload(5000), budget_t0, budget_w0);
    budget.feedback("a", 5000, 0, false, budget_t0 + 6s, budget_w0 + 6);  // tick: first save
    EXPECT_EQ(writer->writes, 1);
    // Raises the lower bound to 4,000 and so changes the record, which leaves something to save
    // when the scope ends.
    budget.observe_throughput(4000, budget_w0 + 7);
    budget.tick(budget_t0 + 7s, budget_w0 + 7);  // changed, but within 30 s of the last save
    EXPECT_EQ(writer->writes, 1);
  }
  // The second write comes from destroying the budget: it saves the pending change although the 30
  // s had not passed.
  EXPECT_EQ(writer->writes, 2);
}

// The lowest limit the bitrate has reached gives the reason. With a network episode allowing 9,200
// and a connection cap of 10,000, a stream at 10,000 is limited by the network. A stream at 9,199
// is under the episode's limit, so the upload is named.
TEST(StreamBudget, LimitReasonWithEpisodesAndCaps) {
  struct Case {
    const char* name;
    bool learning;
    std::optional<Episode> episode;
    std::int32_t connection_cap, asked_kbps, k, lines;
    LimitReason reason;
  };
  const Episode network{Instant{}, 8000, false};  // 1.15 × 8000 = 9200 kbps allowed
  const Episode connection{Instant{}, 8000, true};
  // The last two cases differ only in the lines: 5,000 kbps is all the stream asked for, so on the
  // full 1080 lines nothing limits it, but at 720 lines the picture was reduced and the upload is
  // the reason.
  const Case cases[] = {
      {"at the network's limit", true, network, 0, 0, 9200, 1080, LimitReason::network},
      {"below it", true, network, 0, 0, 9199, 1080, LimitReason::pc_upload},
      {"at the connection's limit", true, connection, 0, 0, 9200, 1080, LimitReason::connection},
      {"connection cap", true, std::nullopt, 7000, 0, 7000, 1080, LimitReason::connection},
      {"network below the connection cap", true, network, 10000, 0, 10000, 1080, LimitReason::network},
      {"episodes ignored without learning", false, network, 7000, 0, 9200, 1080, LimitReason::pc_upload},
      {"all it asked for", true, std::nullopt, 0, 0, 20000, 1080, LimitReason::none},
      {"asked kbps too few for the lines", true, std::nullopt, 0, 5000, 5000, 720, LimitReason::pc_upload},
      {"asked kbps on the full picture", true, std::nullopt, 0, 5000, 5000, 1080, LimitReason::none},
  };
  for (const auto& c : cases) {
    BudgetConfig config;
    config.learning = c.learning;
    BudgetStream s;
    // Assigns only the report part of the stream; the episode and the other fields are set one by
    // one below.
    static_cast<StreamReport&>(s) = picture_1080p60();
    s.episode = c.episode;
    s.connection_cap_kbps = c.connection_cap;
    s.asked_kbps = c.asked_kbps;
    EXPECT_EQ(limit_reason(s, config, c.k, c.lines, 60), c.reason) << c.name;
  }
}

TEST(StreamBudget, EpisodesOfOneStreamAndOfTheWholeUpload) {
  // A measured 40,000 gives a guarded 24,000, just enough for the two upload-bound streams at
  // 12,000 each.
  BudgetRig rig(record_of(40000, 0));
  rig->update("a", upload(12000), budget_t0, budget_w0);
  rig->update("b", upload(12000), budget_t0, budget_w0);
  rig->update("c", picture_1080p60(), budget_t0, budget_w0);  // not upload-bound
  // A stream that does not share the upload can only have met a limit on its own connection, so
  // its episode is marked that way at once.
  rig->feedback("c", 6000, 0.1, true, budget_t0 + 6s, budget_w0 + 6);
  ASSERT_TRUE(rig->stream("c")->episode);
  EXPECT_TRUE(rig->stream("c")->episode->via_connection);

  rig->feedback("a", 8000, 0.1, true, budget_t0 + 6s, budget_w0 + 6);
  ASSERT_TRUE(rig->stream("a")->episode);
  EXPECT_FALSE(rig->stream("a")->episode->via_connection);
  // Its own episode caps its target at 1.15 × 8000.
  EXPECT_EQ(stream_target(*rig->stream("a"), rig->config()).first, 9200);

  // Both upload-bound streams congest within 2 s: the upload is the limit, and
  // neither keeps an episode of its own.
  rig->feedback("b", 8000, 0.1, true, budget_t0 + 7s, budget_w0 + 7);
  // The congestion of "b" at 7 s also removes the episode "a" got at 6 s. The marks of congestion
  // stay; only the separate limits go.
  EXPECT_FALSE(rig->stream("a")->episode);
  EXPECT_FALSE(rig->stream("b")->episode);
  EXPECT_TRUE(rig->stream("b")->congestion_mark);

  // An episode is forgotten after 60 s.
  rig->feedback("c", 6000, 0.0, false, budget_t0 + 67s, budget_w0 + 67);
  EXPECT_FALSE(rig->stream("c")->episode);
}

// One stream reports congestion on a budget that governs the upload: its
// episode is its own connection's limit when another stream shares the upload
// and sends without having reported in the last 10 s; when every other sender
// reported within that time, or the others send nothing, it is the upload's.
TEST(StreamBudget, ALoneReportIsTheStreamsOwnConnection) {
  struct Case {
    const char* name;
    std::int32_t other_kbps;
    std::optional<std::chrono::seconds> other_reported;  // after t0
    bool alone;
  };
  const std::vector<Case> cases = {
      {"the other sends and never reported", 4000, std::nullopt, true},
      {"the other reported 11 s before", 4000, 6s, true},
      {"the other reported 5 s before", 4000, 12s, false},
      {"the other sends nothing", 0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    BudgetRig rig(record_of(40000, 0));
    rig->update("a", upload(12000), budget_t0, budget_w0);
    rig->update("b", upload(12000), budget_t0, budget_w0);
    if (c.other_reported) {
      rig->feedback("b", c.other_kbps, 0.1, true, budget_t0 + *c.other_reported, budget_w0);
    }
    // In each case "b" gives clean feedback 1 s before "a" reports congestion, which sets what it
    // is sending. Such feedback does not count as having reported: only its earlier congestion
    // does, 11 s or 5 s before the report at 17 s.
    rig->feedback("b", c.other_kbps, 0.0, false, budget_t0 + 16s, budget_w0 + 16);
    rig->feedback("a", 8000, 0.1, true, budget_t0 + 17s, budget_w0 + 17);
    ASSERT_TRUE(rig->stream("a")->episode) << c.name;
    EXPECT_EQ(rig->stream("a")->episode->via_connection, c.alone) << c.name;
    // Not every sharing stream reported: the upload is not cut.
    EXPECT_NE(rig->record().measured_source, BudgetSource::congestion) << c.name;
  }
}

// A second update for the same id does not merge: the mark, the episode and the sending rate are
// all gone afterwards. A caller that repeats a report therefore loses what feedback had gathered
// for the stream.
TEST(StreamBudget, AReportReplacesTheEntryWhole) {
  BudgetRig rig(record_of(20000, 0));
  rig->update("s", upload(10000), budget_t0, budget_w0);
  rig->feedback("s", 10000, 0.2, true, budget_t0 + 6s, budget_w0 + 6);
  ASSERT_TRUE(rig->stream("s")->congestion_mark);
  ASSERT_TRUE(rig->stream("s")->episode);
  rig->update("s", upload(10000), budget_t0 + 7s, budget_w0 + 7);
  EXPECT_FALSE(rig->stream("s")->congestion_mark);
  EXPECT_FALSE(rig->stream("s")->episode);
  EXPECT_EQ(rig->stream("s")->sending_kbps, 0);
  rig->remove("s", budget_t0 + 8s, budget_w0 + 8);
  // Looking up a removed stream gives a null pointer, so a caller has to check before reading from
  // it.
  EXPECT_EQ(rig->stream("s"), nullptr);
}

// Feedback shortly after a report can still reflect the settings from before it. Congestion at 4 s
// is ignored and at exactly 5 s it counts.
TEST(StreamBudget, CongestionWithin5sOfAReportDoesNotCount) {
  struct Case {
    Duration at;
    bool counts;
  };
  for (const Case c : {Case{4s, false}, Case{5s, true}}) {
    BudgetRig rig(record_of(20000, 0));
    rig->update("s", upload(10000), budget_t0, budget_w0);
    rig->feedback("s", 10000, 0.0, true, budget_t0 + c.at, budget_w0);
    EXPECT_EQ(rig->stream("s")->congested, c.counts);
    EXPECT_EQ(rig->stream("s")->congestion_mark.has_value(), c.counts);
    // The rate at which it congested is stored in both cases, even when the congestion itself is
    // ignored.
    EXPECT_EQ(rig->stream("s")->congested_kbps, std::optional<std::int32_t>(10000));
  }
}

TEST(StreamBudget, FeedbackForAnUnknownStreamDoesNothing) {
  BudgetRig rig(record_of(20000, 0));
  rig->feedback("ghost", 10000, 0.5, true, budget_t0 + 6s, budget_w0);
  // Feedback for an id that was not entered with update must not leave a sample, or its rate would
  // count toward the upload.
  EXPECT_TRUE(rig->samples().empty());
}

TEST(StreamBudget, SampleSumsTheUploadBoundStreams) {
  BudgetRig rig(record_of(20000, 0));
  rig->update("a", upload(8000), budget_t0, budget_w0);
  rig->update("b", upload(8000), budget_t0, budget_w0);
  StreamReport local = picture_1080p60();  // not upload-bound: not counted
  rig->update("c", local, budget_t0, budget_w0);
  rig->feedback("c", 3000, 0.0, false, budget_t0 + 6s, budget_w0);
  rig->feedback("a", 6000, 0.1, false, budget_t0 + 6s, budget_w0);
  // A loss above 1 is treated as total loss, so "b" delivers 0 rather than a negative amount that
  // would lower the sum.
  rig->feedback("b", 4000, 1.5, false, budget_t0 + 6s, budget_w0);
  ASSERT_FALSE(rig->samples().empty());
  EXPECT_EQ(rig->samples().back().sending_kbps, 10000);
  // Only "a" adds to this: 6,000 with 10% lost is 5,400. The 3,000 of "c" is missing from both
  // sums because it does not use the shared upload.
  EXPECT_EQ(rig->samples().back().delivered_kbps, 5400);
}

// A step is a factor of 1.25 held to the recover level: 10,000 becomes 12,500, and the next would
// be 15,625 but stops at 14,000. Reaching it clears recover, so the third call finds nothing to do
// and returns false.
TEST(StreamBudget, StepUp) {
  BudgetRig rig(record_of(10000, 0, std::nullopt, 0, 14000));
  const std::pair<bool, std::optional<std::uint32_t>> steps[] = {{true, 12500}, {true, 14000}, {false, 14000}};
  for (auto [stepped, measured] : steps) {
    EXPECT_EQ(rig->step_up(budget_w0), stepped);
    EXPECT_EQ(rig->record().measured_kbps, measured);
  }
  EXPECT_FALSE(rig->record().recover_kbps);
}

// A fresh bound is replaced only by a higher throughput; an equal one leaves the probe as its
// source. A bound 40 days old no longer counts, so even a smaller figure takes its place. The
// throughput itself is remembered in all cases.
TEST(StreamBudget, ThroughputRaisesTheLowerBound) {
  struct Case {
    const char* name;
    BudgetRecord record;
    std::int32_t throughput;
    std::optional<std::uint32_t> lower;
    BudgetSource source;
  };
  const Case cases[] = {
      {"below a fresh bound", record_of(std::nullopt, 0, 3000, 0), 2000, 3000, BudgetSource::probe},
      {"above a fresh bound", record_of(std::nullopt, 0, 3000, 0), 3500, 3500, BudgetSource::throughput},
      {"equal to a probed bound", record_of(std::nullopt, 0, 3000, 0), 3000, 3000, BudgetSource::probe},
      {"no bound", BudgetRecord{}, 2000, 2000, BudgetSource::throughput},
      {"a stale bound", record_of(std::nullopt, 0, 9000, 40 * budget_day), 2000, 2000, BudgetSource::throughput},
  };
  for (const auto& c : cases) {
    BudgetRig rig(c.record);
    rig->observe_throughput(c.throughput, budget_w0);
    EXPECT_EQ(rig->record().lower_kbps, c.lower) << c.name;
    EXPECT_EQ(rig->record().lower_source, c.source) << c.name;
    ASSERT_TRUE(rig->last_throughput()) << c.name;
    EXPECT_EQ(rig->last_throughput()->first, c.throughput) << c.name;
  }
}

// One upload-bound stream "a" sending 12,000 kbps (guarded budget 12,000): each
// step is one feedback a second apart, starting 6 s after the report.
struct Step {
  std::int32_t sending;
  std::int32_t delivered;
  bool congested;
};

// Loss is worked out from the two rates, and a step that sends nothing gets 0 to avoid dividing by
// zero. The default start of 6 s lies past the 5 s after a report in which congestion is ignored.
// A later start lets a second call carry on where the first one ended.
void run(BudgetRig& rig, const std::vector<Step>& steps, Duration start = 6s) {
  Duration at = start;
  for (const auto& s : steps) {
    const double loss = s.sending > 0 ? 1.0 - static_cast<double>(s.delivered) / s.sending : 0.0;
    rig->feedback("a", s.sending, loss, s.congested, budget_t0 + at, budget_w0 + std::chrono::duration_cast<std::chrono::seconds>(at).count());
    at += 1s;
  }
}

// With an even number of values the lower of the two middle ones is taken: 3000, 4000, 5000, 6000
// gives 4000, and 3000, 5000 gives 3000. In the last case the cut falls at 13 s, so the steps from
// 8 s on are the ones within 5 s.
TEST(StreamBudget, CutTakesTheLowerMedianOfWhatWasDelivered) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint32_t capacity;
  };
  const Case cases[] = {
      {"four values", {{12000, 3000, false}, {12000, 5000, false}, {12000, 4000, false}, {12000, 6000, true}}, 4000},
      {"two values", {{12000, 3000, false}, {12000, 5000, true}}, 3000},
      {"older than 5 s left out",
       {{12000, 1000, false}, {12000, 1000, false}, {12000, 7000, false}, {12000, 7000, false},
        {12000, 7000, false}, {12000, 7000, false}, {12000, 7000, false}, {12000, 8000, true}},
       7000},
  };
  for (const auto& c : cases) {
    BudgetRig rig(record_of(20000, 0));
    rig->update("a", upload(12000, "screen 1"), budget_t0, budget_w0);
    run(rig, c.steps);
    EXPECT_EQ(rig->record().measured_kbps, c.capacity) << c.name;
    EXPECT_EQ(rig->record().measured_source, BudgetSource::congestion) << c.name;
    // The capacity before the cut becomes the level to recover to.
    EXPECT_EQ(rig->record().recover_kbps, 20000u) << c.name;
    ASSERT_EQ(rig.logs.size(), 1u) << c.name;
    EXPECT_EQ(rig.logs[0], fmt::format("Stream budget: remote streams congested at the budget (12000 of 12000 kbps, "
                                       "{} sustained; reported by screen 1); upload capacity is now {} kbps",
                                       c.capacity, c.capacity))
        << c.name;
  }
}

// The 8,000 delivered would be the capacity by itself, but a throughput of 4,000 observed shortly
// before holds it to 5,000. Sending 8,000 is above 85% of the guarded 8,400, so the cut is allowed
// at all.
TEST(StreamBudget, RecentThroughputCapsTheCapacity) {
  BudgetRig rig(record_of(14000, 0));  // guarded 8,400
  rig->observe_throughput(4000, budget_w0 - 30);
  rig->update("a", upload(12000), budget_t0, budget_w0);
  run(rig, {{8000, 8000, true}});
  EXPECT_EQ(rig->record().measured_kbps, 5000u);
  ASSERT_EQ(rig.logs.size(), 1u);
  EXPECT_NE(rig.logs[0].find("(8000 of 8400 kbps, 5000 sustained; reported by a)"), std::string::npos) << rig.logs[0];
}

// A cut needs congestion while at least 85% of the guarded budget is in use: 10,200 of 12,000 is
// just enough and 10,199 is not. At a guarded budget of 1,000 there is no cut, however far the
// sending is above it.
TEST(StreamBudget, WhenNoCutHappens) {
  struct Case {
    const char* name;
    std::uint32_t measured;
    std::vector<Step> steps;
    bool cut;
  };
  const Case cases[] = {
      {"in use at 85 % of 12,000", 20000, {{10200, 9000, true}}, true},
      {"in use below 85 % of 12,000", 20000, {{10199, 9000, true}}, false},
      {"guarded budget of 1,000", 6000, {{5000, 4000, true}}, false},
      {"without congestion", 20000, {{12000, 9000, false}, {12000, 9000, false}}, false},
  };
  for (const auto& c : cases) {
    BudgetRig rig(record_of(c.measured, 0));
    rig->update("a", upload(12000), budget_t0, budget_w0);
    run(rig, c.steps);
    EXPECT_EQ(rig->record().measured_source == BudgetSource::congestion, c.cut) << c.name;
  }
}

// If one upload-bound stream congests while another runs clean, the shared upload is not to blame
// and the capacity stays. When both congest, it is cut.
TEST(StreamBudget, AnotherUploadStreamRunningCleanPreventsTheCut) {
  for (bool other_congests : {false, true}) {
    BudgetRig rig(record_of(20000, 0));
    rig->update("a", upload(12000), budget_t0, budget_w0);
    rig->update("b", upload(12000), budget_t0, budget_w0);
    // Comes before the feedback of "a", because the decision made there looks at the state "b" is
    // in at that moment.
    rig->feedback("b", 2000, 0.0, other_congests, budget_t0 + 6s, budget_w0 + 6);
    rig->feedback("a", 12000, 0.2, true, budget_t0 + 6s, budget_w0 + 6);
    EXPECT_EQ(rig->record().measured_source == BudgetSource::congestion, other_congests);
  }
}

TEST(StreamBudget, CutsAreAtLeast10sApart) {
  BudgetRig rig(record_of(20000, 0));
  rig->update("a", upload(12000), budget_t0, budget_w0);
  // First cut at 6 s to 11,000 (guarded 6,000); congestion goes on.
  std::vector<Step> steps(11, Step{12000, 11000, true});
  steps.back().delivered = 10000;  // the cut at 16 s sees a lower median
  // Eleven steps cover 6 s to 16 s, so the last one falls exactly 10 s after the first cut. The
  // congestion in between must not lead to another.
  run(rig, steps);
  ASSERT_EQ(rig.logs.size(), 2u);
  // The capacity is 11,000 after both cuts, as five of the last six values are 11,000. The new
  // time is what shows that the second one happened.
  EXPECT_EQ(rig->record().measured_at, budget_w0 + 16);
  EXPECT_EQ(rig->record().measured_kbps, 11000u);
}

// A first throughput is observed after 10 s of clean running when there is a measurement, and
// after 5 s when there is none.
TEST(StreamBudget, CleanRunningObservesThroughputAndStepsUp) {
  struct Case {
    const char* name;
    BudgetRecord record;
    Duration first_observation;  // after the first clean feedback
  };
  const Case cases[] = {
      {"with a measurement", record_of(10000, 0, std::nullopt, 0, 14000), 10s},
      {"without one", BudgetRecord{}, 5s},
  };
  for (const auto& c : cases) {
    BudgetRig rig(c.record);
    rig->update("a", upload(5000), budget_t0, budget_w0);
    // The last of these steps comes 1 s before the observation is due: 10 steps from 6 s end at 15
    // s, and the one at 16 s completes the 10 s.
    run(rig, std::vector<Step>(static_cast<std::size_t>(c.first_observation / 1s), Step{5000, 5000, false}));
    EXPECT_FALSE(rig->last_throughput()) << c.name;
    run(rig, {{5000, 5000, false}}, 6s + c.first_observation);
    ASSERT_TRUE(rig->last_throughput()) << c.name;
    EXPECT_EQ(rig->last_throughput()->first, 5000) << c.name;
  }

  // Step ups start once the stream ran clean for a minute, one per window.
  BudgetRig rig(record_of(10000, 0, std::nullopt, 0, 14000));
  rig->update("a", upload(5000), budget_t0, budget_w0);
  // The first clean feedback is at 6 s, so 65 s is 59 s into the clean run and still too early;
  // the step comes at 66 s.
  run(rig, std::vector<Step>(60, Step{5000, 5000, false}));  // 6 s .. 65 s
  EXPECT_EQ(rig->record().measured_kbps, 10000u);
  run(rig, {{5000, 5000, false}}, 66s);
  EXPECT_EQ(rig->record().measured_kbps, 12500u);
  ASSERT_EQ(rig.logs.size(), 1u);
  EXPECT_EQ(rig.logs[0], "Stream budget: clean for a minute; probing the upload back up to 12500 kbps");
  run(rig, std::vector<Step>(10, Step{5000, 5000, false}), 67s);
  // The second step falls in the window that ends at 76 s, 10 s after the first. 12,500 × 1.25
  // would be 15,625, so the recover level of 14,000 holds it.
  EXPECT_EQ(rig->record().measured_kbps, 14000u);
  EXPECT_FALSE(rig->record().recover_kbps);
}

// Congestion is still marked and samples are still taken, but nothing is concluded from them: no
// cut, no episode, no log line.
TEST(StreamBudget, WithoutLearningTheRecordStays) {
  const BudgetRecord record = record_of(20000, 0, 9000, 0, 30000);
  BudgetRig rig(record, /*learning=*/false);
  rig->update("a", upload(12000), budget_t0, budget_w0);
  run(rig, std::vector<Step>(70, Step{12000, 4000, true}));
  EXPECT_EQ(rig->record(), record);
  EXPECT_TRUE(rig.logs.empty());
  EXPECT_FALSE(rig->stream("a")->episode);
  EXPECT_TRUE(rig->stream("a")->congestion_mark);
  // One sample a second from 10 s ago up to now, both ends included, makes 11.
  EXPECT_EQ(rig->samples().size(), 11u);  // 10 s of samples are kept
}

// The asked lines and frame rate can be read without going through with(). They must appear and
// vanish together with the stream's entry in the budget, which the two size checks follow.
TEST(SharedBudget, KeepsTheAskedPictures) {
  SharedBudget shared(BudgetRecord{}, BudgetStore{}, BudgetConfig{});
  shared.update("a", picture_1080p60(), budget_t0, budget_w0);
  EXPECT_EQ(shared.asked("a"), std::make_pair(1080, 60));
  EXPECT_EQ(shared.with([](StreamBudget& b) { return b.streams().size(); }), 1u);
  shared.remove("a", budget_t0, budget_w0);
  EXPECT_FALSE(shared.asked("a"));
  EXPECT_EQ(shared.with([](StreamBudget& b) { return b.streams().size(); }), 0u);
}

}  // namespace
}  // namespace brindlet_netctl
