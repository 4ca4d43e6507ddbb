// One drain of the track table's events reaches everyone who needs them: the
// pump's pass, the doors (a track the table closed by itself), the status
// publishing and the stream budget, each event once and in the order queued.
#include "bridge/door_session.hpp"
#include "brindlet_app_host/bridge/door_link.hpp"
#include "brindlet_app_host/pump/table_tracks.hpp"
#include "brindlet_media_host/settings.hpp"
#include "brindlet_media_host/status.hpp"
#include "brindlet_media_host/track_ops.hpp"
#include "brindlet_msp/track_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace brindlet_app_host::pump {
namespace {

namespace bp = brindlet_pipeline;
namespace fe = brindlet_pipeline::family_event;
namespace mh = brindlet_media_host;
namespace nc = brindlet_netctl;
using bridge::test_door::DoorSession;
using bridge::test_door::offer;

// Dereferences the parse result unchecked, so the text must be a valid track name.
bp::TrackName track_fan_out_name(std::string_view text) { return *bp::TrackName::parse(text); }

// A picture family whose events the test queues; it holds the outlets it is
// given, as a real family does.
class ScriptedVideo final : public bp::TrackFamily {
 public:
  bp::TrackInfo info() const override { return bp::infos::video; }
  // Accepts each track and answers with the same fixed media, so a subscription in these tests is
  // never refused by the family.
  std::expected<bp::TrackMedia, bp::Refusal> open(const bp::SessionRights&, const bp::TrackName&,
                                                  bp::Outlet outlet) override {
    outlets_.push_back(std::move(outlet));
    bp::VideoMedia media;
    media.size = {1280, 720};
    media.fps = {30, 1};
    media.bitrate_kbps = 4000;
    return bp::TrackMedia{media};
  }
  void close(bp::SessionId, const bp::TrackName&) override {}
  // Moves the queued events out and clears the queue under one lock, so an event is handed over
  // once even while another thread is queueing.
  void poll(std::vector<bp::FamilyEvent>& events) override {
    std::lock_guard lock(mutex_);
    for (auto& e : queued_) events.push_back(std::move(e));
    queued_.clear();
  }
  /// Any thread.
  void queue(bp::FamilyEvent event) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(event));
  }

 private:
  std::vector<bp::Outlet> outlets_;
  std::mutex mutex_;
  std::vector<bp::FamilyEvent> queued_;
};

// A status subscriber that keeps the texts it was sent.
class TextsSender final : public bp::RecordsSender {
 public:
  // Keeps a reference to the caller's vector, which must therefore outlive the last send.
  explicit TextsSender(std::vector<std::string>& texts) : texts_(texts) {}
  std::expected<void, bp::OutletError> send(const bp::TrackRecord& record) override {
    texts_.emplace_back(record.body.begin(), record.body.end());
    return {};
  }

 private:
  std::vector<std::string>& texts_;
};

// A constant time keeps the budget's handling of the events independent of when the test runs.
std::uint64_t fixed_clock() { return 5; }

// Each call makes a new budget from a record with a measurement already in it, so no state passes
// from one test to another.
std::shared_ptr<nc::SharedBudget> a_budget() {
  nc::BudgetRecord record;
  record.measured_kbps = 20000;
  record.measured_at = 1'800'000'000 - 86'400;
  return std::make_shared<nc::SharedBudget>(record, nc::BudgetStore{}, nc::BudgetConfig{});
}

// A hosting table with one scripted family and the admitted session 3, whose link leads to a test
// door. The link is attached before the session gets it, so a close decided by the table can reach
// the door from the start. The table owns the family, and the raw pointer is valid only as long as
// the table lives.
struct TrackFanOutRig {
  TrackFanOutRig() {
    auto gate = std::make_shared<bp::TrackGate>();
    gate->set_hosting(true);
    table = std::make_shared<mh::TrackTable>(gate);
    auto owned = std::make_unique<ScriptedVideo>();
    family = owned.get();
    EXPECT_TRUE(table->tracks.add_family(std::move(owned)));
    link->attach(door.handle(), door.parts.io.get_executor());
    table->tracks.add_session(bp::SessionId{3}, link);
    EXPECT_TRUE(table->tracks.apply(bp::SessionId{3}, bp::session_event::Admit{bp::Role::owner, 0x5e, nullptr}));
  }

  // Reading the door's frames uses them up, so each call returns only the closes that arrived
  // since the last read. Frames of other kinds are skipped, and so is a body that does not parse.
  std::vector<brindlet_msp::TrackClosed> closes_heard() {
    std::vector<brindlet_msp::TrackClosed> heard;
    for (const auto& f : door.frames()) {
      if (f.kind != static_cast<std::uint8_t>(brindlet_msp::ControlKind::track_closed)) continue;
      if (auto closed = brindlet_msp::TrackClosed::deserialize(f.body)) heard.push_back(*closed);
    }
    return heard;
  }

  DoorSession door{{offer("video.main", brindlet_msp::TrackClass::video)}};
  std::shared_ptr<bridge::DoorLink> link = std::make_shared<bridge::DoorLink>();
  std::shared_ptr<mh::TrackTable> table;
  ScriptedVideo* family = nullptr;
};

// Turns events into status texts and leaves out those that have no status form. The result can be
// compared text by text with what the status publishing was given.
std::vector<std::string> texts_of(std::span<const bp::TrackEvent> events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (auto status = mh::to_status(e)) out.push_back(status->dump());
  }
  return out;
}

TEST(TrackFanOut, ThePassTheDoorsTheStatusPublishingAndTheBudgetSeeTheSameEvents) {
  TrackFanOutRig rig;
  TableTracks tracks(rig.table->mutex, rig.table->tracks);
  auto settings = std::make_shared<mh::MediaSettings>();
  settings->budget = a_budget();
  settings->status_subscribers = std::make_shared<mh::StatusSubscribers>();
  std::vector<std::string> subscriber_texts;
  settings->status_subscribers->subscribers[1].sender = std::make_unique<TextsSender>(subscriber_texts);
  std::vector<std::string> sunk;
  // The consumer is called while poll_events runs, before it returns the same events to its
  // caller. That is why the lists can be compared right after one poll without waiting.
  tracks.add_consumer([&](std::span<const bp::TrackEvent> events) {
    mh::deliver_track_events(events, *settings, [&](const mh::StatusObject& o) { sunk.push_back(o.dump()); },
                             fixed_clock);
  });

  // The track has to be open before the family can speak of it. The frames read next are thrown
  // away, so a close heard later must come from the drain under test.
  ASSERT_TRUE(tracks.subscribe(3, "video.main"));
  (void)rig.door.frames();
  // The family says the session holds the shared picture back, then loses it:
  // the table closes the track by itself.
  rig.family->queue(fe::HoldsBack{bp::SessionId{3}, track_fan_out_name("video.main")});
  // Queued after the hold-back on purpose: the order of the two is what the checks on the pass
  // look at. The reason "lost" should reappear both as the cause in the status text and in the
  // close sent to the viewer.
  rig.family->queue(fe::SubscriberLost{bp::SessionId{3}, track_fan_out_name("video.main"), "lost"});

  const std::vector<bp::TrackEvent> pass = tracks.poll_events();
  const std::vector<std::string> expected = texts_of(pass);
  // The pass saw the hold-back and, right after it, the table's own close.
  const auto held = std::find(expected.begin(), expected.end(),
                              R"({"event":"holds_back","session":3,"track":"video.main"})");
  ASSERT_NE(held, expected.end());
  ASSERT_NE(held + 1, expected.end());
  EXPECT_EQ(*(held + 1), R"({"cause":"lost","event":"track","session":3,"subscribed":false,"track":"video.main"})");
  EXPECT_EQ(sunk, expected) << "the status publishing saw the pass's events, in order";
  EXPECT_EQ(subscriber_texts, expected) << "and sent each to the status subscriber";
  // Taking the mark also removes it, which is why the same call after the second drain must give
  // false.
  EXPECT_TRUE(settings->budget->take_holds_back(3, "video.main")) << "the budget got the hold-back";
  const auto heard = rig.closes_heard();
  ASSERT_EQ(heard.size(), 1u) << "the viewer is told the table closed the track";
  EXPECT_EQ(heard[0].track, "video.main");
  EXPECT_EQ(heard[0].reason, "lost");

  // Each event reached each consumer once: a later drain brings nothing again.
  EXPECT_TRUE(tracks.poll_events().empty());
  EXPECT_EQ(sunk.size(), expected.size());
  EXPECT_FALSE(settings->budget->take_holds_back(3, "video.main"));
  EXPECT_TRUE(rig.closes_heard().empty());
}

// Draining the table and handing the batch to the consumer must act as one step. If they did not,
// one thread could take marks 1 to 16, another 17 to 32, and the second could deliver first. The
// events returned to the two pollers are only counted, since no order between those threads is
// checked.
TEST(TrackFanOut, BatchesOfTwoPollersReachTheConsumerInQueueOrder) {
  TrackFanOutRig rig;
  TableTracks tracks(rig.table->mutex, rig.table->tracks);
  // The consumer runs on whichever thread polls, so the list has its own lock and does not lean on
  // the ordering being tested.
  std::mutex seen_mutex;
  std::vector<std::uint64_t> seen;  // the consumer's sessions, in the order it got them
  tracks.add_consumer([&](std::span<const bp::TrackEvent> events) {
    std::lock_guard lock(seen_mutex);
    for (const auto& e : events) {
      const auto* t = std::get_if<bp::track_event::Track>(&e);
      if (t == nullptr) continue;
      if (const auto* h = std::get_if<fe::HoldsBack>(&t->event)) seen.push_back(h->session.value);
    }
  });

  constexpr std::uint64_t kEvents = 4000;
  std::atomic<bool> queued_all{false};
  std::atomic<std::uint64_t> returned{0};
  auto poller = [&] {
    for (;;) {
      // The flag must be read before the poll. When it is already true, every event was queued
      // before this drain, so nothing can be left behind. Read after the poll, it could turn true
      // for events queued in between, and the thread would stop without fetching them.
      const bool last = queued_all.load();
      for (const auto& e : tracks.poll_events()) {
        if (std::holds_alternative<bp::track_event::Track>(e)) returned.fetch_add(1);
      }
      if (last) return;
    }
  };
  std::thread a(poller);
  std::thread b(poller);
  for (std::uint64_t i = 1; i <= kEvents; ++i) {
    // Holds-back marks of made-up sessions, numbered in the order queued.
    rig.family->queue(fe::HoldsBack{bp::SessionId{1000 + i}, track_fan_out_name("video.main")});
    // Gives the pollers a chance to run in the middle of the queueing, so that the events arrive
    // in many batches and not in one large one.
    if (i % 16 == 0) std::this_thread::yield();
  }
  // Set only when the last event is in the queue; each poller then makes one more full drain and
  // ends.
  queued_all = true;
  a.join();
  b.join();

  // Nothing is subscribed in this test, so the marks queued above are the only track events to
  // count. A smaller number would mean a lost event and a larger one a repeated event.
  EXPECT_EQ(returned.load(), kEvents) << "every event reached one of the passes once";
  ASSERT_EQ(seen.size(), kEvents) << "and the consumer once";
  // Sessions were numbered from 1001 in the order queued, so the entry at index i must be 1001 +
  // i, up to 5000 at the last index.
  for (std::uint64_t i = 0; i < kEvents; ++i) ASSERT_EQ(seen[i], 1001 + i) << "out of order at " << i;
}

}  // namespace
}  // namespace brindlet_app_host::pump
