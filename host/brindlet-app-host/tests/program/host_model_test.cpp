#include "brindlet_app_host/program/host_model.hpp"

#include "entry/scratch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace brindlet_app_host {
namespace {

TEST(EpochSeed, IsTheInstancesFirstSixteenHexDigitsOrOne) {
  struct Case {
    std::string instance;
    std::uint64_t seed;
  };
  const std::vector<Case> cases = {
      {"0123456789abcdef0123456789abcdef", 0x0123456789abcdefu},
      {"ffffffffffffffff0000000000000000", 0xffffffffffffffffu},
      {"00000000000000000123456789abcdef", 1},  // reads as 0
      {"0123456789abcdeg0123456789abcdef", 1},  // not hex
      {"", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(epoch_seed(c.instance), c.seed) << c.instance;
}

class InboxTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = entry_test::make_scratch("brindlet-inbox"); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(InboxTest, LoadingMakesTheFolderAndGivesAFreshStore) {
  auto store = inbox::load_all(dir / "data" / "inbox");
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "inbox"));
  EXPECT_EQ((*store)->next_id("owner"), "1");
  EXPECT_TRUE((*store)->pending("owner").empty());
}

TEST_F(InboxTest, AFolderThatCannotBeMadeOrReadIsAnError) {
  std::ofstream(dir / "inbox") << "a file where the folder belongs";
  const auto store = inbox::load_all(dir / "inbox");
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().find((dir / "inbox").string()), std::string::npos) << store.error();
}

TEST(HostState, CarriesWhatTheStartFoundOut) {
  HostModelConfig config;
  config.inbox = std::make_unique<brindlet_model::MemoryInboxStore>();
  config.seed = 0x1234;
  config.name = "Studio";
  config.reach = brindlet_model::ReachMode::ThisNetwork;
  config.missing_features = {"marks", "updates"};
  config.default_clips_folder = std::filesystem::path("/home/u/Movies/Brindlet");
  config.clips = start::ClipsCount{2, 3, 3'500'000};
  config.recording = true;
  config.permissions = {{"screen_recording", true, platform::PermissionState::allowed},
                        {"accessibility", false, platform::PermissionState::reopen_needed},
                        {"no_such_permission", false, platform::PermissionState::allowed},
                        {"microphone", false, platform::PermissionState::denied}};
  const auto state = build_host_state(std::move(config));
  EXPECT_EQ(state.model.seed(), 0x1234u);
  EXPECT_EQ(state.name, "Studio");
  EXPECT_EQ(state.reach_mode, brindlet_model::ReachMode::ThisNetwork);
  EXPECT_EQ(state.lacking_features, (std::vector<std::string>{"marks", "updates"}));
  ASSERT_TRUE(state.clips.has_value());
  EXPECT_EQ(state.clips->default_folder, "/home/u/Movies/Brindlet");
  EXPECT_EQ(state.clips->folder, "/home/u/Movies/Brindlet") << "no folder of its own: the default";
  EXPECT_EQ(state.clips->folder_stats, (brindlet_model::FolderStats{2, 3'500'000}));
  EXPECT_TRUE(state.clips->recording);
  EXPECT_FALSE(state.clips->save_to_disk);
  using bm_p = brindlet_model::Permission;
  EXPECT_EQ(state.permissions,
            (std::vector<brindlet_model::PermissionItem>{
                {bm_p::ScreenRecording, true}, {bm_p::Accessibility, false}, {bm_p::Microphone, false}}))
      << "granted only when allowed now; unknown names left out";

  HostModelConfig own;
  own.default_clips_folder = std::filesystem::path("/home/u/Movies/Brindlet");
  own.stored_clips_folder = "/media/clips";
  EXPECT_EQ(build_host_state(std::move(own)).clips->folder, "/media/clips");
}

}  // namespace
}  // namespace brindlet_app_host
