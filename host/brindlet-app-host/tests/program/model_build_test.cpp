// The host's model as the start builds it: the catalogue's domains with what a
// missing feature hides and refuses, the on-demand paths the program follows, and
// the program state around the model (marks, talk-through, limits, the copy of the
// missing features).
#include "brindlet_app_host/program/host_model.hpp"
#include "brindlet_app_host/program/model_program.hpp"

#include <brindlet_model/command_error.hpp>
#include <brindlet_model/schema.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlet_app_host {
namespace {

namespace bm = brindlet_model;

/// Parts as the start gathers them on a computer with a talk-through component,
/// their settings carrying limits the build must replace.
HostModelConfig parts_missing(std::vector<std::string> missing) {
  HostModelConfig parts;
  parts.inbox = std::make_unique<bm::MemoryInboxStore>();
  parts.missing_features = std::move(missing);
  // Differs from the Seconds4 that untouched stored settings give, so a test can tell that the
  // build kept this state.
  parts.marks.fade = bm::Fade::Seconds8;
  parts.settings.talk_through = bm::TalkThroughSettings{true, {}, std::string("Speakers")};
  // These limits differ from the starting ranges (fps 1 to 2 against 30 to 240), so one that
  // survived the build would show up in a comparison.
  parts.settings.limits.fps = bm::Range{1, 2};
  parts.settings.limits.kbps = bm::Range{3, 4};
  parts.settings.limits.idle_minutes = bm::Range{5, 6};
  parts.settings.limits.sizes = {bm::Size{1920, 1080}};
  parts.settings.limits.hdr = bm::PictureAbility::Possible;
  parts.settings.limits.full_colour = bm::PictureAbility::Possible;
  return parts;
}

std::vector<std::string> texts(const std::vector<bm::Path>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back(path.to_text());
  return out;
}

/// The catalogue's default absent paths of a domain, then `extra`.
std::vector<std::string> default_absent(const char* domain, std::vector<std::string> extra = {}) {
  // Read from the catalogue rather than written out, so the expected lists follow it when it
  // changes. find_domain answers a pointer that is used unchecked, so the domain must be one the
  // catalogue has.
  const bm::Catalogue catalogue = bm::schema::catalogue();
  std::vector<std::string> out = texts(catalogue.find_domain(domain)->always_absent);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// A grant wide enough that a refused command in these tests comes from a missing feature and not
// from the person's rights. Its path patterns cover host and session; social and device get none.
bm::Grant owner_grant() {
  bm::Grant grant;
  grant.person = "owner";
  grant.commands = {"*"};
  grant.moments = {"*"};
  grant.facts = {"*"};
  grant.may_widen = true;
  for (const char* domain : {"host", "session"}) {
    grant.paths.emplace_back(domain, std::vector<bm::Pattern>{*bm::Pattern::parse("*")});
  }
  return grant;
}

TEST(ModelBuild, EveryCatalogueDomainIsRegisteredEmptyAtRevisionZero) {
  const auto state = build_model(parts_missing({}));
  for (const char* name : {"social", "device"}) {
    const bm::Domain* domain = state.model.domain(name);
    ASSERT_NE(domain, nullptr) << name;
    EXPECT_EQ(domain->rev, 0u) << name;
    EXPECT_EQ(*domain->value, bm::Value(bm::Map{})) << name;
  }
  // The build ends with the first refresh, which renders the program's own two.
  for (const char* name : {"host", "session"}) {
    const bm::Domain* domain = state.model.domain(name);
    ASSERT_NE(domain, nullptr) << name;
    EXPECT_EQ(domain->rev, 1u) << name;
    ASSERT_EQ(domain->history.size(), 1u) << name;
  }
  EXPECT_TRUE(state.model.domain("host")->value->get("computer").is_map());
  // With nobody connected the session domain is still a map with an empty list of rows, unlike the
  // empty map of the domains that were not rendered.
  EXPECT_EQ(*state.model.domain("session")->value, bm::Value(bm::Map{{"sessions", bm::Value(bm::Rows{})}}));
  EXPECT_EQ(state.model.domain("host")->version, bm::schema::catalogue().find_domain("host")->version);
}

// Compares three separate records of a missing feature: the paths a domain hides, the feature
// names it lists as absent, and the start's own list, kept as given.
TEST(ModelBuild, MissingFeaturesHideTheirPathsOnceInFeatureOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> missing;
    std::vector<std::string> host_absent;   ///< beyond the default ones, in order
    std::vector<std::string> host_missing;  ///< the host domain's missing features
    std::vector<std::string> session_missing;
    bool marks_state;
    bool talk_through;
  };
  // In the last case rewind, marks, rewind yields the hidden paths marks, rewind, clips. The order
  // comes from the features and not from the list, the repeat adds nothing, and rewind alone hides
  // two paths. The unknown name in the case before it reaches neither domain but stays in
  // lacking_features.
  const std::vector<Case> cases = {
      {"nothing missing", {}, {}, {}, {}, true, true},
      {"talk-through with the microphone",
       {"talk_through", "microphone"},
       {"settings.sharing.talk_through"},
       {"talk_through"},
       {"microphone"},
       true,
       false},
      {"marks", {"marks"}, {"marks"}, {"marks"}, {}, false, true},
      {"names no feature carries", {"reach_anywhere", "no_such_feature"}, {}, {"reach_anywhere"}, {}, true, true},
      {"a feature named twice, the list out of feature order",
       {"rewind", "marks", "rewind"},
       {"marks", "rewind", "clips"},
       {"marks", "rewind"},
       {},
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto state = build_model(parts_missing(c.missing));
    const bm::Domain* host = state.model.domain("host");
    const bm::Domain* session = state.model.domain("session");
    ASSERT_NE(host, nullptr);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(texts(host->absent), default_absent("host", c.host_absent));
    EXPECT_EQ(host->absent_names, c.host_missing);
    EXPECT_EQ(texts(session->absent), default_absent("session")) << "the microphone hides no path";
    EXPECT_EQ(session->absent_names, c.session_missing);
    for (const char* other : {"social", "device"}) {
      EXPECT_EQ(texts(state.model.domain(other)->absent), default_absent(other)) << other;
      EXPECT_TRUE(state.model.domain(other)->absent_names.empty()) << other;
    }
    // A missing marks feature takes the program's marks state away altogether, while missing
    // talk-through removes one group from settings that are still there.
    EXPECT_EQ(state.marks.has_value(), c.marks_state);
    if (c.marks_state) {
      EXPECT_EQ(state.marks->fade, bm::Fade::Seconds8) << "the parts' marks state kept";
    }
    ASSERT_TRUE(state.settings.has_value());
    EXPECT_EQ(state.settings->talk_through.has_value(), c.talk_through);
    EXPECT_EQ(state.lacking_features, c.missing) << "the whole list, in the start's order";
  }
}

TEST(ModelBuild, AMissingFeaturesCommandIsRefusedAbsent) {
  auto state = build_model(parts_missing({"talk_through", "microphone"}));
  ASSERT_TRUE(state.model.add_participant(1, owner_grant()));
  // The error names microphone under path, although the table above shows that this feature adds
  // no hidden path to the session domain. The refusal therefore cannot be read off the domain's
  // absent paths.
  EXPECT_EQ(state.model.check_command(1, "session.set_microphone", std::nullopt),
            std::unexpected(bm::command_error::with_text(bm::command_error::make("absent"), "path", "microphone")));
  // A command that passes is answered with the name of its domain.
  EXPECT_EQ(state.model.check_command(1, "session.leave", std::nullopt), std::string("session"));

  // Through the program's own record handling, the refusal is the command's answer.
  (void)state.model.take_outbox();
  // The program works on this same state, which is why the answer can be taken from state.model
  // afterwards; the state must outlive it.
  HostModelProgram program(state);
  bm::Model::run_record(program, 1, bm::ModelRecord::Command{7, "session.set_microphone", bm::Value(bm::Map{}), {}},
                        bm::HostContext{});
  const auto sent = state.model.take_outbox();
  ASSERT_EQ(sent.size(), 1u);
  const auto* answer = sent[0].record.get_if<bm::ModelRecord::Answer>();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->id, 7u);
  ASSERT_FALSE(answer->result.has_value());
  EXPECT_EQ(answer->result.error().code, "absent");

  // With nothing missing the same command passes the check.
  auto whole = build_model(parts_missing({}));
  ASSERT_TRUE(whole.model.add_participant(1, owner_grant()));
  EXPECT_EQ(whole.model.check_command(1, "session.set_microphone", std::nullopt), std::string("session"));
}

TEST(ModelBuild, AProgramMayKeepTheBuiltStateItself) {
  // The program takes the built state over, so the test reaches it through model() and
  // host_state() and keeps no state of its own.
  auto program = HostModelProgram::owning(build_model(parts_missing({"marks"})));
  ASSERT_NE(program->model().domain("host"), nullptr);
  EXPECT_FALSE(program->host_state().marks.has_value());
  ASSERT_TRUE(program->model().add_participant(1, owner_grant()));
  bm::Model::run_record(*program, 1, bm::ModelRecord::Command{3, "marks.clear", bm::Value(bm::Map{}), {}},
                        bm::HostContext{});
  const auto sent = program->model().take_outbox();
  ASSERT_FALSE(sent.empty());
  // The outbox was not emptied after the participant was added, so the answer is looked for at the
  // end and not as the sole record.
  const auto* answer = sent.back().record.get_if<bm::ModelRecord::Answer>();
  ASSERT_NE(answer, nullptr);
  ASSERT_FALSE(answer->result.has_value());
  EXPECT_EQ(answer->result.error().code, "absent");
}

TEST(ModelBuild, OnDemandPathsAreTheAppsAndTheSourceList) {
  const auto state = build_model(parts_missing({}));
  std::vector<std::string> watched;
  for (const auto& w : state.model.domain("host")->watched) watched.push_back(w.path.to_text());
  std::ranges::sort(watched);
  EXPECT_EQ(watched, (std::vector<std::string>{"apps", "share.sources"}));
  for (const char* other : {"session", "social", "device"}) {
    EXPECT_TRUE(state.model.domain(other)->watched.empty()) << other;
  }
}

TEST(ModelBuild, TheSourceListIsFollowedWhileSomebodyHoldsItOpen) {
  auto state = build_model(parts_missing({}));
  ASSERT_TRUE(state.model.add_participant(1, owner_grant()));
  HostModelProgram program(state);
  const bm::HostContext context{};

  // Outcomes pile up in the state and are not cleared here, so the counts below run on: 1 after
  // this open, still 1 after the second, 2 after the close.
  bm::Model::run_record(program, 1, bm::ModelRecord::Open{"host", {"share.sources"}, {}, {}, false}, context);
  ASSERT_EQ(state.outcomes.size(), 1u);
  const auto* opened = state.outcomes.back().get_if<bm::outcome::SourcesWatched>();
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(opened->watched);

  // Opening more beside it is no change of watching; closing the list drops it.
  state.share.sources = bm::SourceList{{bm::SourceEntry{bm::SourceKind::Screen, "1", "Main"}}, {}};
  // The same participant opens share.sources a second time. It does not count twice: the single
  // close below is enough to end the watching.
  bm::Model::run_record(program, 1, bm::ModelRecord::Open{"host", {"hosting", "share.sources"}, {}, {}, false},
                        context);
  EXPECT_EQ(state.outcomes.size(), 1u);
  bm::Model::run_record(program, 1, bm::ModelRecord::Close{"host", {"share.sources"}}, context);
  ASSERT_EQ(state.outcomes.size(), 2u);
  const auto* closed = state.outcomes.back().get_if<bm::outcome::SourcesWatched>();
  ASSERT_NE(closed, nullptr);
  EXPECT_FALSE(closed->watched);
  EXPECT_FALSE(state.share.sources.has_value()) << "nobody holds it open: the list is dropped";
}

// The parts carry other limits, such as 3 to 4 kbps and one picture size, so these values can only
// come from the build. Sizes start empty and both picture abilities at NoEncoder, whatever the
// parts claimed.
TEST(ModelBuild, TheSettingsLimitsStartAtTheirFixedRanges) {
  const auto state = build_model(parts_missing({}));
  ASSERT_TRUE(state.settings.has_value());
  const bm::SettingLimits& limits = state.settings->limits;
  EXPECT_EQ(limits.fps, (bm::Range{30, 240}));
  EXPECT_EQ(limits.kbps, (bm::Range{500, 500000}));
  EXPECT_EQ(limits.idle_minutes, (bm::Range{1, 1440}));
  EXPECT_TRUE(limits.sizes.empty());
  EXPECT_EQ(limits.hdr, bm::PictureAbility::NoEncoder);
  EXPECT_EQ(limits.full_colour, bm::PictureAbility::NoEncoder);
  EXPECT_EQ(limits, starting_limits());
  EXPECT_EQ(state.settings->talk_through->device, std::optional<std::string>("Speakers"))
      << "the rest of the settings groups come from the parts";
}

TEST(ModelBuild, TheStoredSettingsGiveTheMarksStateAndTheSettingsGroups) {
  store::Stored stored;
  // The second field follows marks_show: true by default here, false once the stored value is
  // turned off below.
  EXPECT_EQ(stored_marks(stored), (bm::MarksSettings{false, true, false, bm::Fade::Seconds4}));
  // The second argument says whether there is a talk-through component; with it, the group is
  // present even though the test stored nothing for it.
  const auto plain = stored_settings(stored, true);
  ASSERT_TRUE(plain.talk_through.has_value());
  EXPECT_TRUE(plain.talk_through->on);
  EXPECT_TRUE(plain.send_sound);
  EXPECT_TRUE(plain.clipboard);
  EXPECT_TRUE(plain.update_by_itself);
  EXPECT_TRUE(plain.problem_reports);
  EXPECT_FALSE(plain.show_playing);

  stored.marks_show = false;
  stored.marks_fade = "8s";
  stored.talk_through = false;
  stored.voice_plays_into = "Headset";
  stored.send_sound = false;
  stored.update_by_itself = false;
  EXPECT_EQ(stored_marks(stored), (bm::MarksSettings{false, false, false, bm::Fade::Seconds8}));
  const auto kept = stored_settings(stored, true);
  // Talk-through turned off is still a group, with its switch false and the stored device name;
  // that is not the same as having no group at all.
  EXPECT_EQ(kept.talk_through, (bm::TalkThroughSettings{false, {}, std::string("Headset")}));
  EXPECT_FALSE(kept.send_sound);
  EXPECT_FALSE(kept.update_by_itself);
  // The device name is still stored at this point, so the missing component alone decides.
  EXPECT_FALSE(stored_settings(stored, false).talk_through.has_value()) << "no component, no group";
}

}  // namespace
}  // namespace brindlet_app_host
