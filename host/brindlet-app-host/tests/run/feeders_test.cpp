// The shared-source refresh's two-tick wait for windows, and the grant watcher.
#include "brindlet_app_host/run/feeders.hpp"

#include <gtest/gtest.h>

namespace {

using namespace brindlet_app_host::run;

// Feeds scripted ticks to ShapeFollower and GrantWatch and compares what each tick returns with
// the expected value. Both objects carry state from one tick to the next, so the order of the rows
// is part of what is tested and a new row in the middle can change the results after it.
TEST(Feeders, WindowIsFollowedOnlyOnceTwoTicksAgree) {
  const SourceShape stored{"window:7", true, "0 0 800 600"};
  auto shape = [](const char* g) { return SourceShape{"window:7", true, g}; };
  struct Step {
    std::optional<SourceShape> answer;
    std::optional<SourceShape> handed;
  };
  // Being resized continuously: nothing; then the same size twice: handed once.
  const Step steps[] = {
      {shape("0 0 810 600"), std::nullopt}, {shape("0 0 820 600"), std::nullopt},
      {shape("0 0 830 600"), std::nullopt}, {std::nullopt, std::nullopt},  // a failed query changes nothing
      {shape("0 0 830 600"), shape("0 0 830 600")},
      {shape("0 0 830 600"), std::nullopt},  // not pending any more: it starts over
      {stored, std::nullopt},                // back to the stored shape: forgotten
      {shape("0 0 830 600"), std::nullopt},
  };
  // One follower takes all the steps, because the shape it waits on has to outlive a tick: 830
  // after 820 is only remembered, the failed query keeps it, and the next 830 matches and is
  // handed over.
  ShapeFollower follower;
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(follower.tick(stored, s.answer), s.handed);
  }
}

TEST(Feeders, DisplayIsFollowedAtOnce) {
  const SourceShape stored{"display:1", false, "0 0 1920 1080"};
  const SourceShape resized{"display:1", false, "0 0 2560 1440"};
  ShapeFollower follower;
  EXPECT_EQ(follower.tick(stored, stored), std::nullopt);
  // With the second field false, the first differing answer is handed over at once; a window would
  // need the same answer twice.
  EXPECT_EQ(follower.tick(stored, resized), resized);
}

TEST(Feeders, GrantWatcherActsOnANewGrantOnly) {
  struct Case {
    const char* name;
    bool at_start;
    std::vector<std::pair<bool, bool>> ticks;  // allowed, share failed
    std::vector<GrantWatch::Act> acts;
  };
  using A = GrantWatch::Act;
  const Case cases[] = {
      {"allowed from the start: nothing", true, {{true, false}, {true, true}}, {A::none, A::none}},
      {"granted while a share failed: one retry", false, {{false, true}, {true, true}, {true, true}},
       {A::none, A::retry_share, A::none}},
      {"granted with nothing failed: one pump pass", false, {{true, false}, {true, false}}, {A::wake_pump, A::none}},
      {"taken away and granted again", true, {{false, false}, {true, false}}, {A::none, A::wake_pump}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh watch per case, seeded with the grant at the start. In the last case the grant goes
    // true, false, true, and only the step from false to true gives an act.
    GrantWatch watch(c.at_start);
    std::vector<A> acts;
    for (const auto& [allowed, failed] : c.ticks) acts.push_back(watch.tick(allowed, failed));
    EXPECT_EQ(acts, c.acts);
  }
}

}  // namespace
