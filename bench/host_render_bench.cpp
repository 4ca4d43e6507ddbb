// A refresh of the host's model that changes nothing, on a large host: 200 sources
// listed (100 screens, 100 windows of apps with icons), 100 apps that play sound and
// long settings lists. The host program's refresh compares what the `host` tree is
// rendered from with what it rendered last, and renders, strips the absent paths and
// compares the tree with the model's only when that differs; the baseline is the
// equality check of two equal trees of the same size, which any change detection over
// whole trees must do at least. Goal: the refresh within 3x the baseline. A third
// measure renders the whole tree every time, as a refresh after a change does.
//
// The bench builds the host's program and rendering from their sources beside the
// model alone, so that an optimised build needs no more than the model.
#include "brindlet_app_host/program/model_program.hpp"
#include "brindlet_app_host/program/render_host.hpp"

#include <brindlet_model/host/inbox.hpp>
#include <brindlet_model/host/program.hpp>
#include <brindlet_model/schema.hpp>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

namespace bm = brindlet_model;

using brindlet_app_host::HostModelProgram;

bm::HostState large_host() {
  bm::HostState state;
  state.model = bm::Model(std::make_unique<bm::MemoryInboxStore>(), 1);
  for (bm::DomainSpec& spec : bm::schema::domain_specs(bm::schema::catalogue(), {})) {
    state.model.register_domain(std::move(spec));
  }
  state.name = "Studio";
  state.computer.version = "0.3.8";
  state.computer.instance = "7f3a9c";
  state.settings.emplace();
  bm::SourceList list;
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    list.screens.push_back(bm::SourceEntry{bm::SourceKind::Screen, "display:" + n, "Screen " + n, std::nullopt,
                                           bm::Size{2560, 1440}, i == 0, false});
    list.windows.push_back(bm::SourceEntry{bm::SourceKind::Window, "window:" + n, "Document number " + n,
                                           bm::SourceApp{"App " + n, "app:00ff00ff00ff" + n}, bm::Size{1280, 800},
                                           false, i % 7 == 0});
    state.share.sound_apps.push_back(bm::SoundApp{"app" + n, "App " + n, i % 2 == 0});
    state.settings->apps_guests_never_hear.push_back(bm::NamedApp{"never" + n, "Never heard " + n});
  }
  state.share.sources = std::move(list);
  bm::SoundDevice device;
  bm::TalkThroughSettings talk;
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    device.devices.push_back(bm::SoundOutput{"out:" + n, "Output " + n, i == 0});
    talk.devices.push_back(bm::VoiceDevice{"mic:" + n, "Voice device " + n, "Heard as " + n});
  }
  state.settings->sound_device = std::move(device);
  state.settings->talk_through = std::move(talk);
  for (int i = 0; i < 5; ++i) state.settings->limits.sizes.push_back(bm::Size{3840 - i * 400, 2160 - i * 225});
  HostModelProgram(state).refresh_model();
  return state;
}

void BM_NoChangeRefresh(benchmark::State& bench) {
  bm::HostState state = large_host();
  HostModelProgram program(state);
  const std::uint64_t rev = state.model.domain("host")->rev;
  for (auto _ : bench) program.refresh_model();
  if (state.model.domain("host")->rev != rev) bench.SkipWithError("a refresh with no change raised the revision");
}
BENCHMARK(BM_NoChangeRefresh);

// The same refresh with the rendering forced each time: what a refresh after a change
// costs before the model diffs the trees.
void BM_RenderAndCompare(benchmark::State& bench) {
  bm::HostState state = large_host();
  for (auto _ : bench) state.model.set_value("host", brindlet_app_host::render_host(state));
}
BENCHMARK(BM_RenderAndCompare);

void BM_EqualityOfTwoEqualTrees(benchmark::State& bench) {
  const bm::HostState state = large_host();
  const bm::Value a = brindlet_app_host::render_host(state);
  const bm::Value b = brindlet_app_host::render_host(state);
  for (auto _ : bench) {
    bool same = a == b;
    benchmark::DoNotOptimize(same);
  }
}
BENCHMARK(BM_EqualityOfTwoEqualTrees);

}  // namespace
