// On-glass times from a driver's swap counters, with a scripted driver: which
// drivers are trusted at attach, and how finished swaps are matched to the
// presented frames and accounted.
#include <brindlet_player_present/presenter.hpp>
#include <brindlet_player_present/render_shared.hpp>
#include <brindlet_player_present/swap_glass.hpp>

#include "support/present_fakes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace bpp = brindlet_player_present;

namespace {

// The two clocks read differently at the same moment, so a driver time must be carried over by its
// age. For example 9'990'000 is 10'000 us old and becomes 490'000 on the player's clock, which is
// 90'000 after the capture.
constexpr std::uint64_t kMonotonicNow = 10'000'000;  // the driver's clock now
constexpr std::uint64_t kPlayerNow = 500'000;        // brindlet_media::now_us now
constexpr std::uint64_t kCaptured = 400'000;         // every frame's capture time

/// A driver as the test scripts it; counts the questions it was asked.
class ScriptedCounter final : public bpp::SwapCounter {
 public:
  bool offers = true;
  // 4 ms old on the driver's clock, so a rig without a setup passes the probe.
  std::optional<std::uint64_t> vblank = kMonotonicNow - 4'000;
  bool answers = true;
  Reading now{};
  int asked_offered = 0;
  int reads = 0;

  bool offered() override {
    ++asked_offered;
    return offers;
  }
  std::optional<std::uint64_t> vblank_ust() override { return vblank; }
  std::optional<Reading> read() override {
    // Counted before the answer is chosen, so a read that gets no answer is counted too.
    ++reads;
    if (!answers) return std::nullopt;
    return now;
  }
};

// Both clocks stand still, which lets the cases expect exact times and sums.
bpp::GlassClocks fixed_clocks() {
  return {[] { return kMonotonicNow; }, [] { return kPlayerNow; }};
}

using Report = std::tuple<std::int32_t, bool, std::uint64_t>;

/// A presenter attached with a `SwapGlass` around scripted textures.
struct SwapRig {
  explicit SwapRig(std::function<void(ScriptedCounter&)> setup = {}) {
    auto counter = std::make_unique<ScriptedCounter>();
    // Taken before the `unique_ptr` is moved away; the test steers the driver through it while the
    // `SwapGlass` owns the object. `window` is kept in the same way.
    driver = counter.get();
    // Must run before the attach below, because that is when the driver is probed and the decision
    // is made.
    if (setup) setup(*driver);
    auto frames = std::make_unique<bpp::testing::FakeFrames>();
    window = frames.get();
    // The callback holds `this`, so a rig must stay where it was built.
    glass.emplace(std::move(frames), std::move(counter), fixed_clocks(),
                  [this](std::int32_t id, bool shown, std::uint64_t t) { reports.emplace_back(id, shown, t); });
    auto target = bpp::WindowTarget::configure(rig.surface, rig.hdr, 640, 360, bpp::PresentMode::balanced);
    EXPECT_TRUE(target.has_value());
    bpp::FrameDrawer drawer = [](unsigned, bpp::SurfaceFormat, std::uint32_t, std::uint32_t,
                                 const bpp::FrameParams&) -> std::expected<void, bpp::PresentError> { return {}; };
    // The same `SwapGlass` is passed twice, once for the textures and once for the on-glass times.
    presenter.emplace(bpp::Glass::attach(std::move(*target), *glass, rig.hdr, std::move(drawer), rig.reporter, *glass,
                                         rig.shared, {}, rig.clock.at));
    presenter->use_clock(rig.clock);
  }

  /// One frame as the presenting thread runs it; `id` none: a redraw.
  void present(std::optional<std::int32_t> id) {
    auto acquired = presenter->acquire(true);
    // An ASSERT in a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(acquired.has_value());
    brindlet_player_decode::DecodedFrame frame;
    frame.transfer = 1;
    if (id) {
      frame.frame_seq = static_cast<std::uint32_t>(*id);
      // The capture time is entered before the present, so that the finished swap can later be
      // accounted against it. A redraw enters nothing and presents a null frame.
      rig.shared->glass.enter(*id, kCaptured);
    }
    ASSERT_TRUE(presenter->present(std::move(*acquired), id ? &frame : nullptr, 30).has_value());
  }
  /// The presenting thread asks for its next texture (and reads the driver).
  void next() { ASSERT_TRUE(presenter->acquire(false).has_value()); }

  bpp::testing::PresentRig rig;
  ScriptedCounter* driver = nullptr;
  bpp::testing::FakeFrames* window = nullptr;
  // Declared before `presenter`, which refers to it, so that the presenter is destroyed first.
  std::optional<bpp::SwapGlass> glass;
  std::optional<bpp::Presenter> presenter;
  std::vector<Report> reports;
};

TEST(SwapGlassProbe, OnlyADriverOnTheMonotonicClockIsTrusted) {
  struct Case {
    const char* name;
    std::function<void(ScriptedCounter&)> setup;
    bool want;
  };
  // Trust needs all of it: counters offered, a non-zero blank time close to our clock and a
  // counter read that answers. A blank 4 ms behind or 0.5 ms ahead is close enough, 2 s behind is
  // not.
  const Case cases[] = {
      {"counters offered, blank 4 ms ago", {}, true},
      {"blank a little ahead of our reading", [](ScriptedCounter& d) { d.vblank = kMonotonicNow + 500; }, true},
      {"no counters (software GL)", [](ScriptedCounter& d) { d.offers = false; }, false},
      {"no blank time", [](ScriptedCounter& d) { d.vblank.reset(); }, false},
      {"blank time 0", [](ScriptedCounter& d) { d.vblank = 0; }, false},
      {"times on the wall clock", [](ScriptedCounter& d) { d.vblank = 1'766'000'000'000'000; }, false},
      {"times on a clock 2 s behind", [](ScriptedCounter& d) { d.vblank = kMonotonicNow - 2'000'000; }, false},
      {"counters that do not answer", [](ScriptedCounter& d) { d.answers = false; }, false},
  };
  for (const Case& c : cases) {
    SwapRig rig(c.setup);
    EXPECT_EQ(rig.presenter->glass_times_available(), c.want) << c.name;
    // The missing on-glass times are reported in exactly one line, and a trusted driver causes
    // none.
    EXPECT_EQ(rig.rig.reporter.lines, c.want ? std::vector<std::string>{} : std::vector<std::string>{bpp::kNoGlassLine})
        << c.name;
    // Decided once: a second attach asks the driver nothing more.
    const int asked = rig.driver->asked_offered;
    EXPECT_EQ(rig.glass->make_probe(), c.want) << c.name;
    EXPECT_EQ(rig.driver->asked_offered, asked) << c.name;
  }
}

TEST(SwapGlassProbe, WithoutCountersFramesPassAsBeforeAndNothingIsAwaited) {
  SwapRig rig([](ScriptedCounter& d) { d.offers = false; });
  rig.present(1);
  rig.present(2);
  EXPECT_EQ(rig.window->presented.size(), 2u);
  EXPECT_EQ(rig.glass->awaited(), 0u);
  // Once the counters are not offered, the driver is not read, neither by the probe nor by the
  // later acquires.
  EXPECT_EQ(rig.driver->reads, 0);
  EXPECT_TRUE(rig.reports.empty());
}

// The steps of a matching case: a frame presented (none: a redraw), the
// driver's counters moving on, the next texture asked for.
struct Present {
  std::optional<std::int32_t> id;
};
struct Finish {
  // The driver's total of finished swaps so far, not an increase; `ust` is the time of the latest
  // one, with 0 for no time.
  std::uint64_t swaps;
  std::uint64_t ust;
};
struct Silent {
  // Stays in force until the next `Silent` step.
  bool silent;
};
struct Next {};
using Step = std::variant<Present, Finish, Silent, Next>;

// A reading gives a total and one time. Waiting frames up to that total are finished, in order,
// but the time belongs only to the swap with that number; those before it are reported as not
// shown and stay out of the latency count and sum.
TEST(SwapGlassMatching, FinishedSwapsNameTheirFramesInOrder) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Report> want;
    std::uint64_t want_count;
    std::uint64_t want_sum;
  };
  // Takes an age, because a swap at `kMonotonicNow - age` must be reported at `kPlayerNow - age`.
  auto shown = [](std::int32_t id, std::uint64_t age) { return Report{id, true, kPlayerNow - age}; };
  auto unseen = [](std::int32_t id) { return Report{id, false, 0}; };
  std::vector<Case> cases;
  // Presenting frame 2 first acquires a texture, and that reads the driver and finds swap 1. The
  // sum is 90'000 + 95'000 = 185'000.
  cases.push_back({"each swap seen as it finishes",
                   {Present{1}, Finish{1, kMonotonicNow - 10'000}, Present{2}, Finish{2, kMonotonicNow - 5'000}, Next{}},
                   {shown(1, 10'000), shown(2, 5'000)},
                   2,
                   (kPlayerNow - 10'000 - kCaptured) + (kPlayerNow - 5'000 - kCaptured)});
  cases.push_back({"two swaps finished between readings: the earlier one has no time",
                   {Present{1}, Present{2}, Present{3}, Finish{3, kMonotonicNow - 4'000}, Next{}},
                   {unseen(1), unseen(2), shown(3, 4'000)},
                   1,
                   kPlayerNow - 4'000 - kCaptured});
  // Ids 5 and 37 are 32 apart and share a table entry. Frame 5 is still reported as shown, but its
  // capture time is gone, so only frame 37 adds its 92'000.
  cases.push_back({"a frame whose table entry a later frame took counts nothing",
                   {Present{5}, Present{37}, Finish{1, kMonotonicNow - 10'000}, Next{}, Finish{2, kMonotonicNow - 8'000},
                    Next{}},
                   {shown(5, 10'000), shown(37, 8'000)},
                   1,
                   kPlayerNow - 8'000 - kCaptured});
  {
    // Nine frames and no swap finished: the first is given up as the ninth
    // comes; its late finish then names nothing.
    Case full{"a full queue gives up its oldest frame", {}, {}, 1, kPlayerNow - 1'000 - kCaptured};
    for (std::int32_t id = 1; id <= 9; ++id) full.steps.push_back(Present{id});
    full.steps.push_back(Finish{1, kMonotonicNow - 30'000});
    full.steps.push_back(Next{});
    // The total goes from 1 to 9 in one reading, so 2 to 8 have no time of their own and only
    // frame 9 counts, with 99'000.
    full.steps.push_back(Finish{9, kMonotonicNow - 1'000});
    full.steps.push_back(Next{});
    full.want.push_back(unseen(1));
    for (std::int32_t id = 2; id <= 8; ++id) full.want.push_back(unseen(id));
    full.want.push_back(shown(9, 1'000));
    cases.push_back(full);
  }
  // One swap was made but five are finished, so frame 1 cannot be matched. Counting goes on from
  // 5, the next present is swap 6, and frame 2 gets its time again.
  cases.push_back({"more swaps finished than were made: counted again from the driver's",
                   {Present{1}, Finish{5, kMonotonicNow - 2'000}, Next{}, Present{2}, Finish{6, kMonotonicNow - 3'000},
                    Next{}},
                   {unseen(1), shown(2, 3'000)},
                   1,
                   kPlayerNow - 3'000 - kCaptured});
  // The redraw is swap 2 in the driver's total, so it takes a number although it has no frame to
  // report.
  cases.push_back({"a redraw's swap reports nothing",
                   {Present{1}, Finish{1, kMonotonicNow - 6'000}, Next{}, Present{std::nullopt},
                    Finish{2, kMonotonicNow - 2'000}, Next{}},
                   {shown(1, 6'000)},
                   1,
                   kPlayerNow - 6'000 - kCaptured});
  // The first `Next` gets no answer and must not drop frame 1; the second reads the same total and
  // reports it.
  cases.push_back({"a driver that does not answer keeps its frames waiting",
                   {Present{1}, Silent{true}, Finish{1, kMonotonicNow - 7'000}, Next{}, Silent{false}, Next{}},
                   {shown(1, 7'000)},
                   1,
                   kPlayerNow - 7'000 - kCaptured});
  cases.push_back({"a finished swap the driver gives no time for is not shown",
                   {Present{1}, Finish{1, 0}, Next{}},
                   {unseen(1)},
                   0,
                   0});

  for (const Case& c : cases) {
    SwapRig rig;
    // An untrusted driver leaves nothing waiting, and the expectations below would then fail
    // without showing why.
    ASSERT_TRUE(rig.presenter->glass_times_available()) << c.name;
    for (const Step& step : c.steps) {
      if (const auto* p = std::get_if<Present>(&step)) rig.present(p->id);
      // Only changes what the driver will say; the target of the test notices it at the next
      // acquire, through `Present` or `Next`.
      if (const auto* f = std::get_if<Finish>(&step)) rig.driver->now = {f->swaps, f->ust};
      if (const auto* s = std::get_if<Silent>(&step)) rig.driver->answers = !s->silent;
      if (std::holds_alternative<Next>(step)) rig.next();
    }
    // Compares the order of the reports as well as their content.
    EXPECT_EQ(rig.reports, c.want) << c.name;
    EXPECT_EQ(rig.rig.shared->capture_to_glass_count.load(), c.want_count) << c.name;
    EXPECT_EQ(rig.rig.shared->capture_to_glass_sum_us.load(), c.want_sum) << c.name;
    EXPECT_LE(rig.glass->awaited(), bpp::SwapGlass::kMaxAwaited) << c.name;
  }
}

}  // namespace
