// The track table's bookkeeping for 64 sessions of 10 tracks each: every session
// subscribes its ten tracks, the table polls its families once, every session
// unsubscribes them again and the queued events are drained (into one reused list,
// as the event publisher does). The baseline does the
// same inserts, lookups and erases on a bare std::map of sessions to track names. The
// families and session links are stand-ins that do nothing, so the ratio says what
// the table itself (name parsing, the gate, the phases, the events) adds.
#include <benchmark/benchmark.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "brindlet_pipeline/track_table.hpp"
#include "support/null_session.hpp"

namespace {

using namespace brindlet_pipeline;

constexpr int sessions = 64;
constexpr std::array<std::string_view, 10> names = {"audio",  "clipboard", "cursor",      "facts", "input",
                                                    "marks",  "pointers",  "model.state", "shapes", "video.main"};

using Family = brindlet_pipeline::test_support::RecordsFamily;
using Link = brindlet_pipeline::test_support::NullLink;

void BM_TracksSubscribePollUnsubscribe(benchmark::State& state) {
  auto gate = std::make_shared<TrackGate>();
  gate->set_hosting(true);
  Tracks tracks(gate);
  for (const TrackInfo& info : {infos::audio, infos::clipboard, infos::cursor, infos::facts, infos::input, infos::marks,
                                infos::pointers, infos::model, infos::shapes, infos::video}) {
    if (!tracks.add_family(std::make_unique<Family>(info))) state.SkipWithError("family refused");
  }
  auto link = std::make_shared<Link>();
  for (int s = 0; s < sessions; ++s) {
    tracks.add_session(SessionId{static_cast<std::uint64_t>(s)}, link);
    if (!tracks.apply(SessionId{static_cast<std::uint64_t>(s)}, session_event::Admit{Role::owner, 0x5e, nullptr})) {
      state.SkipWithError("admit failed");
    }
  }
  std::vector<TrackName> parsed;
  for (std::string_view name : names) parsed.push_back(*TrackName::parse(name));
  std::vector<TrackEvent> events;
  tracks.drain_events(events);
  for (auto _ : state) {
    for (int s = 0; s < sessions; ++s) {
      for (std::string_view name : names) {
        if (!tracks.subscribe(SessionId{static_cast<std::uint64_t>(s)}, name)) state.SkipWithError("refused");
      }
    }
    tracks.poll();
    for (int s = 0; s < sessions; ++s) {
      for (const TrackName& track : parsed) {
        if (!tracks.unsubscribe(SessionId{static_cast<std::uint64_t>(s)}, track, "unsubscribed", true)) {
          state.SkipWithError("unsubscribe failed");
        }
      }
    }
    tracks.drain_events(events);
    benchmark::DoNotOptimize(events.data());
  }
  state.SetItemsProcessed(state.iterations() * sessions * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_TracksSubscribePollUnsubscribe);

// Baseline: the same subscriptions kept in a bare map of sessions to names, each
// operation finding its session as the table's operations do.
void BM_BareMapSubscribePollUnsubscribe(benchmark::State& state) {
  std::map<std::uint64_t, std::map<std::string, bool, std::less<>>> table;
  for (int s = 0; s < sessions; ++s) table[static_cast<std::uint64_t>(s)];
  for (auto _ : state) {
    for (int s = 0; s < sessions; ++s) {
      for (std::string_view name : names) {
        auto& subs = table.find(static_cast<std::uint64_t>(s))->second;
        if (subs.contains(name)) state.SkipWithError("twice");
        subs.emplace(std::string(name), true);
      }
    }
    std::size_t count = 0;
    for (auto& [id, subs] : table) count += subs.size();
    benchmark::DoNotOptimize(count);
    for (int s = 0; s < sessions; ++s) {
      for (std::string_view name : names) {
        auto& subs = table.find(static_cast<std::uint64_t>(s))->second;
        auto it = subs.find(name);
        if (it == subs.end()) state.SkipWithError("missing");
        subs.erase(it);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * sessions * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_BareMapSubscribePollUnsubscribe);

}  // namespace
