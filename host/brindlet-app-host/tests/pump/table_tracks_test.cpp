// The pump's view of a real track table: who receives the picture, subscribing
// again, and the events it takes.
#include "brindlet_app_host/pump/table_tracks.hpp"
#include "support/null_session.hpp"

#include <gtest/gtest.h>

namespace brindlet_app_host::pump {
namespace {

using namespace brindlet_pipeline;

using Family = brindlet_pipeline::test_support::RecordsFamily;
using Link = brindlet_pipeline::test_support::NullLink;

// The track must begin with "video." and must not be exactly "video.picture". The longer
// "video.pictures" therefore counts, while plain "video", "videos.main" and a later "video" as in
// "cursor.video" do not.
TEST(ReceivesPicture, OnlyVideoVariantsOtherThanPicture) {
  const std::vector<std::pair<std::string_view, bool>> cases{
      {"video.main", true},     {"video.guests_720", true}, {"video.picture", false}, {"video", false},
      {"audio", false},         {"videos.main", false},     {"video.pictures", true}, {"cursor.video", false},
  };
  for (const auto& [track, receives] : cases) EXPECT_EQ(receives_picture(track), receives) << track;
}

class TableTracksTest : public ::testing::Test {
 protected:
  // Sessions 1 and 2 are added and then admitted as owners so that they can subscribe. Session 3
  // is left out on purpose, as the tests use it for a session the table does not know. The table
  // exists only from here on, so each test builds its TableTracks in its own body.
  void SetUp() override {
    auto gate = std::make_shared<TrackGate>();
    gate->set_hosting(true);
    table = std::make_unique<Tracks>(gate);
    ASSERT_TRUE(table->add_family(std::make_unique<Family>(infos::video)));
    for (std::uint64_t s : {1, 2}) {
      table->add_session(SessionId{s}, std::make_shared<Link>());
      ASSERT_TRUE(table->apply(SessionId{s}, session_event::Admit{Role::owner, 0x5e, nullptr}));
    }
  }
  std::mutex mutex;
  std::unique_ptr<Tracks> table;
};

// The answer covers only the sessions passed in: once session 2 has video.main the full list gives
// true, but session 1 alone, with just video.picture, still gives false. The unknown session 3 in
// the list does no harm.
TEST_F(TableTracksTest, OnlyPictureTrackSubscribersDoNotCountAsReceiving) {
  TableTracks tracks(mutex, *table);
  const std::vector<std::uint64_t> sessions{1, 2, 3};
  EXPECT_FALSE(tracks.any_receiving(sessions));
  ASSERT_TRUE(tracks.subscribe(1, "video.picture"));
  EXPECT_FALSE(tracks.any_receiving(sessions));
  ASSERT_TRUE(tracks.subscribe(2, "video.main"));
  EXPECT_TRUE(tracks.any_receiving(sessions));
  EXPECT_FALSE(tracks.any_receiving(std::vector<std::uint64_t>{1}));
}

// The table's refusal comes through as plain text. The subscription that succeeded leaves events
// behind, and poll_events takes them out, so a second call finds none.
TEST_F(TableTracksTest, SubscribeAgainGivesTheTablesErrorText) {
  TableTracks tracks(mutex, *table);
  EXPECT_TRUE(tracks.knows(1));
  EXPECT_FALSE(tracks.knows(3));
  ASSERT_TRUE(tracks.subscribe(1, "video.main"));
  auto again = tracks.subscribe(1, "video.main");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "already subscribed to video.main");
  // The subscriptions left Subscribed events for the pump.
  const auto events = tracks.poll_events();
  EXPECT_FALSE(events.empty());
  EXPECT_TRUE(tracks.poll_events().empty());
}

}  // namespace
}  // namespace brindlet_app_host::pump
