// The updater's states in the model's words, and the executor's check reaching
// the task's request.
#include "brindlet_app_host/program/update_task.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace {

using namespace brindlet_app_host;
namespace bm = brindlet_model;
namespace update_task_st = brindlet_update::state;

// An update of the model with the given stage and the members `fill` sets.
bm::Update update(bm::UpdateStage stage, const std::function<void(bm::Update&)>& fill = nullptr) {
  bm::Update u;
  u.stage = stage;
  // Calling an empty std::function throws, so the default null has to be skipped. The stage is set
  // before this, so `fill` sees it and could replace it.
  if (fill) fill(u);
  return u;
}

// Each row is compared as a whole Update, so a member the row does not set must still have its
// default value. That is how the first Failed row shows that a failure without a version leaves
// the version unset.
TEST(ModelUpdate, EachStateInTheModelsWords) {
  struct Case {
    brindlet_update::UpdateState state;
    bm::Update want;
  };
  const Case cases[] = {
      {update_task_st::Idle{}, bm::Update{}},
      {update_task_st::Checking{}, update(bm::UpdateStage::Checking)},
      {update_task_st::Available{"0.3.9", "Fixes."}, update(bm::UpdateStage::Available,
                                                [](bm::Update& u) {
                                                  u.version = "0.3.9";
                                                  u.note = "Fixes.";
                                                })},
      {update_task_st::Downloading{"0.3.9", "Fixes.", 5, 300}, update(bm::UpdateStage::Downloading,
                                                          [](bm::Update& u) {
                                                            u.version = "0.3.9";
                                                            u.note = "Fixes.";
                                                            u.done = 5;
                                                            u.size = 300;
                                                          })},
      {update_task_st::Ready{"0.3.9", "Fixes.", std::nullopt, true}, update(bm::UpdateStage::Ready,
                                                                [](bm::Update& u) {
                                                                  u.version = "0.3.9";
                                                                  u.note = "Fixes.";
                                                                  u.others_need_it = true;
                                                                })},
      {update_task_st::Installing{}, update(bm::UpdateStage::Applying)},
      {update_task_st::Failed{"no_connection", std::nullopt},
       update(bm::UpdateStage::Failed, [](bm::Update& u) { u.code = "no_connection"; })},
      {update_task_st::Failed{"bad_package", "0.3.9"}, update(bm::UpdateStage::Failed,
                                                  [](bm::Update& u) {
                                                    u.version = "0.3.9";
                                                    u.code = "bad_package";
                                                  })},
  };
  // The index printed on a mismatch is the state's place in the variant. The two Failed rows share
  // one index, so the compared values have to tell them apart.
  for (const auto& c : cases) EXPECT_EQ(model_update(c.state), c.want) << c.state.index();

  // Sizes beyond the model's integers are held at its largest.
  const auto huge = model_update(update_task_st::Downloading{"1.0.0", "", UINT64_MAX, UINT64_MAX});
  // A plain cast of UINT64_MAX to a signed 64-bit integer would give -1; the conversion has to
  // stop at 2^63 - 1 instead.
  EXPECT_EQ(huge.size, INT64_MAX);
}

// Follows states from set_state to the publish callback, then a check from the task to the
// updater's request. The callback holds `published` by reference, so the vector is declared before
// the updater and outlives it.
TEST(TaskUpdater, EveryStateIsPublishedAndACheckReachesTheRequest) {
  std::vector<bm::Update> published;
  auto updater = make_updater(brindlet_update::UpdaterConfig{}, [&](bm::Update u) { published.push_back(u); });
  // These come from a default UpdaterConfig: requests end after 30 seconds and no further root
  // certificates are accepted.
  EXPECT_EQ(updater->http().time_limit, std::chrono::seconds(30));
  EXPECT_TRUE(updater->http().extra_roots.empty());

  updater->set_state(update_task_st::Available{"0.3.9", "n"});
  updater->set_state(update_task_st::Idle{});
  // Stops the test before the indexing below could read past the end. Idle is published too, as
  // stage None, so the model can drop an update it showed before.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].stage, bm::UpdateStage::Available);
  EXPECT_EQ(published[1].stage, bm::UpdateStage::None);

  TaskUpdater part(updater, true);
  part.check();
  // The second check comes before the first is taken and merges with it: the first take gives
  // true, the next false.
  part.check();
  EXPECT_TRUE(updater->check_request().take());
  EXPECT_FALSE(updater->check_request().take()) << "one request is kept";

  // A hand-over that failed shows as the update state.
  part.not_handed_over("0.3.9", "no_write");
  // This part was made without a callback of its own, so the failure goes through the updater's
  // state and arrives as the third published update.
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published[2], update(bm::UpdateStage::Failed, [](bm::Update& u) {
              u.version = "0.3.9";
              u.code = "no_write";
            }));
}

TEST(TaskUpdater, AFailedHandOverGoesToTheModelPastTheUpdatersState) {
  // The pump reports every failure the updater takes; the hand-over has filed
  // its own report, so its failure must not become the updater's state.
  std::vector<bm::Update> published;
  std::vector<bm::Update> shown;
  auto updater = make_updater(brindlet_update::UpdaterConfig{}, [&](bm::Update u) { published.push_back(u); });
  // The third argument is the way around the updater: with it, a failed hand-over goes to `shown`,
  // while the publish callback and the updater's state stay untouched.
  TaskUpdater part(updater, true, [&](bm::Update u) { shown.push_back(u); });
  part.not_handed_over("0.3.9", "translocated");
  EXPECT_TRUE(published.empty());
  // No set_state was called on this updater, so it still holds no state at all; an Idle here would
  // also fail the check.
  EXPECT_FALSE(updater->state());
  // Exactly one update may arrive, and the next line needs it to exist before reading it.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], update(bm::UpdateStage::Failed, [](bm::Update& u) {
              u.version = "0.3.9";
              u.code = "translocated";
            }));
}

// The `false` given to TaskUpdater is what says there is no applier. All else a hand-over needs is
// laid out first, so that the refusal cannot be put down to a missing package or record.
TEST(TaskUpdater, WithoutAnApplierNothingIsHandedOver) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / ("update-task-" + std::to_string(::getpid()));
  brindlet_update::UpdaterConfig config;
  config.update_folder = folder / "updates";
  config.data_folder = folder;
  // A staged 0.3.9 and an install folder nobody can write: a hand-over that
  // went on would answer "no_write".
  config.bundle = "/nonexistent-folder/Brindlet.app";
  // Creates the data folder as well, since it is the parent of the update folder.
  std::filesystem::create_directories(config.update_folder);
  std::ofstream(config.update_folder / "0.3.9.zip") << "package";
  // The record has to agree with the package beside it: it names the same "0.3.9.zip", and its 7
  // equals the seven bytes of "package". ASSERT is used because without a staged record the
  // hand-over would fail for another reason and the test would prove nothing.
  ASSERT_TRUE(brindlet_update::write_atomically(
      config.update_folder / "staged.json",
      brindlet_update::staged_text({"0.3.9", "n", "0.3.9.zip", std::string(64, 'a'), 7, false})));
  // With no publish callback, the test judges by the returned text and by the files on disk.
  auto updater = make_updater(config, nullptr);
  TaskUpdater part(updater, false);
  EXPECT_EQ(part.hand_over("0.3.9"), "failed");
  // The refusal has to come before anything is prepared: neither a plan nor a copied applier may
  // be left behind for a later start to find.
  EXPECT_FALSE(std::filesystem::exists(folder / "updates" / "plan.json"));
  EXPECT_FALSE(std::filesystem::exists(folder / "updates" / "applier"));
  std::filesystem::remove_all(folder);
}

}  // namespace
