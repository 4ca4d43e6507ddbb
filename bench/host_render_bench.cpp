// A refresh of the host's model that changes nothing, on a large host: 200 sources
// listed (100 screens, 100 windows of apps with icons), 100 apps that play sound and
// long settings lists. The refresh renders the whole `host` tree afresh, strips the
// absent paths and compares it with the value the model holds; the baseline is the
// equality check of two equal trees of the same size, which any change detection over
// whole trees must do at least. Goal: the refresh within 3x the baseline.
#include "brindlet_app_host/program/host_model.hpp"
#include "brindlet_app_host/program/model_program.hpp"
#include "brindlet_app_host/program/render_host.hpp"

#include <brindlet_model/host/inbox.hpp>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

namespace bm = brindlet_model;
using namespace brindlet_app_host;

bm::HostState large_host() {
  HostModelConfig parts;
  parts.inbox = std::make_unique<bm::MemoryInboxStore>();
  parts.name = "Studio";
  parts.version = "0.3.8";
  parts.instance = "7f3a9c";
  bm::HostState state = build_model(std::move(parts));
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

void BM_EqualityOfTwoEqualTrees(benchmark::State& bench) {
  const bm::HostState state = large_host();
  const bm::Value a = render_host(state);
  const bm::Value b = render_host(state);
  for (auto _ : bench) {
    bool same = a == b;
    benchmark::DoNotOptimize(same);
  }
}
BENCHMARK(BM_EqualityOfTwoEqualTrees);

}  // namespace
