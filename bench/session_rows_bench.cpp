// The `session` value of a refresh with 50 connected people: the live entries built
// from the host state (`session_entries`) and rendered into rows, against the
// baseline of building the same rows from values prepared beforehand (copying each
// row's value into a fresh table), which any rendering that hands the model a new
// value must at least do. Goal: within 2x the baseline.
//
// The bench builds the rows from their source beside the model alone, so that an
// optimised build needs no more than the model.
#include "brindlet_app_host/program/session_rows.hpp"

#include <brindlet_model/host/state.hpp>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

namespace bm = brindlet_model;

constexpr std::int64_t now = 1'700'000'000'000;

bm::HostState fifty_people() {
  bm::HostState state;
  state.name = "Studio";
  state.owner_account = "Ada";
  state.marks = bm::MarksSettings{};
  state.settings.emplace();
  state.settings->clipboard = true;
  state.settings->send_sound = true;
  state.settings->talk_through = bm::TalkThroughSettings{};
  state.settings->talk_through->on = true;
  state.rewind = bm::RewindRecord{};
  state.rewind->on = true;
  state.rewind->clips = true;
  state.rewind->length_s = 30;
  state.clips = bm::ClipsRecord{};
  state.share.source = bm::SourceEntry{bm::SourceKind::Screen, "display:1", "Main", std::nullopt,
                                       bm::Size{2560, 1440}, true, false};
  for (int i = 0; i < 50; ++i) {
    bm::PersonRow row;
    row.id = "person-" + std::to_string(i);
    row.name = "Person " + std::to_string(i);
    row.level = static_cast<bm::Level>(i % 3);
    row.came_by = static_cast<bm::CameBy>(i % 4);
    row.clipboard = i % 2 == 0;
    row.microphone = i % 3 == 0;
    if (i % 5 == 0) row.ask = bm::AskFor::MouseAndKeys;
    state.people.push_back(row);
    state.readings[row.id] = bm::PersonReading{bm::Route::Direct, 40 + i * 3, false};
    if (i % 4 == 0) state.settings->talk_through->playing.push_back(row.id);
  }
  return state;
}

void BM_SessionValue(benchmark::State& bench) {
  const bm::HostState state = fifty_people();
  for (auto _ : bench) {
    bm::Value value = brindlet_app_host::render_session(state, now);
    benchmark::DoNotOptimize(value);
  }
  const bm::Value rendered = brindlet_app_host::render_session(state, now);
  const bm::Rows* rows = rendered.get("sessions").if_rows();
  if (rows == nullptr || rows->size() != 50) bench.SkipWithError("not 50 rows");
}
BENCHMARK(BM_SessionValue);

void BM_RowsFromPreparedValues(benchmark::State& bench) {
  const bm::HostState state = fifty_people();
  std::vector<std::pair<std::string, bm::Value>> prepared;
  for (const auto& entry : brindlet_app_host::session_entries(state, now)) {
    prepared.emplace_back(entry.id, entry.to_value());
  }
  for (auto _ : bench) {
    bm::Rows rows;
    rows.reserve(prepared.size());
    for (const auto& [id, row] : prepared) rows.push(id, row);
    bm::Map root;
    root.emplace_hint(root.end(), "sessions", bm::Value(std::move(rows)));
    bm::Value value(std::move(root));
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_RowsFromPreparedValues);

}  // namespace
