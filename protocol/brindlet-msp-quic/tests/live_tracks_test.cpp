/*
 * Checks how tracks become live in a session: make_live matches a name and class against the
 * offers, picks a number and stores the entry, while LiveTracks::add takes an entry whose number
 * is already chosen. Both work on the same LiveTracks list, which holds at most 64 entries and
 * carries next_number from one call to the next. The tests pin the exact refusal texts and, where
 * several reasons apply, which one is given.
 */
#include "brindlet_msp_quic/live_tracks.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace brindlet_msp_quic::session {
namespace {

using brindlet_msp::TrackClass;
using brindlet_msp::TrackOffer;

// Videos are named video.v0 upwards, and the records track "input" comes last, even when videos is
// 0.
std::vector<TrackOffer> offers(std::size_t videos) {
  std::vector<TrackOffer> out;
  for (std::size_t i = 0; i < videos; ++i) out.push_back({fmt::format("video.v{}", i), TrackClass::video});
  TrackOffer records{"input", TrackClass::records, brindlet_msp::Direction::client_to_host,
                     brindlet_msp::Reliability::reliable_ordered, 7, 3};
  out.push_back(records);
  return out;
}

TEST(MakeLive, RefusalsByName) {
  auto offered = offers(1);
  LiveTracks live;
  EXPECT_EQ(make_live(offered, live, "video.main", TrackClass::video).error(), "track not offered: video.main");
  // The name is offered, but as records.
  EXPECT_EQ(make_live(offered, live, "input", TrackClass::video).error(), "track class differs: input");
  ASSERT_TRUE(make_live(offered, live, "video.v0", TrackClass::video).has_value());
  EXPECT_EQ(make_live(offered, live, "video.v0", TrackClass::video).error(), "track already live: video.v0");
}

TEST(MakeLive, EntryTakesTheOfferAndTheDefaultRecordLimit) {
  auto offered = offers(0);
  LiveTracks live;
  auto entry = make_live(offered, live, "input", TrackClass::records);
  ASSERT_TRUE(entry.has_value());
  // The offer sets no record limit, so the entry gets 65,536. The 7 and 3 are carried over from
  // the offer.
  EXPECT_EQ(*entry, (LiveTrack{"input", 65'536, 1, TrackClass::records, brindlet_msp::Direction::client_to_host,
                               brindlet_msp::Reliability::reliable_ordered, 7, 3}));
  EXPECT_EQ(live.next_number, 2);
}

TEST(MakeLive, SixtyFifthTrackIsRefused) {
  // 65 videos, so that the last one is offered and the full list is the reason left to refuse it.
  auto offered = offers(65);
  LiveTracks live;
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(make_live(offered, live, fmt::format("video.v{}", i), TrackClass::video).has_value()) << i;
  }
  EXPECT_EQ(make_live(offered, live, "video.v64", TrackClass::video).error(), "too many tracks (64)");
  EXPECT_EQ(live.entries.size(), 64u);
}

TEST(MakeLive, NumbersWrapAfter65534AndSkipLiveOnes) {
  auto offered = offers(4);
  LiveTracks live;
  ASSERT_EQ(make_live(offered, live, "video.v0", TrackClass::video)->number, 1);
  live.next_number = 65'534;
  EXPECT_EQ(make_live(offered, live, "video.v1", TrackClass::video)->number, 65'534);
  // 0 and 65,535 are never handed out; 1 is still live, so 2 comes next.
  EXPECT_EQ(make_live(offered, live, "video.v2", TrackClass::video)->number, 2);
  // Frees number 1, so the wrap from 65,535 can land on it.
  ASSERT_TRUE(live.remove(1));
  live.next_number = 65'535;  // never stored by make_live; still never handed out
  EXPECT_EQ(make_live(offered, live, "video.v3", TrackClass::video)->number, 1);
}

TEST(LiveTracksAdd, RefusalsInOrder) {
  LiveTracks live;
  ASSERT_TRUE(live.add({"a", 65'536, 5}).has_value());
  EXPECT_EQ(live.add({"b", 65'536, 0}).error().message(), "track id 0 is not valid or already live");
  EXPECT_EQ(live.add({"b", 65'536, 65'535}).error().message(), "track id 65535 is not valid or already live");
  EXPECT_EQ(live.add({"b", 65'536, 5}).error().message(), "track id 5 is not valid or already live");
  // The message gives the number under which "a" is live, not the 6 asked for.
  EXPECT_EQ(live.add({"a", 65'536, 6}).error().message(), "track 5 is already live");
  // "a" already fills one place, so this adds 63 more, numbered 10 to 72.
  for (std::uint16_t n = 10; live.entries.size() < 64; ++n) ASSERT_TRUE(live.add({fmt::format("t{}", n), 1, n}));
  // A full list is refused before anything else is looked at.
  EXPECT_EQ(live.add({"a", 65'536, 0}).error().message(), "too many tracks (64)");
}

}  // namespace
}  // namespace brindlet_msp_quic::session
