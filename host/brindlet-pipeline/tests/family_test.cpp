/*
 * Checks the parts that track families share: the default behaviour of the base class, the outlet
 * that carries a sender of one class, and the queue that flushes model records through such a
 * sender. Flushing takes records from the head and stops at the first refusal. A full transport
 * keeps the rest for a later flush and counts as success, while a lost peer ends the flush with an
 * error. The scripted answers of the logging sender drive these cases.
 */
#include "brindlet_pipeline/family.hpp"

#include <gtest/gtest.h>

#include "support/doubles.hpp"

namespace brindlet_pipeline {
namespace {

using testing::LoggingSender;

// A family that provides only what every family must.
class Minimal final : public TrackFamily {
 public:
  TrackInfo info() const override { return infos::cursor; }
  std::expected<TrackMedia, Refusal> open(const SessionRights&, const TrackName&, Outlet) override {
    return TrackMedia{RecordsMedia{1}};
  }
  void close(SessionId, const TrackName&) override {}
};

TEST(TrackFamily, Defaults) {
  Minimal family;
  const TrackName track = *TrackName::parse("cursor");
  const SessionRights rights{std::nullopt, SessionId{1}, permission::watch, Role::owner};

  auto shared = std::make_shared<LoggingSender::Shared>();
  auto past = family.open_past(rights, track, Outlet(std::make_unique<LoggingSender>(shared)), 10, 5);
  EXPECT_EQ(past.error(), (Refusal{"nothing_kept", "this track family keeps nothing", std::nullopt}));
  EXPECT_EQ(shared->destroyed, 1);  // the outlet was dropped

  // The default knows of no subscribers, so the answer is false whatever the session number, zero
  // included.
  for (std::uint64_t s : {0, 1, 99}) EXPECT_FALSE(family.has_subscriber(SessionId{s}, track));
  const std::uint8_t bytes[] = {1, 2};
  EXPECT_EQ(family.accept_records(SessionId{1}, track, TrackRecord{bytes, 1, 0, 0}).error(),
            (Refusal{"direction", "this track does not accept records from clients", std::nullopt}));
  EXPECT_EQ(family.accept_audio(SessionId{1}, track, VoicePacket{bytes, 0, 1, 0}).error(),
            (Refusal{"direction", "this track does not accept audio from clients", std::nullopt}));
  std::vector<FamilyEvent> events;
  family.poll(events);
  std::vector<MediaChange> changes;
  family.maintain(changes);
  // The default poll and maintain add nothing to the caller's lists.
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(changes.empty());
}

TEST(Outlet, ErrorTexts) {
  EXPECT_EQ(OutletError::peer_gone().display(), "peer gone");
  EXPECT_EQ(OutletError::queue_full().display(), "send queue full, frame dropped");
  EXPECT_EQ(OutletError::unsupported("datagrams").display(), "not supported by this transport: datagrams");
  EXPECT_EQ(OutletError::other("socket closed").display(), "socket closed");
}

TEST(Outlet, ClassesAndTaking) {
  Outlet none;
  EXPECT_EQ(none.outlet_class(), OutletClass::none);
  Outlet records(std::make_unique<LoggingSender>(std::make_shared<LoggingSender::Shared>()));
  EXPECT_EQ(records.outlet_class(), OutletClass::records);
  // Asking for the wrong class returns null and leaves the sender in place. Asking for the right
  // one moves it out, after which the outlet counts as empty.
  EXPECT_EQ(records.take_video(), nullptr);
  EXPECT_EQ(records.outlet_class(), OutletClass::records);
  EXPECT_NE(records.take_records(), nullptr);
  EXPECT_EQ(records.outlet_class(), OutletClass::none);
  EXPECT_EQ(Outlet(std::make_unique<testing::NullAudioSender>()).outlet_class(), OutletClass::audio);
}

std::uint64_t zero_clock() { return 0; }
std::uint64_t clock_at_50() { return 50; }

brindlet_model::ModelRecord fact(std::string kind) {
  return brindlet_model::ModelRecord::Fact{std::move(kind), brindlet_model::Value{}};
}

// The names nest: q.queue is the OutletQueue under test and q.queue.queue its waiting records,
// which are named k0, k1 and so on in sending order.
struct Queue {
  std::shared_ptr<LoggingSender::Shared> shared = std::make_shared<LoggingSender::Shared>();
  OutletQueue queue;
  Queue(int records, bool with_sender = true) {
    queue.track = *TrackName::parse("facts");
    // The sender can be left out, because a flush needs both a track and a sender before it does
    // anything.
    if (with_sender) queue.sender = std::make_unique<LoggingSender>(shared);
    for (int i = 0; i < records; ++i) queue.queue.push_back(fact("k" + std::to_string(i)));
  }
};

TEST(OutletQueue, FlushSendsEverythingWithKindAndStamp) {
  Queue q(3);
  ASSERT_TRUE(q.queue.flush_records(clock_at_50));
  EXPECT_EQ(q.queue.sent, 3u);
  EXPECT_TRUE(q.queue.queue.empty());
  EXPECT_EQ(q.shared->kinds, (std::vector<std::uint8_t>{48, 48, 48}));
  EXPECT_EQ(q.shared->stamps, (std::vector<std::uint64_t>{50, 50, 50}));
}

TEST(OutletQueue, StampsAreNeverZero) {
  Queue q(1);
  // The clock returns 0, but the record goes out stamped 1.
  ASSERT_TRUE(q.queue.flush_records(zero_clock));
  EXPECT_EQ(q.shared->stamps, (std::vector<std::uint64_t>{1}));
}

TEST(OutletQueue, EmptyQueueNoSenderOrNoTrackSendNothing) {
  Queue empty(0);
  EXPECT_TRUE(empty.queue.flush_records(clock_at_50));
  Queue no_sender(2, false);
  // A missing sender is not a failure: the flush succeeds and both records stay queued for when
  // one is attached.
  EXPECT_TRUE(no_sender.queue.flush_records(clock_at_50));
  EXPECT_EQ(no_sender.queue.queue.size(), 2u);
  Queue no_track(2);
  no_track.queue.track.reset();
  EXPECT_TRUE(no_track.queue.flush_records(clock_at_50));
  EXPECT_EQ(no_track.queue.queue.size(), 2u);
  EXPECT_TRUE(no_track.shared->stamps.empty());
}

TEST(OutletQueue, FullAfterTwoRecordsLeavesTheRestQueued) {
  Queue q(5);
  // Starts at 10 to show that the counter adds up over flushes instead of being set: two accepted
  // records make it 12.
  q.queue.sent = 10;
  // k0 and k1 are accepted and k2 is refused, so k2, k3 and k4 remain. The full counter goes up
  // once for the refusal, not once per waiting record.
  q.shared->answers = {std::nullopt, std::nullopt, OutletError::queue_full()};
  ASSERT_TRUE(q.queue.flush_records(clock_at_50));
  EXPECT_EQ(q.queue.sent, 12u);
  EXPECT_EQ(q.queue.full, 1u);
  ASSERT_EQ(q.queue.queue.size(), 3u);
  EXPECT_EQ(q.queue.queue.front(), fact("k2"));  // the refused record waits at the head
  ASSERT_TRUE(q.queue.flush_records(clock_at_50));
  // The script is used up, so the second flush sends the remaining three: 12 + 3 = 15.
  EXPECT_EQ(q.queue.sent, 15u);
}

TEST(OutletQueue, PeerGoneEndsTheFlushWithItsText) {
  Queue q(2);
  q.shared->answers = {OutletError::peer_gone()};
  auto r = q.queue.flush_records(clock_at_50);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "peer gone");
  // The refused record is not taken off the queue, and neither counter moves, since a lost peer is
  // not a full queue.
  EXPECT_EQ(q.queue.queue.size(), 2u);
  EXPECT_EQ(q.queue.sent, 0u);
  EXPECT_EQ(q.queue.full, 0u);
}

}  // namespace
}  // namespace brindlet_pipeline
