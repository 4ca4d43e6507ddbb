/*
 * Checks the facts track family against a fake model service: what it says of itself, which opens
 * it refuses, and when it lets go of a sender. An accepted open puts the track and the sender into
 * the model's entry for that session, which the tests read back by session number. The shared part
 * of the logging sender outlives the sender and counts destructions, which shows the moment an
 * outlet is dropped.
 */
#include "brindlet_pipeline/facts.hpp"

#include <gtest/gtest.h>

#include "support/doubles.hpp"

namespace brindlet_pipeline {
namespace {

using testing::LoggingSender;

SessionRights rights_of(std::uint64_t session) {
  return SessionRights{std::nullopt, SessionId{session}, permission::watch, Role::viewer};
}

TEST(FactsFamily, InfoAndDefaults) {
  FactsFamily facts(std::make_shared<testing::FakeModelService>());
  EXPECT_EQ(facts.info(), (TrackInfo{"facts", 4, 1, TrackClass::records, Direction::host_to_client,
                                     Reliability::lossy_latest}));
  EXPECT_EQ(facts.open_past(rights_of(1), *TrackName::parse("facts"), Outlet(), 5, {}).error().code, "nothing_kept");
  EXPECT_FALSE(facts.has_subscriber(SessionId{1}, *TrackName::parse("facts")));
}

TEST(FactsFamily, RefusesAWrongOutletOrAVariantAndDropsTheOutlet) {
  auto model = std::make_shared<testing::FakeModelService>();
  FactsFamily facts(model);
  auto wrong = facts.open(rights_of(1), *TrackName::parse("facts"), Outlet(std::make_unique<testing::NullVideoSender>()));
  EXPECT_EQ(wrong.error(), (Refusal{"bad_outlet", "facts need a records outlet", std::nullopt}));

  auto shared = std::make_shared<LoggingSender::Shared>();
  // "facts.x" is a valid track name with a variant, so it parses, and the refusal comes from the
  // family itself.
  auto variant = facts.open(rights_of(1), *TrackName::parse("facts.x"), Outlet(std::make_unique<LoggingSender>(shared)));
  EXPECT_EQ(variant.error(), (Refusal{"unknown_track", "facts.x has no variants", std::nullopt}));
  // The outlet was moved into the call, so a refusal must destroy its sender rather than leave it
  // attached. The model was not touched either.
  EXPECT_EQ(shared->destroyed, 1);
  EXPECT_TRUE(model->facts.empty());
}

TEST(FactsFamily, OpenAttachesTheSenderAndASecondOpenReplacesIt) {
  auto model = std::make_shared<testing::FakeModelService>();
  FactsFamily facts(model);
  auto first = std::make_shared<LoggingSender::Shared>();
  auto media = facts.open(rights_of(4), *TrackName::parse("facts"), Outlet(std::make_unique<LoggingSender>(first)));
  ASSERT_TRUE(media);
  EXPECT_EQ(*media, TrackMedia{RecordsMedia{48}});
  EXPECT_EQ(model->facts.at(4).track->text(), "facts");
  ASSERT_NE(model->facts.at(4).sender, nullptr);

  facts.close(SessionId{4}, *TrackName::parse("facts"));
  EXPECT_EQ(first->destroyed, 1);
  // The session's entry is still there after the close, or at() would throw. Only its track has
  // been cleared.
  EXPECT_FALSE(model->facts.at(4).track);

  auto second = std::make_shared<LoggingSender::Shared>();
  ASSERT_TRUE(facts.open(rights_of(4), *TrackName::parse("facts"), Outlet(std::make_unique<LoggingSender>(second))));
  auto third = std::make_shared<LoggingSender::Shared>();
  // There is no close in between: opening again for the same session is enough to replace the
  // sender.
  ASSERT_TRUE(facts.open(rights_of(4), *TrackName::parse("facts"), Outlet(std::make_unique<LoggingSender>(third))));
  EXPECT_EQ(second->destroyed, 1);  // the earlier sender is dropped
  EXPECT_EQ(third->destroyed, 0);
}

}  // namespace
}  // namespace brindlet_pipeline
