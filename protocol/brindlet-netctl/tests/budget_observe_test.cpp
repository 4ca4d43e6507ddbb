// The once-a-second observation a session's media driver hands the budget, and the
// budget's tables the driver keeps: status lines and holds-back marks.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "brindlet_netctl/budget.hpp"

namespace brindlet_netctl {
namespace {

using namespace std::chrono_literals;

const Instant budget_observe_t0{};
// Wall seconds date the fields of a record, while Instants space the reports. at() and wall() take
// the same offset, so both clocks move together in these cases.
constexpr WallSeconds w0 = 1'800'000'000;
constexpr WallSeconds day = 86'400;

// A budget whose guard keeps nothing back, so that the guarded budget is the capacity.
BudgetConfig open_config() {
  BudgetConfig c;
  c.learning = true;
  c.guard_percent = 100;
  c.guard_margin_kbps = 0;
  return c;
}

// The label is the key the budget finds the stream by; the display name appears in log lines as
// the one who reported. The 8000 kbps is what the picture asks for, before any cap.
PictureDescription picture(std::string label, bool internet = true) {
  PictureDescription d;
  d.label = std::move(label);
  d.display_name = "session 7";
  d.track = "video.main";
  d.height = 1080;
  d.fps = 60;
  d.bitrate_kbps = 8000;
  d.path_internet = internet;
  return d;
}

// The log callback holds a pointer to this object, so a Rig must stay where it was built.
struct Rig {
  explicit Rig(BudgetRecord record, BudgetStore store = {}) : shared(std::move(record), std::move(store), open_config()) {
    shared.with([this](StreamBudget& b) { b.set_log([this](LogLevel, const std::string& l) { logs.push_back(l); }); });
  }
  const BudgetRecord& record() {
    return shared.with([](StreamBudget& b) -> const BudgetRecord& { return b.record(); });
  }
  SharedBudget shared;
  std::vector<std::string> logs;
};

Instant at(double seconds) { return budget_observe_t0 + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)); }
// The cast drops fractions of a second, since wall time is kept in whole seconds.
WallSeconds wall(double seconds) { return w0 + static_cast<WallSeconds>(seconds); }

// loss that turns `sending` into `delivered`.
double loss_for(double sending, double delivered) { return 1.0 - delivered / sending; }

// With nothing held back the budget is the full 6000 kbps, and sending 5200 is above 85% of it
// (5100), so the congested report at 8 s leads to a verdict. The goodputs sort to 3900, 3950, 4000
// and the middle one becomes the new capacity.
TEST(BudgetObserve, CongestionVerdictTakesTheLowerMedianOfTheGoodput) {
  BudgetRecord r;
  r.measured_kbps = 6000;
  r.measured_at = w0 - day;
  r.measured_source = BudgetSource::probe;
  Rig rig(r);
  rig.shared.describe(picture("msp-7"), at(0), wall(0));  // holds reports off for 5 s
  // Two clean seconds at 5200 kbps, then congestion: goodput 4000, 3900, 3950.
  rig.shared.observe("msp-7", false, 5200, loss_for(5200, 4000), at(6), wall(6));
  rig.shared.observe("msp-7", false, 5200, loss_for(5200, 3900), at(7), wall(7));
  rig.shared.observe("msp-7", true, 5200, loss_for(5200, 3950), at(8), wall(8));
  EXPECT_EQ(rig.record().measured_kbps, 3950u);
  EXPECT_EQ(rig.record().measured_source, BudgetSource::congestion);
  EXPECT_EQ(rig.record().measured_at, wall(8));
  // The former capacity is kept as the level to probe back up to.
  EXPECT_EQ(rig.record().recover_kbps, 6000u);
  ASSERT_EQ(rig.logs.size(), 1u);
  EXPECT_EQ(rig.logs[0],
            "Stream budget: remote streams congested at the budget (5200 of 6000 kbps, 3950 sustained; reported by "
            "session 7); upload capacity is now 3950 kbps");
  // No second verdict within 10 s, whatever the reports say; the next one after that.
  for (int s = 9; s <= 17; ++s) rig.shared.observe("msp-7", true, 5200, loss_for(5200, 3000), at(s), wall(s));
  EXPECT_EQ(rig.record().measured_kbps, 3950u);
  // The report at 18 s comes exactly 10 s after the verdict at 8 s, so the spacing is inclusive.
  // By now the recent goodputs are all 3000.
  rig.shared.observe("msp-7", true, 5200, loss_for(5200, 3000), at(18), wall(18));
  EXPECT_EQ(rig.record().measured_kbps, 3000u);
}

// 85% of 6000 is 5100, so a peak of 5000 does not count as using up the budget, and its congestion
// says nothing about the upload.
TEST(BudgetObserve, PeakBelowTheVerdictLineGivesNoVerdict) {
  BudgetRecord r;
  r.measured_kbps = 6000;
  r.measured_at = w0 - day;
  Rig rig(r);
  rig.shared.describe(picture("msp-7"), at(0), wall(0));
  for (int s = 6; s <= 9; ++s) rig.shared.observe("msp-7", true, 5000, loss_for(5000, 3900), at(s), wall(s));
  EXPECT_EQ(rig.record().measured_kbps, 6000u);
  EXPECT_TRUE(rig.logs.empty());
}

TEST(BudgetObserve, CleanUploadMeasuresThroughputAsTheLowerBound) {
  Rig rig(BudgetRecord{});
  rig.shared.describe(picture("msp-7"), at(0), wall(0));
  const int sums[] = {2000, 2100, 2200, 2100, 2000, 2200};
  // The sixth report, at 15 s, comes 5 s after the first clean one, which is when a first
  // observation is due without a measurement. The middle of the six sums is 2100, and the bound is
  // dated with that last report.
  for (int i = 0; i < 6; ++i) rig.shared.observe("msp-7", false, sums[i], 0.0, at(10 + i), wall(10 + i));
  EXPECT_EQ(rig.record().lower_kbps, 2100u);
  EXPECT_EQ(rig.record().lower_source, BudgetSource::throughput);
  EXPECT_EQ(rig.record().lower_at, wall(15));
}

// A step multiplies the capacity by 1.25 but stops at the recover level: 4000 becomes 5000, and
// the next step would give 6250 but is held to 6000. Reaching that level clears recover, which
// ends the probing.
TEST(BudgetObserve, ACleanMinuteProbesBackUpStepByStep) {
  BudgetRecord r;
  r.measured_kbps = 4000;
  r.measured_at = w0 - day;
  r.recover_kbps = 6000;
  Rig rig(r);
  rig.shared.describe(picture("msp-7"), at(0), wall(0));
  std::vector<std::int32_t> measured;
  for (int s = 10; s <= 95; ++s) {
    rig.shared.observe("msp-7", false, 3000, 0.0, at(s), wall(s));
    const std::int32_t m = static_cast<std::int32_t>(rig.record().measured_kbps.value_or(0));
    // Notes a value only when it changes, so the list shows the steps and not one entry per
    // report.
    if (measured.empty() || measured.back() != m) measured.push_back(m);
  }
  EXPECT_EQ(measured, (std::vector<std::int32_t>{4000, 5000, 6000}));
  EXPECT_FALSE(rig.record().recover_kbps);
  EXPECT_EQ(rig.logs, (std::vector<std::string>{
                          "Stream budget: clean for a minute; probing the upload back up to 5000 kbps",
                          "Stream budget: clean for a minute; probing the upload back up to 6000 kbps"}));
}

TEST(BudgetObserve, AnUnknownLabelGetsNoCapAndIsNotSaved) {
  // mkdtemp writes the final name into its argument, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/budget-observe-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path folder(tmpl);
  const std::filesystem::path file = folder / std::string(budget_file_name);
  BudgetRecord r;
  r.measured_kbps = 6000;
  r.measured_at = w0 - day;
  Rig rig(r, BudgetStore(file));
  rig.shared.describe(picture("msp-7"), at(0), wall(0));
  const BudgetAnswer unknown = rig.shared.observe("msp-8", true, 5000, 0.0, at(1), wall(1));
  // State 2 is the answer for a label the budget does not hold. The congestion flag in the call
  // changes nothing either.
  EXPECT_EQ(unknown.cap_state, 2);
  // Describing the picture at 0 s has not written the file either; the save comes with the
  // observation of a known label below.
  EXPECT_FALSE(std::filesystem::exists(file));
  // The same step for a known label saves.
  const BudgetAnswer known = rig.shared.observe("msp-7", false, 5000, 0.0, at(2), wall(2));
  EXPECT_NE(known.cap_state, 2);
  EXPECT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove_all(folder);
}

TEST(BudgetObserve, AnswerCarriesTheDecidedBitrateAndItsLimiter) {
  BudgetRecord r;
  r.measured_kbps = 4000;
  r.measured_at = w0 - day;
  Rig rig(r);
  rig.shared.describe(picture("msp-7"), at(0), wall(0));  // asks 8000 on a 4000 upload
  const BudgetAnswer a = rig.shared.observe("msp-7", false, 3000, 0.0, at(1), wall(1));
  EXPECT_EQ(a.cap_state, 1);
  // The guard is open in this rig, so the cap is the whole measured 4000 and not a fraction of it.
  EXPECT_EQ(a.cap_kbps, 4000);
  EXPECT_EQ(a.limiter, LimitReason::pc_upload);
}

TEST(BudgetObserve, LimiterWords) {
  struct Case {
    LimitReason limiter;
    std::optional<std::string_view> label;
    bool limit_only;
  };
  // Only the none case has no word, which is why the label is optional.
  const Case cases[] = {
      {LimitReason::none, std::nullopt, false},      {LimitReason::pc_upload, "pc_upload", false},
      {LimitReason::connection, "connection", true}, {LimitReason::screen, "screen", false},
      {LimitReason::ceiling, "ceiling", true},       {LimitReason::client_cap, "client_cap", true},
      {LimitReason::network, "network", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(limiter_label(c.limiter), c.label) << static_cast<int>(c.limiter);
    EXPECT_EQ(limit_only(c.limiter), c.limit_only) << static_cast<int>(c.limiter);
  }
}

// The budget knows a session by its label, the status lines and marks know it by its number, so
// forget needs both. Session 8 uses the same track name and must keep its entries.
TEST(BudgetObserve, ForgetRemovesTheSessionFromEveryTable) {
  Rig rig(BudgetRecord{});
  rig.shared.describe(picture("msp-7"), at(0), wall(0));
  rig.shared.describe(picture("msp-8"), at(0), wall(0));
  StatusLine line;
  line.session = 7;
  rig.shared.set_status(7, line);
  line.session = 8;
  rig.shared.set_status(8, line);
  rig.shared.add_holds_back(7, "video.main");
  // A second track of the same session shows that forget removes all marks under the number, not
  // just one.
  rig.shared.add_holds_back(7, "video.main_720");
  rig.shared.add_holds_back(8, "video.main");
  rig.shared.forget("msp-7", 7, at(1), wall(1));
  EXPECT_EQ(rig.shared.observe("msp-7", false, 100, 0, at(2), wall(2)).cap_state, 2);
  EXPECT_NE(rig.shared.observe("msp-8", false, 100, 0, at(2), wall(2)).cap_state, 2);
  EXPECT_FALSE(rig.shared.status(7));
  EXPECT_TRUE(rig.shared.status(8));
  EXPECT_FALSE(rig.shared.take_holds_back(7, "video.main"));
  EXPECT_FALSE(rig.shared.take_holds_back(7, "video.main_720"));
  EXPECT_TRUE(rig.shared.take_holds_back(8, "video.main"));
  // The two set_status calls were counted; forgetting a session adds nothing to the count.
  EXPECT_EQ(rig.shared.status_changes(), 2u);
}

// Asking for another track neither matches the mark nor uses it up; the first matching call
// returns true and removes it.
TEST(BudgetObserve, AHoldsBackMarkIsTakenOnce) {
  Rig rig(BudgetRecord{});
  rig.shared.add_holds_back(3, "video.main");
  EXPECT_FALSE(rig.shared.take_holds_back(3, "video.other"));
  EXPECT_TRUE(rig.shared.take_holds_back(3, "video.main"));
  EXPECT_FALSE(rig.shared.take_holds_back(3, "video.main"));
}

}  // namespace
}  // namespace brindlet_netctl
