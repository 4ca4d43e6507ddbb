/*
 * Checks the way from the sound settings to what the sound chain is told to capture.
 * `sound_target` picks a target from the settings and the platform's answer, `sound_plan` and
 * `sound_config` turn it into the chain's terms, and `apply_sound_target` stores it in a
 * `SoundCell` and passes it on to the shared settings. The cases are plain tables of values, and
 * no sound is played or captured.
 */
#include "brindlet_app_host/program/sound_target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlet_app_host {
namespace {

using SoundTargetKind = SoundTarget::Kind;
using Mode = brindlet_model::SoundMode;

// Stands for this host's own process id; it only has to differ from the other ids in the tables.
constexpr pid_t kSelf = 4242;

struct SoundTargetCase {
  std::string what;
  bool send_sound;
  bool talk_through;
  Mode::Kind mode;
  SoundTarget platform;  ///< what the platform answers
  SoundTarget expected;
};

// With talk-through on, this process is taken out of whatever the platform names: {3, 4242, 5}
// becomes {3, 5}, and a target of 4242 alone becomes the empty target. Of two lists only the
// second is kept, so {1, 2} and {4242, 9} become the single list {9}. The whole system stays as it
// is.
TEST(SoundTarget, FollowsTheSettingsAndLeavesThisHostOutWithTalkThrough) {
  const SoundTarget whole{SoundTargetKind::whole_system, {}, {}};
  const std::vector<SoundTargetCase> cases = {
      {"sound not sent", false, false, Mode::Kind::All, whole, {}},
      {"mode none", true, false, Mode::Kind::None, whole, {}},
      {"the platform's answer", true, false, Mode::Kind::Automatic, whole, whole},
      {"whole system with talk-through", true, true, Mode::Kind::All, whole, whole},
      {"this process alone", true, true, Mode::Kind::App, {SoundTargetKind::process, {kSelf}, {}}, {}},
      {"another process", true, true, Mode::Kind::App, {SoundTargetKind::process, {7}, {}}, {SoundTargetKind::process, {7}, {}}},
      {"this process without talk-through", true, false, Mode::Kind::App, {SoundTargetKind::process, {kSelf}, {}},
       {SoundTargetKind::process, {kSelf}, {}}},
      {"a list loses this process", true, true, Mode::Kind::AllBut, {SoundTargetKind::processes, {3, kSelf, 5}, {}},
       {SoundTargetKind::processes, {3, 5}, {}}},
      {"two lists become the second", true, true, Mode::Kind::AllBut,
       {SoundTargetKind::two_lists, {1, 2}, {kSelf, 9}}, {SoundTargetKind::processes, {9}, {}}},
      {"two lists without talk-through stay", true, false, Mode::Kind::AllBut,
       {SoundTargetKind::two_lists, {1, 2}, {kSelf, 9}}, {SoundTargetKind::two_lists, {1, 2}, {kSelf, 9}}},
  };
  for (const auto& c : cases) {
    // Gives the case's answer whatever the mode, so the "mode none" case shows that `sound_target`
    // itself turns that mode into the empty target.
    const auto platform = [&](const Mode&) { return c.platform; };
    EXPECT_EQ(sound_target(c.send_sound, c.talk_through, Mode{c.mode, {}, {}}, kSelf, platform), c.expected)
        << c.what;
  }
}

TEST(SoundTarget, ThisBuildsPlatformTakesTheWholeSystemForEveryModeButNone) {
  EXPECT_EQ(platform_sound_target(Mode{Mode::Kind::None, {}, {}}), SoundTarget{});
  for (const auto kind : {Mode::Kind::Automatic, Mode::Kind::All, Mode::Kind::AllBut, Mode::Kind::App}) {
    EXPECT_EQ(platform_sound_target(Mode{kind, {}, {}}).kind, SoundTargetKind::whole_system) << static_cast<int>(kind);
  }
}

TEST(SoundTarget, NamesTheSoundChainsPlan) {
  using Plan = brindlet_pipeline::SoundPlan;
  struct PlanCase {
    SoundTarget target;
    Plan plan;
  };
  // Two lists are joined in order, the first before the second: {7} and {9, 11} give {7, 9, 11}.
  const std::vector<PlanCase> cases = {
      {SoundTarget{}, Plan{Plan::Kind::Silence, {}}},
      {SoundTarget{SoundTargetKind::whole_system, {}, {}}, Plan{Plan::Kind::System, {}}},
      {SoundTarget{SoundTargetKind::process, {7}, {}}, Plan{Plan::Kind::Application, {7}}},
      {SoundTarget{SoundTargetKind::processes, {7, 9}, {}}, Plan{Plan::Kind::Applications, {7, 9}}},
      {SoundTarget{SoundTargetKind::two_lists, {7}, {9, 11}}, Plan{Plan::Kind::Applications, {7, 9, 11}}},
  };
  for (const auto& c : cases) EXPECT_EQ(sound_plan(c.target), c.plan) << static_cast<int>(c.target.kind);
  EXPECT_EQ(sound_config(SoundTarget{}, 64000, true),
            (brindlet_pipeline::ChainConfig{Plan{Plan::Kind::Silence, {}}, 64000, true}));
}

TEST(SoundTarget, ANewTargetGivesTheSoundChainItsPlanAndKeepsTheRest) {
  using Plan = brindlet_pipeline::SoundPlan;
  SoundCell cell;
  // The settings start from the empty target, the same as a new cell, so the first call below has
  // nothing to change.
  brindlet_pipeline::SharedAudioSettings sound(sound_config(SoundTarget{}, 128000, true));
  EXPECT_FALSE(apply_sound_target(cell, sound, SoundTarget{})) << "the same target: nothing to maintain";
  EXPECT_TRUE(apply_sound_target(cell, sound, SoundTarget{SoundTargetKind::whole_system, {}, {}}));
  // Only the plan is replaced; the bitrate of 128000 and the flag must come through untouched.
  EXPECT_EQ(sound.snapshot(), (brindlet_pipeline::ChainConfig{Plan{Plan::Kind::System, {}}, 128000, true}));
  EXPECT_EQ(cell.target().kind, SoundTargetKind::whole_system);
  EXPECT_TRUE(apply_sound_target(cell, sound, SoundTarget{}));
  EXPECT_EQ(sound.snapshot().plan.kind, Plan::Kind::Silence);
}

TEST(SoundCell, ReplaceTellsWhetherTheTargetChanged) {
  SoundCell cell;
  EXPECT_EQ(cell.bitrate(), 128000u);
  EXPECT_FALSE(cell.replace(SoundTarget{})) << "the same target again";
  EXPECT_TRUE(cell.replace(SoundTarget{SoundTargetKind::processes, {1, 2}, {}}));
  EXPECT_FALSE(cell.replace(SoundTarget{SoundTargetKind::processes, {1, 2}, {}}));
  // Targets are compared element by element, so {2, 1} after {1, 2} counts as a change although
  // the processes are the same.
  EXPECT_TRUE(cell.replace(SoundTarget{SoundTargetKind::processes, {2, 1}, {}})) << "order counts";
  EXPECT_EQ(cell.target(), (SoundTarget{SoundTargetKind::processes, {2, 1}, {}}));
}

}  // namespace
}  // namespace brindlet_app_host
