/*
 * Checks how revision lists are sent to participants and how recently removed entries expire. An
 * Outlet is a records queue whose sender keeps copies of what it was given, and its facts are
 * decoded again for the checks. A FakeModel holds participants that point at such queues, and
 * counts refreshes and flushes. Most tests call tick by hand with fixed clocks; the last one
 * spawns run on an io_context and takes each flush as the mark of one tick.
 */
#include "brindlet_app_host/tasks/model_revs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <string_view>

namespace {

using namespace brindlet_app_host::tasks;
using brindlet_model::ModelRecord;
using brindlet_pipeline::OutletError;
using brindlet_pipeline::OutletQueue;
using brindlet_pipeline::TrackRecord;

struct Sent {
  std::vector<std::uint8_t> body;
  std::uint64_t time_us = 0;
  std::uint8_t kind = 0;
};

/// A records sender that keeps what it took, or answers "queue full".
struct ModelRevsKeepingSender : brindlet_pipeline::RecordsSender {
  // Both pointers lead into the Outlet that owns this sender, so a test can flip full or read kept
  // while the queue holds the sender.
  std::vector<Sent>* kept;
  bool* full;
  ModelRevsKeepingSender(std::vector<Sent>* kept, bool* full) : kept(kept), full(full) {}
  std::expected<void, OutletError> send(const TrackRecord& record) override {
    if (*full) return std::unexpected(OutletError::queue_full());
    // The body is copied because the record is only lent for the call.
    kept->push_back({{record.body.begin(), record.body.end()}, record.time_us, record.kind});
    return {};
  }
};

// An Outlet has to stay where it was built: its sender points at kept and full, and participants
// point at its queue. The queue is declared last and so destroyed first, while both are still
// alive.
struct Outlet {
  std::vector<Sent> kept;
  bool full = false;
  OutletQueue queue;
  Outlet() {
    queue.track = brindlet_pipeline::TrackName::parse("facts").value();
    queue.sender = std::make_unique<ModelRevsKeepingSender>(&kept, &full);
  }
  /// The facts this outlet took, decoded.
  std::vector<ModelRecord::Fact> facts() const {
    std::vector<ModelRecord::Fact> out;
    for (const auto& sent : kept) {
      auto record = ModelRecord::decode(sent.kind, sent.body);
      EXPECT_TRUE(record.has_value());
      // Records of another type are passed over without failing, while a body that does not decode
      // fails the test.
      if (record) if (const auto* fact = record->get_if<ModelRecord::Fact>()) out.push_back(*fact);
    }
    return out;
  }
};

struct FakeModel : RevisionsModel {
  std::mutex m;
  std::vector<RevisionsParticipant> participants;
  std::vector<brindlet_model::RecentlyRemoved> removed;
  int refreshes = 0;
  int flushes = 0;
  // Runs inside each flush; the last test uses it to note the time of every tick.
  std::function<void()> on_flush;
  std::mutex& mutex() override { return m; }
  void for_each_participant(const std::function<void(RevisionsParticipant&)>& visit) override {
    EXPECT_FALSE(m.try_lock()) << "the mutex must be held";
    for (auto& p : participants) visit(p);
  }
  std::vector<brindlet_model::RecentlyRemoved>& recently_removed() override { return removed; }
  void refresh_model() override { ++refreshes; }
  void flush() override {
    EXPECT_FALSE(m.try_lock()) << "the mutex must be held";
    ++flushes;
    if (on_flush) on_flush();
  }
};

std::uint64_t counting_clock() {
  // Static, so the count goes on from one test to the next, starting at 1010. The tests therefore
  // compare no media times.
  static std::uint64_t t = 1000;
  return t += 10;
}

TEST(ModelRevisions, FactListsEachDomainWithItsRevisionInByteOrder) {
  Outlet outlet;
  // The domains are given out of order on purpose of the check below, which looks for them sorted
  // in the encoded bytes.
  RevisionsParticipant p{.countdown = 15, .sent = {{"social", 3}, {"host", 7}, {"Zed", 1}}, .facts = &outlet.queue};
  ASSERT_TRUE(send_revisions(p, counting_clock));
  ASSERT_EQ(outlet.kept.size(), 1u);
  const auto facts = outlet.facts();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].kind, "model.revs");
  const auto* data = facts[0].data.if_map();
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(data->size(), 3u);
  EXPECT_EQ(data->at("host").as_int(), 7);
  EXPECT_EQ(data->at("social").as_int(), 3);
  // The keys go out in byte order: "Zed" (upper case sorts first), "host", "social".
  const std::string_view body(reinterpret_cast<const char*>(outlet.kept[0].body.data()), outlet.kept[0].body.size());
  const auto zed = body.find("Zed"), host = body.find("host"), social = body.find("social");
  // Only "social" needs this check. A missing key gives npos, the largest value, so a missing
  // "Zed" or "host" already fails one of the two comparisons below, while a missing "social" would
  // pass them.
  ASSERT_NE(social, std::string_view::npos);
  EXPECT_LT(zed, host);
  EXPECT_LT(host, social);
  EXPECT_EQ(p.countdown, 14);
}

TEST(ModelRevisions, FifteenFactsAfterAChangeThenNoneUntilTheNextChange) {
  auto model = std::make_shared<FakeModel>();
  Outlet outlet;
  model->participants.push_back({.countdown = 15, .sent = {{"host", 1}}, .facts = &outlet.queue});
  ModelRevisionsTask task(model, {.media_clock = counting_clock, .wall_clock = [] { return std::int64_t{5}; }});
  // Twenty ticks are five more than the count: each of the first fifteen sends a fact and takes
  // one off, the rest send nothing, and the count stops at 0 instead of going below.
  for (int i = 0; i < 20; ++i) task.tick();
  EXPECT_EQ(outlet.kept.size(), 15u);
  EXPECT_EQ(model->participants[0].countdown, 0);
  // A further change restarts the count.
  model->participants[0].countdown = 15;
  // Count and revision are set by hand here, as a change to the model would leave them. The second
  // run adds fifteen facts, 30 in all, and the last one carries the new revision 2.
  model->participants[0].sent["host"] = 2;
  for (int i = 0; i < 20; ++i) task.tick();
  const auto facts = outlet.facts();
  ASSERT_EQ(facts.size(), 30u);
  EXPECT_EQ(facts.back().data.if_map()->at("host").as_int(), 2);
}

TEST(ModelRevisions, WithoutAnOutletTheCountWaitsAndWhatTheOutletCannotTakeIsDropped) {
  auto model = std::make_shared<FakeModel>();
  Outlet outlet;
  // The second participant has an outlet that refuses everything. Its count still falls from 15 to
  // 14, so a refused fact uses up one of the fifteen, whereas the first participant, with no
  // outlet, keeps all of its own.
  outlet.full = true;
  model->participants.push_back({.countdown = 15, .sent = {{"host", 1}}, .facts = nullptr});
  model->participants.push_back({.countdown = 15, .sent = {{"host", 1}}, .facts = &outlet.queue});
  ModelRevisionsTask task(model, {.media_clock = counting_clock, .wall_clock = [] { return std::int64_t{5}; }});
  task.tick();
  EXPECT_EQ(model->participants[0].countdown, 15);  // no outlet: unchanged
  EXPECT_EQ(model->participants[1].countdown, 14);
  EXPECT_TRUE(outlet.queue.queue.empty()) << "a record the peer could not take is not kept";
  outlet.full = false;
  // Had the refused fact been kept in the queue, two records would arrive now instead of one.
  task.tick();
  EXPECT_EQ(outlet.kept.size(), 1u) << "only the fresh list goes out";
}

TEST(ModelRevisions, RecentlyRemovedExpireAtTheirMillisecondAndRebuildOnlyWhenOneWent) {
  auto model = std::make_shared<FakeModel>();
  std::int64_t now = 10'000;
  // The wall clock captures now by reference, so assigning to it later moves the task's time.
  ModelRevisionsTask task(model, {.media_clock = counting_clock, .wall_clock = [&] { return now; }});
  for (const auto& [id, expiry] : std::vector<std::pair<std::string, std::int64_t>>{
           {"a", 10'001}, {"b", 10'000}, {"c", 20'000}, {"d", 9'999}, {"e", 10'002}}) {
    brindlet_model::RecentlyRemoved entry;
    entry.id = id;
    entry.expires_at = expiry;
    model->removed.push_back(entry);
  }
  // At 10'000 the entries with expiry 9'999 and 10'000 go, and 10'001 stays: an entry is gone from
  // its own millisecond on. Those left keep their order.
  task.tick();
  std::vector<std::string> left;
  for (const auto& e : model->removed) left.push_back(e.id);
  EXPECT_EQ(left, (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_EQ(model->refreshes, 1);
  EXPECT_EQ(model->flushes, 1);
  task.tick();  // nothing due: no rebuild, still a flush
  EXPECT_EQ(model->refreshes, 1);
  EXPECT_EQ(model->flushes, 2);
  now = 10'001;
  task.tick();
  // One millisecond later "a" has gone as well, leaving "c" and "e". That is the second tick that
  // removed something, hence the second refresh.
  EXPECT_EQ(model->removed.size(), 2u);
  EXPECT_EQ(model->refreshes, 2);
}

TEST(ModelRevisions, TheRunTicksAtOnceThenEveryIntervalAndStopsAfterFifteenFacts) {
  boost::asio::io_context io;
  auto model = std::make_shared<FakeModel>();
  Outlet outlet;
  model->participants.push_back({.countdown = 15, .sent = {{"host", 1}}, .facts = &outlet.queue});
  std::vector<std::chrono::steady_clock::time_point> ticks;
  model->on_flush = [&] {
    ticks.push_back(std::chrono::steady_clock::now());
    // Stopping at the twentieth tick ends run_for early; the 60 seconds there only bound a run
    // that hangs.
    if (ticks.size() == 20) io.stop();
  };
  // With the first tick at once, the twentieth comes no sooner than 19 * 20 ms = 380 ms after the
  // start. Only this lower bound is exact, so a slow machine does not fail the test.
  constexpr auto interval = std::chrono::milliseconds(20);
  auto task = std::make_shared<ModelRevisionsTask>(
      model, ModelRevisionsTask::Config{.interval = interval, .media_clock = counting_clock,
                                        .wall_clock = [] { return std::int64_t{5}; }});
  const auto start = std::chrono::steady_clock::now();
  boost::asio::co_spawn(io, task->run(), boost::asio::detached);
  io.run_for(std::chrono::seconds(60));
  ASSERT_EQ(ticks.size(), 20u);
  EXPECT_LT(ticks.front() - start, std::chrono::seconds(5)) << "the first tick is at once";
  // Ticks follow the interval's schedule: the 20th is at least 19 intervals after the start.
  EXPECT_GE(ticks.back() - start, 19 * interval);
  // Twenty ticks but fifteen facts: run goes on ticking and flushing after the count has reached
  // 0.
  EXPECT_EQ(outlet.kept.size(), 15u);
}

}  // namespace
