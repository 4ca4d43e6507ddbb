// An idle pump pass with 32 participants: nothing queued, no track event, no flag
// raised, 32 sessions in the track table (each with the still-picture and sound
// tracks, so the receiving check reads every one), 32 participants holding the
// source list open with 8 pictures they all have. The pass must still look at
// everything and compare with the model; it must write nothing. The baseline takes
// and releases the same locks in the same order with no work between them.
#include <benchmark/benchmark.h>

#include "brindlet_app_host/pump/pass.hpp"
#include "support/null_session.hpp"
#include "brindlet_app_host/pump/table_tracks.hpp"

#include <brindlet_pipeline/track_table.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace {

using namespace brindlet_app_host;
using namespace brindlet_pipeline;

constexpr std::uint64_t kParticipants = 32;

using Family = brindlet_pipeline::test_support::RecordsFamily;
using Link = brindlet_pipeline::test_support::NullLink;

// A model service that keeps only what the pump reads, and counts writes.
class Model final : public pump::ModelPort {
 public:
  std::mutex& mutex() override { return mutex_; }
  pump::PumpFacts& facts() override { return facts_; }
  void refresh_model() override { ++refreshes; }
  void flush() override {}
  void queue_command(pump::ProgramCommand command) override { queue_.push_back(std::move(command)); }
  std::uint64_t take_commands(std::vector<pump::ProgramCommand>& into) override {
    into.assign(queue_.begin(), queue_.end());
    queue_.clear();
    return mark_;
  }
  void carried_out(std::uint64_t) override {}
  std::vector<pump::CommandJob> take_jobs() override { return {}; }
  std::vector<std::uint64_t> sources_watchers() override { return watchers; }
  void send_fact(std::uint64_t, pump::PictureFact) override { ++sent; }
  std::optional<brindlet_model::TalkThroughSettings> talk_through() override { return std::nullopt; }
  bool set_voice_facts(const pump::VoiceFacts&) override { return false; }

  pump::PumpFacts facts_;
  std::vector<std::uint64_t> watchers;
  std::uint64_t refreshes = 0;
  std::uint64_t sent = 0;

 private:
  std::mutex mutex_;
  std::deque<pump::ProgramCommand> queue_;
  std::uint64_t mark_ = 0;
};

class Program final : public pump::ProgramPort {
 public:
  void execute(const pump::ProgramCommand&) override {}
  std::vector<std::string> set_scope(pump::Scope) override { return {}; }
  void cut(const std::vector<std::string>&, std::int64_t) override {}
  void start_job(pump::CommandJob) override {}
  void start_share_retry(std::chrono::milliseconds) override {}
  void close_subscription(std::uint64_t, const std::string&, std::string_view) override {}
  void restart_share_source(const platform::SourceInfo&) override {}
  void refresh_sound_target() override {}
  void note_front_app_later() override {}
};

class Reports final : public pump::ReportPort {
 public:
  void new_report(std::string_view, std::string_view, std::string_view) override {}
};

struct Host {
  std::mutex table_mutex;
  std::unique_ptr<Tracks> table;
  std::unique_ptr<pump::TableTracks> tracks;
  Model model;
  pump::ProgramState state;
  Program program;
  Reports reports;
  pump::PlanCell plan;
  pump::EncoderOutcomes outcomes;
  std::atomic<std::uint8_t> blocked{1};
  std::atomic<bool> stop{false}, marks{false}, front_app{false}, sound_apps{false};

  explicit Host(benchmark::State& bench) {
    auto gate = std::make_shared<TrackGate>();
    gate->set_hosting(true);
    table = std::make_unique<Tracks>(gate);
    for (const TrackInfo& info : {infos::video, infos::audio}) {
      if (!table->add_family(std::make_unique<Family>(info))) bench.SkipWithError("family refused");
    }
    auto link = std::make_shared<Link>();
    platform::SourceListing listing;
    for (std::uint64_t s = 0; s < kParticipants; ++s) {
      table->add_session(SessionId{s}, link);
      if (!table->apply(SessionId{s}, session_event::Admit{Role::owner, 0x5e, nullptr}) ||
          !table->subscribe(SessionId{s}, "video.picture") || !table->subscribe(SessionId{s}, "audio")) {
        bench.SkipWithError("session refused");
      }
      state.record.sessions.insert(s);
      model.watchers.push_back(s);
    }
    (void)table->drain_events();
    tracks = std::make_unique<pump::TableTracks>(table_mutex, *table);

    platform::SourceEntry entry;
    for (int i = 1; i <= 8; ++i) {
      entry.id = "display:" + std::to_string(i);
      listing.displays.push_back(entry);
    }
    model.facts_.sources = listing;
    std::vector<pump::PictureResult> results;
    for (const auto& d : listing.displays) {
      results.push_back({pump::PictureResult::Tag::picture, d.id, std::vector<std::uint8_t>(6'000, 7)});
    }
    const std::set<std::string, std::less<>> listed = {listing.displays[0].id, listing.displays[1].id,
                                                       listing.displays[2].id, listing.displays[3].id,
                                                       listing.displays[4].id, listing.displays[5].id,
                                                       listing.displays[6].id, listing.displays[7].id};
    model.facts_.pictures.keep(results, &listed);
    plan.plan = PicturePlan::fallback(1920, 1080);
    platform::SourceInfo shared;
    shared.entry.id = "display:1";
    state.record.shared = shared;
  }

  pump::PumpContext context() {
    pump::PumpContext c(model, *tracks, state, program, reports);
    c.plan = &plan;
    c.encoder_outcomes = &outcomes;
    c.capture_blocked = &blocked;
    c.stop_flag = &stop;
    c.marks_toggle = &marks;
    c.front_app_changed = &front_app;
    c.sound_apps_changed = &sound_apps;
    return c;
  }
};

void BM_IdlePumpPass32(benchmark::State& bench) {
  Host host(bench);
  pump::Pass pass(host.context());
  // Settle: the first passes write the facts once and send the pictures, at most
  // 12,288 bytes a pass.
  for (std::uint64_t before = ~0ull; before != host.model.sent;) {
    before = host.model.sent;
    pass.run_pass();
  }
  const auto refreshes = host.model.refreshes;
  const auto sent = host.model.sent;
  for (auto _ : bench) pass.run_pass();
  if (host.model.refreshes != refreshes) bench.SkipWithError("an idle pass refreshed the model");
  if (host.model.sent != sent) bench.SkipWithError("an idle pass sent pictures");
  bench.counters["participants"] = kParticipants;
}
BENCHMARK(BM_IdlePumpPass32)->Unit(benchmark::kMicrosecond);

// The locks the idle pass takes, in its order, with nothing done under them.
void BM_BareLockSequence(benchmark::State& bench) {
  std::mutex model, state, table, outcomes;
  std::shared_mutex plan;
  for (auto _ : bench) {
    { std::lock_guard l(model); }     // commands
    { std::lock_guard l(model); }     // jobs
    { std::lock_guard l(table); }     // core
    { std::lock_guard l(state); }     // os.shape
    { std::lock_guard l(model); }     // os.pictures
    { std::lock_guard l(state); }     // facts.receiving
    { std::lock_guard l(table); }
    { std::shared_lock l(plan); }     // facts.encoder
    { std::lock_guard l(outcomes); }
    { std::lock_guard l(state); }     // facts.health
    { std::lock_guard l(state); }
    { std::lock_guard l(model); }     // facts.model
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BareLockSequence)->Unit(benchmark::kMicrosecond);

}  // namespace
