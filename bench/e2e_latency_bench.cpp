// What a viewer sees of latency, end to end on loopback: the test pattern at
// 1080p60 goes through the host's video family, encoder, sink and pacer and
// the native door to a test viewer in the same process, which rebuilds and
// decodes every picture.
//
// The threads are laid out as the program lays them out: the host's runtime
// turns on a thread of its own (the pattern, the encoder and the pacer have
// theirs), the viewer takes packets on the bench's thread, and a third thread
// decodes, so that neither the viewer's decoding nor its receiving holds up
// the host's sending.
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
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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

// A unit on its way from the receiving thread to the decoding thread.
struct Arrived {
  ts::ViewBytes bytes;
  Clock::time_point done_at;
  std::uint64_t glass_to_viewer_us = 0;
  std::uint32_t encode_us = 0;
};

// Decodes what the receiving thread hands it, on a thread of its own, and
// keeps the figures of every picture after the first second.
class DecodeThread {
 public:
  DecodeThread() : thread_([this] { run(); }) {}
  ~DecodeThread() { finish(); }

  void put(Arrived a) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(a));
    }
    ready_.notify_one();
  }
  // Decodes what is queued, then ends the thread.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  std::size_t pictures() const {
    std::lock_guard lock(mutex_);
    return figures_.glass_to_viewer.size();
  }
  Figures take() {
    finish();
    return std::move(figures_);
  }

 private:
  void run() {
    ts::PictureDecoder decoder;
    std::size_t warm = 0;
    for (;;) {
      Arrived a;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        a = std::move(queue_.front());
        queue_.pop_front();
      }
      const auto out = decoder.decode(a.bytes);
      const auto decoded = Clock::now();
      std::lock_guard lock(mutex_);
      figures_.units.push_back(std::move(a.bytes));
      // The first second: the encoder and the rate settle.
      if (++warm <= 60 || out.empty()) continue;
      figures_.glass_to_viewer.push_back(double(a.glass_to_viewer_us));
      figures_.encode.push_back(double(a.encode_us));
      figures_.wire_to_decoded.push_back(
          double(std::chrono::duration_cast<std::chrono::microseconds>(decoded - a.done_at).count()));
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Arrived> queue_;
  bool done_ = false;
  Figures figures_;
  std::thread thread_;  // last: starts once the rest is made
};

// Watches `pictures` decodable pictures at 1080p60 and gathers the figures.
Figures watch(std::size_t pictures) {
  ts::NativeHostOptions options;
  options.width = 1920;
  options.height = 1080;
  options.fps = 60;
  ts::NativeHost host(options);
  const auto view_options = host.view_options();
  auto guard = boost::asio::make_work_guard(host.io);
  std::thread host_thread([&] { host.io.run(); });
  Figures f;
  {
    boost::asio::io_context io;
    ts::ViewClient viewer(io, view_options);
    DecodeThread decoding;
    const auto end = Clock::now() + std::chrono::seconds(120);
    while (decoding.pictures() < pictures && Clock::now() < end && !viewer.closed()) {
      // The viewer waits for its socket rather than spinning, so the bench
      // takes no core from the host; it takes each packet as it comes.
      io.restart();
      io.run_one_for(std::chrono::milliseconds(1));
      io.poll();
      viewer.step();
      while (auto u = viewer.take_unit()) {
        const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - u->done_at);
        const auto arrived_us = brindlet_media::now_us() - static_cast<std::uint64_t>(waited.count());
        if (!u->decodable) continue;
        decoding.put(Arrived{std::move(u->bytes), u->done_at, arrived_us - u->capture_us, u->encode_us});
      }
    }
    const bool closed = viewer.closed().has_value();
    f = decoding.take();
    f.closed = closed;
  }
  // The viewer went while the host's runtime still turned; the host's own
  // ending turns it on the bench's thread again.
  guard.reset();
  host.io.stop();
  host_thread.join();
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
