// The `host` value of a busy computer: 50 people connected, 50 recently removed and
// 100 clips, rendered from the host state (`render_host`), against the baseline of
// building the same tree from values prepared beforehand (each row's value and every
// other subtree copied into fresh tables), which any rendering that hands the model a
// new value must at least do. Goal: within 2x the baseline.
//
// The bench builds the rendering from its sources beside the model alone, so that an
// optimised build needs no more than the model.
#include "brindlet_app_host/program/render_host.hpp"

#include <brindlet_model/host/state.hpp>

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

namespace {

namespace bm = brindlet_model;

bm::HostState busy_host() {
  bm::HostState state;
  state.name = "Studio";
  state.computer.version = "0.3.8";
  state.settings.emplace();
  state.marks = bm::MarksSettings{};
  state.defaults = bm::Defaults{};
  state.permissions = std::vector<bm::PermissionItem>{
      {bm::Permission::ScreenRecording, bm::PermissionState::Allowed, true},
      {bm::Permission::Accessibility, bm::PermissionState::Allowed, true}};
  state.rewind = bm::RewindRecord{};
  state.rewind->offered = {bm::RewindSize{1920, 1080, 90, true, 60}, bm::RewindSize{1280, 720, 40, true, 30}};
  state.clips = bm::ClipsRecord{};
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    bm::PersonRow row;
    row.id = "person-" + n;
    row.name = "Person " + n;
    row.level = static_cast<bm::Level>(i % 3);
    row.came_by = static_cast<bm::CameBy>(i % 4);
    if (i % 2 == 0) row.face = "face-" + n;
    if (i % 5 == 0) row.ask = bm::AskFor::MouseAndKeys;
    state.people.push_back(row);
    state.readings[row.id] = bm::PersonReading{bm::Route::Direct, 40 + i * 3, i % 7 == 0};
    bm::RecentlyRemoved removed;
    removed.id = "gone-" + n;
    removed.name = "Gone " + n;
    removed.removed_at = 1000 + i;
    removed.rejoin_at = removed.removed_at + 120000;
    removed.expires_at = removed.removed_at + 600000;
    state.recently_removed.push_back(removed);
  }
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    bm::ClipEntry clip;
    clip.id = "clip-" + n;
    clip.made_at = 1'700'000'000'000 + i;
    clip.title = "Window " + n;
    clip.length_ms = 30000;
    clip.cuts = {0, 2000, 4000, 6000};
    clip.bytes = 4'000'000 + i;
    if (i % 3 == 0) clip.link = bm::ClipLinkState{bm::ClipLinkStage::Ready, bm::Audience::Link, i, 5000};
    state.clips->mine.push_back(clip);
  }
  return state;
}

void BM_RenderHost(benchmark::State& bench) {
  const bm::HostState state = busy_host();
  for (auto _ : bench) {
    bm::Value value = brindlet_app_host::render_host(state);
    benchmark::DoNotOptimize(value);
  }
  const bm::Value rendered = brindlet_app_host::render_host(state);
  if (rendered.get("people").as_rows().size() != 50 || rendered.get("clips").get("mine").as_rows().size() != 100) {
    bench.SkipWithError("not the busy tree");
  }
}
BENCHMARK(BM_RenderHost);

bm::Value copy_rows(const std::vector<std::pair<std::string, bm::Value>>& prepared) {
  bm::Rows rows;
  rows.reserve(prepared.size());
  for (const auto& [id, row] : prepared) rows.push(id, row);
  return bm::Value(std::move(rows));
}

void BM_TreeFromPreparedValues(benchmark::State& bench) {
  const bm::HostState state = busy_host();
  const bm::Value rendered = brindlet_app_host::render_host(state);
  // Every subtree but the three tables, and each table's rows, prepared.
  std::vector<std::pair<std::string, bm::Value>> others;
  for (const auto& [key, value] : rendered.as_map()) {
    if (key != "people" && key != "recently_removed" && key != "clips") others.emplace_back(key, value);
  }
  std::vector<std::pair<std::string, bm::Value>> clip_keys;
  for (const auto& [key, value] : rendered.get("clips").as_map()) {
    if (key != "mine") clip_keys.emplace_back(key, value);
  }
  const auto prepare = [](const bm::Value& rows) {
    std::vector<std::pair<std::string, bm::Value>> out;
    for (const auto& row : rows.as_rows()) out.emplace_back(row.id, row.value);
    return out;
  };
  const auto people = prepare(rendered.get("people"));
  const auto removed = prepare(rendered.get("recently_removed"));
  const auto clips = prepare(rendered.get("clips").get("mine"));
  for (auto _ : bench) {
    bm::Map root;
    for (const auto& [key, value] : others) root.emplace(key, value);
    bm::Map clip_map;
    for (const auto& [key, value] : clip_keys) clip_map.emplace(key, value);
    clip_map.emplace("mine", copy_rows(clips));
    root.emplace("clips", bm::Value(std::move(clip_map)));
    root.emplace("people", copy_rows(people));
    root.emplace("recently_removed", copy_rows(removed));
    bm::Value value(std::move(root));
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_TreeFromPreparedValues);

}  // namespace
