// The program's setters: the rules each keeps over one part of the host state, and
// that each refreshes the model exactly when something changed.
#include "brindlet_app_host/program/host_model.hpp"
#include "brindlet_app_host/program/model_program.hpp"
#include "brindlet_app_host/program/setters.hpp"
#include "brindlet_app_host/program/start_parts.hpp"

#include <brindlet_model/host/inbox.hpp>

#include "support/canonical_json.hpp"
#include "support/studio_parts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brindlet_app_host {
namespace {

namespace bm = brindlet_model;
using bm::testing::canonical_json;

// The state comes back already refreshed, so a revision that a test reads afterwards does not
// count the new defaults. Defaults are set explicitly because SetPictureSizes writes through
// state.defaults without checking it.
bm::HostState setters_fresh_state() {
  bm::HostState state = build_model(test_support::studio_parts());
  state.defaults = bm::Defaults{};
  HostModelProgram(state).refresh_model();
  return state;
}

// The tests use this revision as a change counter: they read it before a setter runs and expect it
// to be one higher if something changed, or the same if not. The lookup is dereferenced unchecked,
// so the host domain must be registered.
std::uint64_t host_rev(const bm::HostState& state) { return state.model.domain("host")->rev; }

// Leaving out `when` makes a report that carries no owner's choice. The note is the same in each
// update built here, so two of them with the same version and choice compare equal.
bm::Update ready(std::string version, std::optional<bm::ApplyWhen> when = std::nullopt) {
  bm::Update u;
  u.stage = bm::UpdateStage::Ready;
  u.version = std::move(version);
  u.note = "notes";
  u.when = when;
  return u;
}

// Fields other than stage and version keep their defaults, which lets the test compare whole
// updates.
bm::Update stage(bm::UpdateStage s, std::optional<std::string> version = std::nullopt) {
  bm::Update u;
  u.stage = s;
  u.version = std::move(version);
  return u;
}

// Each row puts `held` in the state, reports `report` and expects `after`. For example, a held
// ready 2.1 with Now, told ready 2.1 without a choice, returns false and still holds Now. Told
// ready 2.2 instead, it returns true and the choice is gone, since it was made for 2.1.
TEST(SetUpdateState, KeepsTheOwnersChoiceAndAnInstallUnderWay) {
  struct Case {
    const char* what;
    bm::Update held;
    bm::Update report;
    bool changed;
    bm::Update after;
  };
  const std::vector<Case> cases = {
      {"ready 2.1 again without a choice keeps now", ready("2.1", bm::ApplyWhen::Now), ready("2.1"), false,
       ready("2.1", bm::ApplyWhen::Now)},
      {"ready 2.1 again keeps nobody_connected", ready("2.1", bm::ApplyWhen::NobodyConnected), ready("2.1"), false,
       ready("2.1", bm::ApplyWhen::NobodyConnected)},
      {"ready 2.2 replaces it, the choice gone", ready("2.1", bm::ApplyWhen::Now), ready("2.2"), true, ready("2.2")},
      {"applying ignores checking", stage(bm::UpdateStage::Applying, "2.1"), stage(bm::UpdateStage::Checking), false,
       stage(bm::UpdateStage::Applying, "2.1")},
      {"applying ignores another ready", stage(bm::UpdateStage::Applying, "2.1"), ready("2.2"), false,
       stage(bm::UpdateStage::Applying, "2.1")},
      {"applying yields to failed", stage(bm::UpdateStage::Applying, "2.1"), stage(bm::UpdateStage::Failed, "2.1"),
       true, stage(bm::UpdateStage::Failed, "2.1")},
      {"the same state again", stage(bm::UpdateStage::Checking), stage(bm::UpdateStage::Checking), false,
       stage(bm::UpdateStage::Checking)},
      {"checking to available", stage(bm::UpdateStage::Checking), stage(bm::UpdateStage::Available, "2.3"), true,
       stage(bm::UpdateStage::Available, "2.3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bm::HostState state = setters_fresh_state();
    // Somebody is connected, so that a ready update without a choice is not installed.
    state.people.push_back(bm::PersonRow{.id = "g1", .name = "Guest"});
    // The held update is written straight into the state, past the setter, and the revision is
    // read after it. The count therefore covers the call under test alone.
    state.update = c.held;
    const std::uint64_t rev = host_rev(state);
    EXPECT_EQ(set_update_state(state, c.report), c.changed);
    EXPECT_EQ(state.update, c.after);
    // The return value and the revision are both checked against the same flag, so a setter that
    // changed the state but left the model behind would fail here.
    EXPECT_EQ(host_rev(state), c.changed ? rev + 1 : rev) << "refreshed exactly when it changed";
  }
}

TEST(SetPictureSizes, TheChoiceFallsBackToAnOfferedSize) {
  // The order matters: sizes run from largest to smallest, and the fallback is the first that is
  // no wider and no taller than the choice. With the largest first, the first fit is also the
  // biggest one.
  const std::vector<bm::Size> offered{{3840, 2160}, {2560, 1440}, {1920, 1080}};
  struct Case {
    const char* what;
    std::optional<bm::Size> chosen;
    std::vector<bm::Size> sizes;
    std::optional<bm::Size> here;
  };
  // For 2000x1200, both 3840x2160 and 2560x1440 are too large, so 1920x1080 is taken. For
  // 3000x1500, 2560x1440 fits both ways. Nothing fits within 1000x500, so the last and smallest
  // size stands in. An empty `here` means there is no substitute: the choice is itself offered,
  // none was made, or there are no sizes to pick from.
  const std::vector<Case> cases = {
      {"between offered sizes", bm::Size{2000, 1200}, offered, bm::Size{1920, 1080}},
      {"an offered size", bm::Size{1920, 1080}, offered, std::nullopt},
      {"below every offered size: the smallest", bm::Size{1000, 500}, offered, bm::Size{1920, 1080}},
      {"a wide choice takes the first not above it both ways", bm::Size{3000, 1500}, offered, bm::Size{2560, 1440}},
      {"no choice", std::nullopt, offered, std::nullopt},
      {"nothing offered", bm::Size{2000, 1200}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bm::HostState state = setters_fresh_state();
    // The owner's choice and its substitute are separate fields: the choice goes in best_picture,
    // and the setter's answer is read from best_picture_here.
    state.defaults->best_picture = c.chosen;
    const std::uint64_t rev = host_rev(state);
    // Each row asks for a cap, including the one with an empty size list, which is how that row
    // can show the cap being dropped.
    set_picture_sizes(state, c.sizes, 60, true);
    EXPECT_EQ(state.defaults->best_picture_here, c.here);
    EXPECT_EQ(state.settings->limits.sizes, c.sizes);
    EXPECT_EQ(state.settings->limits.encode_capped, !c.sizes.empty()) << "a cap needs a size";
    EXPECT_EQ(host_rev(state), rev + 1) << "the offered sizes are in the tree";
  }
}

TEST(SetPictureSizes, TheRateIsTheMostFramesASecondNeverBelowTheLeast) {
  // Pairs of the rate passed in and the upper end expected. The lower end is fixed at 30, so a
  // rate of 20 is raised to 30; otherwise the range would run from 30 down to 20.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases{{30, 30}, {20, 30}, {144, 144}, {240, 240}};
  for (const auto& [rate, max] : cases) {
    SCOPED_TRACE(rate);
    bm::HostState state = setters_fresh_state();
    set_picture_sizes(state, {{1920, 1080}}, rate, false);
    EXPECT_EQ(state.settings->limits.fps, (bm::Range{30, max}));
    EXPECT_FALSE(state.settings->limits.encode_capped);
    // This reads the limits back from the model, not from the settings struct, to show that the
    // refresh carried them over. A rate of 144 must come out as {"max":144,"min":30}.
    const bm::Value& fps = state.model.domain("host")->value->get("settings").get("limits").get("best_picture_fps");
    EXPECT_EQ(canonical_json(fps), "{\"max\":" + std::to_string(max) + ",\"min\":30}");
  }
}

TEST(SetSharedSource, OnlyTheSharedSourcesOwnDetailsChange) {
  // An entry is recognised as the shared source by its id and kind together. The other details may
  // change under it, and the rows below alter one of these at a time.
  const bm::SourceEntry shared{bm::SourceKind::Window, "window:7", "notes.txt", bm::SourceApp{"Editor", "app:1"},
                               bm::Size{1280, 800}, false, false};
  struct Case {
    const char* what;
    bool sharing;
    std::function<void(bm::SourceEntry&)> change;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"a new size", true, [](auto& s) { s.size = bm::Size{1440, 900}; }, true},
      {"a new name", true, [](auto& s) { s.name = "draft.txt"; }, true},
      {"the app's icon known now", true, [](auto& s) { s.app->icon = "app:2"; }, true},
      {"protected now", true, [](auto& s) { s.protected_ = true; }, true},
      {"nothing changed", true, [](auto&) {}, false},
      {"another source", true,
       [](auto& s) {
         // The size changes along with the id, so an entry wrongly taken for the shared one would
         // also show in the stored source.
         s.id = "window:8";
         s.size = bm::Size{1, 1};
       },
       false},
      {"the same id of another kind", true,
       [](auto& s) {
         // The id stays window:7 here, so the kind alone has to be enough to refuse the entry.
         s.kind = bm::SourceKind::Screen;
         s.size = bm::Size{1, 1};
       },
       false},
      {"nothing shared", false, [](auto& s) { s.size = bm::Size{1, 1}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bm::HostState state = setters_fresh_state();
    if (c.sharing) state.share.source = shared;
    // A second refresh is needed because the source was put in after the first one. Without it the
    // revision read next would belong to a model that does not yet know the shared source.
    HostModelProgram(state).refresh_model();
    const std::uint64_t rev = host_rev(state);
    // A refused entry must leave this copy's value in place, whether it holds a source or nothing.
    const std::optional<bm::SourceEntry> before = state.share.source;
    bm::SourceEntry fresh = shared;
    c.change(fresh);
    EXPECT_EQ(set_shared_source(state, fresh), c.taken);
    EXPECT_EQ(state.share.source, c.taken ? std::optional(fresh) : before);
    EXPECT_EQ(host_rev(state), c.taken ? rev + 1 : rev);
  }
}

// Equality covers each field. Two absent optionals are equal, while an absent one differs from a
// present one, as the third check shows with "k" against nothing.
TEST(Comparisons, FrontAppsAndTalkThroughDevices) {
  EXPECT_TRUE(FrontApp::eq({"Game", std::nullopt}, {"Game", std::nullopt}));
  EXPECT_TRUE(FrontApp::eq({"Game", "k"}, {"Game", "k"}));
  EXPECT_FALSE(FrontApp::eq({"Game", "k"}, {"Game", std::nullopt}));
  EXPECT_FALSE(FrontApp::eq({"Game", "k"}, {"Game", "j"}));
  EXPECT_FALSE(FrontApp::eq({"Game", "k"}, {"Game 2", "k"}));

  // One device has a heard_as and the other has none, so the checks below can both add one and
  // take one away.
  const TalkThroughDevices two{{{"d1", "Speakers", std::nullopt}, {"d2", "Cable", "Mic"}}};
  // Each call starts from a new copy of `two`, so the changes do not build up from one check to
  // the next.
  auto changed = [&](const std::function<void(TalkThroughDevices&)>& change) {
    TalkThroughDevices other = two;
    change(other);
    return !TalkThroughDevices::eq(two, other);
  };
  EXPECT_FALSE(changed([](auto&) {}));
  // A shorter list must count as different even though the device left in it matches.
  EXPECT_TRUE(changed([](auto& d) { d.devices.pop_back(); }));
  EXPECT_TRUE(changed([](auto& d) { d.devices[0].id = "d9"; }));
  EXPECT_TRUE(changed([](auto& d) { d.devices[1].name = "Cable 2"; }));
  EXPECT_TRUE(changed([](auto& d) { d.devices[0].heard_as = "Mic"; }));
  EXPECT_TRUE(changed([](auto& d) { d.devices[1].heard_as.reset(); }));
}

TEST(SetTalkThroughDevices, UpdatesOnlyOnADifference) {
  bm::HostState state = setters_fresh_state();
  // While the settings hold no talk_through, the setter returns false. The next line supplies it,
  // and the same kind of list is then accepted.
  EXPECT_FALSE(set_talk_through_devices(state, {{"d1", "Speakers", std::nullopt}})) << "no talk-through here";
  state.settings->talk_through = bm::TalkThroughSettings{};
  const std::vector<bm::VoiceDevice> devices{{"d1", "Speakers", std::nullopt}};
  EXPECT_TRUE(set_talk_through_devices(state, devices));
  EXPECT_EQ(state.settings->talk_through->devices, devices);
  // The revision is read after the first call has taken effect, so giving the same list again must
  // leave it where it is.
  const std::uint64_t rev = state.model.domain("host")->rev;
  EXPECT_FALSE(set_talk_through_devices(state, devices));
  EXPECT_EQ(state.model.domain("host")->rev, rev);
}

TEST(RestoreScope, ARestoredLinkShowsOnlyWithEveryone) {
  restart::KeptLink link;
  link.id = "link-1";
  link.expires_at = 1'700'000'600'000;
  link.max_viewers = 8;
  link.reach = bm::ReachMode::Anywhere;
  link.address = "https://example.test/v/1";
  struct Case {
    const char* what;
    bm::Scope scope;
    std::optional<restart::KeptLink> link;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"everyone with a link", bm::Scope::Everyone, link, true},
      {"only me drops the link", bm::Scope::OnlyMe, link, false},
      {"off drops the link", bm::Scope::Off, link, false},
      {"everyone without a link", bm::Scope::Everyone, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostModelService service(setters_fresh_state());
    {
      std::lock_guard lock(service.mutex());
      // These leftovers are planted so that the checks below prove a restore clears them, not that
      // they were clear from the start. The block ends the lock before restore_scope is called.
      service.host().hosting.ended_by_itself = true;
      service.host().view_link.viewers = 3;
    }
    restore_scope(service, c.scope, c.link);
    std::lock_guard lock(service.mutex());
    const bm::HostState& state = service.host();
    // The whole record is compared, so the planted ended_by_itself must be false again whichever
    // scope is restored.
    EXPECT_EQ(state.hosting, (bm::Hosting{c.scope, std::nullopt, false}));
    EXPECT_EQ(state.view_link.exists(), c.shown);
    if (c.shown) {
      EXPECT_EQ(state.view_link.viewers, 0u) << "nobody came by it in this run yet";
      EXPECT_EQ(state.view_link.expires_at, link.expires_at);
      EXPECT_EQ(state.view_link.max_viewers, 8u);
      EXPECT_EQ(state.view_link.address, link.address);
    }
    // The scope is read from the model as well as from the struct, which shows that the restore
    // also refreshed the model.
    const bm::Value& hosting = state.model.domain("host")->value->get("hosting");
    EXPECT_EQ(canonical_json(hosting.get("scope")), "\"" + std::string(bm::word(c.scope)) + "\"") << "refreshed";
  }
}

}  // namespace
}  // namespace brindlet_app_host
