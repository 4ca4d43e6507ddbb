// One media driver tick while 32 sessions share the track table and the bitrate
// budget, against its bare bookkeeping: the same per-session counters (bytes and
// frames since the last tick, the wire rate, the shed and clean counters, the cap)
// updated in a plain loop. Time per tick of one session, and per round of all 32.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "brindlet_media_host/driver.hpp"

namespace {

namespace bp = brindlet_pipeline;
namespace mh = brindlet_media_host;
namespace nc = brindlet_netctl;

// Session ids run from 1 to this number in `Video::stats` and in `World`, and the baseline sizes
// its array by it. The benchmark names and labels spell out 32 on their own, so a change here has
// to be carried into them.
constexpr int sessions = 32;

// The picture family: opens every track, takes controls, reports one queue per session.
class Video final : public bp::TrackFamily {
 public:
  bp::TrackInfo info() const override { return bp::infos::video; }
  std::expected<bp::TrackMedia, bp::Refusal> open(const bp::SessionRights&, const bp::TrackName&, bp::Outlet) override {
    return bp::TrackMedia{bp::RecordsMedia{0}};
  }
  void close(bp::SessionId, const bp::TrackName&) override {}
  void control(bp::SessionId, const bp::TrackName&, const bp::MediaControl&) override {}
  bool has_subscriber(bp::SessionId, const bp::TrackName&) const override { return true; }
  // Gives one queue to each id from 1 to 32, the same ids `World` adds to the table, so no session
  // lacks its entry. The count stays at 1000 from call to call.
  void stats(std::vector<bp::PipelineStats>& out) override {
    bp::PipelineStats p(*bp::TrackName::parse("video.main"));
    for (std::uint64_t s = 1; s <= sessions; ++s) {
      bp::QueueStats q;
      q.session = s;
      q.count = 1000;
      p.queues.push_back(q);
    }
    out.push_back(std::move(p));
  }
};

class VideoSink final : public bp::VideoSender {
 public:
  // Reports success and keeps nothing, so no cost of sending enters the figures.
  std::expected<void, bp::OutletError> send(const bp::RingItem&, std::uint32_t) override { return {}; }
};

class Link final : public bp::SessionLink {
 public:
  std::expected<bp::Outlet, bp::OutletError> video_outlet(const bp::TrackName&) override {
    return bp::Outlet(std::make_unique<VideoSink>());
  }
  std::expected<bp::Outlet, bp::OutletError> audio_outlet(const bp::TrackName&) override { return bp::Outlet(); }
  std::expected<bp::Outlet, bp::OutletError> records_outlet(const bp::TrackName&) override { return bp::Outlet(); }
  void opened(const bp::TrackName&, const bp::TrackMedia&) override {}
  void rights(bp::Role, bp::Permissions) override {}
  void ended(bp::EndReason) override {}
};

// A session that keeps sending: 250 kB and 30 frames a second.
class Peer final : public mh::SessionPeer {
 public:
  std::expected<void, mh::SendFailure> send(const mh::ControlMessage&) override { return {}; }
  void close(std::uint8_t) override {}
  void resend_video_config(const std::string&) override {}
  mh::VideoTrackState video_track() const override { return {6000, 20, true, false, false}; }
  // Each call stands for one second of traffic: it moves the totals on by 250,000 bytes and 30
  // frames before it returns them. The step does not look at the clock, so the rate comes out at
  // 2000 kbit/s only if a session is read once for each second the bench's clock moves. The totals
  // are `mutable` because this method is const.
  mh::SessionSnapshot snapshot() const override {
    mh::SessionSnapshot s;
    s.bytes_sent = bytes += 250'000;
    s.frames_sent = frames += 30;
    s.rtt_seconds = 0.02;
    s.rate = mh::RateState{};
    return s;
  }
  mutable std::uint64_t bytes = 0, frames = 0;
};

// Holds everything the drivers share: one table, one settings object with its budget, and one
// hand-moved clock.
struct World {
  World() {
    auto gate = std::make_shared<bp::TrackGate>();
    gate->set_hosting(true);
    table = std::make_shared<mh::TrackTable>(gate);
    table->with([](bp::Tracks& t) { (void)t.add_family(std::make_unique<Video>()); });
    nc::BudgetRecord record;
    record.measured_kbps = 100'000;
    nc::BudgetConfig config;
    config.learning = true;
    settings->budget = std::make_shared<nc::SharedBudget>(record, nc::BudgetStore{}, config);
    settings->initial_track = "video.main";
    settings->initial_settings.height = 1080;
    settings->initial_settings.width = 1920;
    settings->initial_settings.fps = 60;
    settings->initial_settings.bitrate_kbps = 8000;
    mh::DriverClock clock;
    // Captures a copy of the shared pointer, not the instant, so writing `*world.now` moves time
    // for every driver at once. The other three clocks return constants and do not follow it.
    clock.now = [n = now] { return *n; };
    clock.wall_seconds = [] { return nc::WallSeconds{1'800'000'000}; };
    clock.wall_us = [] { return std::uint64_t{1'800'000'000'000'000}; };
    clock.media_us = [] { return std::uint64_t{1}; };
    for (std::uint64_t s = 1; s <= sessions; ++s) {
      // The session is in the table and admitted before its driver is made and started.
      table->with([&](bp::Tracks& t) {
        t.add_session(bp::SessionId{s}, std::make_shared<Link>());
        (void)t.apply(bp::SessionId{s}, bp::session_event::Admit{bp::Role::owner, 0x1e, nullptr});
      });
      mh::Handover h;
      h.session = bp::SessionId{s};
      // A `Peer` for each session, so that one driver's snapshots do not advance another's totals.
      h.sender = std::make_shared<mh::ControlSender>(std::make_shared<Peer>());
      h.state = std::make_shared<mh::SessionState>();
      h.table = table;
      h.offered = {{"video.main", ""}};
      h.settings = settings;
      h.sink = [](const mh::StatusObject&) {};
      // Odd ids get a public address and even ids a private one, 16 sessions of each.
      h.peer_ip = s % 2 ? "8.8.8.8" : "192.168.1.10";
      drivers.push_back(std::make_unique<mh::MediaDriver>(std::move(h), clock));
      drivers.back()->start();
      drivers.back()->handle(mh::request::Subscribe{"video.main", std::nullopt, {}});
    }
  }
  std::shared_ptr<nc::Instant> now = std::make_shared<nc::Instant>();
  std::shared_ptr<mh::TrackTable> table;
  std::shared_ptr<mh::MediaSettings> settings = std::make_shared<mh::MediaSettings>();
  std::vector<std::unique_ptr<mh::MediaDriver>> drivers;
};

void BM_DriverTick(benchmark::State& state) {
  World world;
  std::size_t next = 0;
  for (auto _ : state) {
    // Time moves once per round, not per iteration: iterations 0 to 31 run at second 1, 32 to 63
    // at second 2. Each driver therefore sees one second between its ticks; moving the clock every
    // time would make that 32.
    if (next == 0) *world.now += std::chrono::seconds(1);
    benchmark::DoNotOptimize(world.drivers[next]->tick());
    next = (next + 1) % sessions;
  }
  state.SetLabel("one session's tick, 32 sessions sharing table and budget");
}
BENCHMARK(BM_DriverTick);

// One iteration is 32 ticks at the same instant, so divide by 32 to compare it with
// `BM_DriverTick`.
void BM_DriverRound32(benchmark::State& state) {
  World world;
  for (auto _ : state) {
    *world.now += std::chrono::seconds(1);
    for (auto& d : world.drivers) benchmark::DoNotOptimize(d->tick());
  }
  state.SetLabel("all 32 sessions' ticks");
}
BENCHMARK(BM_DriverRound32);

// The baseline: the same counters for 32 sessions in a loop.
struct Counters {
  std::uint64_t last_bytes = 0, last_frames = 0, shed_last = 0, behind_last = 0, clean_total = 0;
  std::uint32_t shed_run = 0, slow_run = 0, cap = 0;
  std::int32_t wire = 0;
};

// All 32 entries follow the same running totals. An iteration covers the whole round, so its time
// compares directly with `BM_DriverRound32`.
void BM_BareBookkeeping32(benchmark::State& state) {
  std::array<Counters, sessions> all{};
  std::uint64_t bytes = 0, frames = 0, dropped = 0;
  for (auto _ : state) {
    bytes += 250'000;
    frames += 30;
    for (Counters& c : all) {
      // The totals are unsigned: a total below the last one counts as 0 instead of wrapping to a
      // huge number.
      const std::uint64_t sent = bytes >= c.last_bytes ? bytes - c.last_bytes : 0;
      // Bytes to kbit/s over one second: 250,000 * 8 / 1000 / 1.0 = 2000. The cap below is then
      // min(6000, 2000) = 2000.
      c.wire = static_cast<std::int32_t>(std::round(static_cast<double>(sent) * 8.0 / 1000.0 / 1.0));
      c.cap = std::min<std::uint32_t>(6000, static_cast<std::uint32_t>(c.wire));
      // `dropped` stays 0 here, so each pass takes the `else` branch and clears both runs.
      if (dropped > c.shed_last) {
        ++c.shed_run;
      } else {
        c.shed_run = c.slow_run = 0;
      }
      c.shed_last = dropped;
      c.behind_last = 0;
      c.clean_total = dropped;
      c.last_bytes = bytes;
      c.last_frames = frames;
    }
    benchmark::DoNotOptimize(all);
  }
  state.SetLabel("baseline: the counters of all 32 sessions");
}
BENCHMARK(BM_BareBookkeeping32);

}  // namespace
