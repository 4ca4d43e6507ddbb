// Reading a Hello with the strict control-message reader, against parsing the
// same text into a generic document with nlohmann::json (the baseline). The
// strict reader also checks every field, so the goal is to stay within 2x of
// the baseline.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "brindlet_msp/hello.hpp"

namespace {

using namespace brindlet_msp;

// A typical Player Hello: a few codecs, three subscriptions, an identity proof.
std::string typical_hello() {
  Hello h;
  h.client = {"Ann's laptop", "brindlet-player", "0.3.8", "linux", "desktop"};
  h.auth = Auth{AuthVisit{"visit-7f3a9c", "c2VjcmV0LXZpc2l0LXNlY3JldC12YWx1ZS0xMjM0NTY3ODkw"}};
  h.caps.codecs = {{"hevc", {"main", "main10"}, 3840, 2160, 120},
                   {"h264", {"high", "high444"}, 3840, 2160, 60},
                   {"av1", {"main"}, 7680, 4320, 60}};
  h.caps.media = {MediaMode::datagram, MediaMode::stream, MediaMode::tcp};
  h.caps.max_datagram = 1350;
  h.caps.fec = true;
  h.caps.temporal_layers = 2;
  h.caps.audio = {{2, 6}, 1};
  h.caps.mic = true;
  h.caps.input = {4, 0x3f, true, false};
  h.caps.frame_timing = true;
  h.caps.tracks = {{"input", 3, 2}, {"model", 1, std::nullopt}, {"marks", 1, 1}};
  h.display = {2560, 1440, 120.0f, true};
  Subscribe video{"video", VideoParams{}, std::nullopt, std::nullopt, std::nullopt};
  video.video->width = 2560;
  video.video->height = 1440;
  video.video->fps = 120;
  video.video->codec = "hevc";
  video.video->view = View::fit;
  h.subscribe = {video, Subscribe{"audio", std::nullopt, AudioParams{2}, std::nullopt, std::nullopt},
                 Subscribe{"model", std::nullopt, std::nullopt, RecordsParams{65536}, std::nullopt}};
  h.identity = IdentityProof{std::string(600, 'a'), "ecdsa-p256-sha256", std::string(144, 'b')};
  return h.serialize();
}

const std::string& text() {
  static const std::string t = typical_hello();
  return t;
}

void BM_HelloDeserialize(benchmark::State& state) {
  for (auto _ : state) {
    auto h = Hello::deserialize(text());
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_HelloDeserialize);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_HelloSerialize(benchmark::State& state) {
  const Hello h = *Hello::deserialize(text());
  for (auto _ : state) {
    std::string out = h.serialize();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HelloSerialize);

}  // namespace
