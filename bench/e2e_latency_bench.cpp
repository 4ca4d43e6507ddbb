// What a viewer sees of latency, end to end on loopback: the test pattern at
// 1080p60 goes through the host's video family, encoder, sink and pacer and
// the native door to a test viewer in the same process, which rebuilds and
// decodes every picture.
//
// - glass-to-viewer: the picture's capture time (carried in its frame
//   extension, on the shared media clock) to the arrival of its last needed
//   packet at the viewer. It bounds glass-to-wire (capture to the last packet
//   handed to the socket) from above by one loopback hop and the viewer's poll.
// - encode: the encoder's share of it, as the frame extension carries it
//   (encoded time minus capture time).
// - wire-to-decoded: the arrival of the last needed packet to the decoded
//   picture at the viewer; beside it the baseline decodes the same units
//   straight from memory.
//
// Each figure is reported as p50 and p95 in microseconds over the pictures of
// the run (after the first second), with the picture count.
#include "e2e/native_host.hpp"

#include "brindlet_media/clock.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

namespace ts = brindlet_app_host::test_support;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

struct Figures {
  std::vector<double> glass_to_viewer, encode, wire_to_decoded;
  std::vector<ts::ViewBytes> units;  ///< the decodable units, from the first key frame on
  bool closed = false;
};

// Watches `pictures` decodable pictures at 1080p60 and gathers the figures.
Figures watch(std::size_t pictures) {
  ts::NativeHostOptions options;
  options.width = 1920;
  options.height = 1080;
  options.fps = 60;
  ts::NativeHost host(options);
  boost::asio::io_context io;
  ts::ViewClient viewer(io, host.view_options());
  ts::PictureDecoder decoder;
  Figures f;
  std::size_t warm = 0;
  const auto end = Clock::now() + std::chrono::seconds(120);
  while (f.glass_to_viewer.size() < pictures && Clock::now() < end && !viewer.closed()) {
    // No sleeping: the viewer takes each packet as soon as it is there.
    host.io.restart();
    host.io.poll();
    io.restart();
    io.poll();
    viewer.step();
    while (auto u = viewer.take_unit()) {
      const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - u->done_at);
      const auto arrived_us = brindlet_media::now_us() - static_cast<std::uint64_t>(waited.count());
      if (!u->decodable) continue;
      const auto out = decoder.decode(u->bytes);
      const auto decoded = Clock::now();
      f.units.push_back(u->bytes);
      // The first second: the encoder and the rate settle.
      if (++warm <= 60 || out.empty()) continue;
      f.glass_to_viewer.push_back(double(arrived_us - u->capture_us));
      f.encode.push_back(double(u->encode_us));
      f.wire_to_decoded.push_back(
          double(std::chrono::duration_cast<std::chrono::microseconds>(decoded - u->done_at).count()));
    }
  }
  f.closed = viewer.closed().has_value();
  return f;
}

void report(benchmark::State& state, const std::string& name, const std::vector<double>& v) {
  state.counters[name + "_p50_us"] = percentile(v, 0.50);
  state.counters[name + "_p95_us"] = percentile(v, 0.95);
}

// The units of the last run, for the decoding baseline.
std::vector<ts::ViewBytes>& recorded() {
  static std::vector<ts::ViewBytes> units;
  return units;
}

// One run of 600 pictures (10 s): every figure comes from the same pictures.
void BM_E2E_1080p60(benchmark::State& state) {
  for (auto _ : state) {
    auto f = watch(600);
    report(state, "glass_to_viewer", f.glass_to_viewer);
    report(state, "encode", f.encode);
    report(state, "wire_to_decoded", f.wire_to_decoded);
    state.counters["pictures"] = double(f.glass_to_viewer.size());
    state.counters["closed"] = f.closed ? 1 : 0;
    recorded() = std::move(f.units);
  }
}

// Baseline: decoding the same units straight from memory, with no door, seal,
// parity or viewer in between.
void BM_E2E_Baseline_DecodeOnly_1080p60(benchmark::State& state) {
  for (auto _ : state) {
    ts::PictureDecoder decoder;
    std::vector<double> times;
    for (const auto& u : recorded()) {
      const auto t0 = Clock::now();
      decoder.decode(u);
      times.push_back(double(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
    }
    if (times.size() > 60) times.erase(times.begin(), times.begin() + 60);
    report(state, "decode", times);
    state.counters["pictures"] = double(times.size());
  }
}

BENCHMARK(BM_E2E_1080p60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_E2E_Baseline_DecodeOnly_1080p60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
