// Units through the Player's video thread (the hand-off on the video queue,
// the header read, the recovery decision, VtDecoder::decode, the statistics
// and the publish into the frame mailbox) against bare VtDecoder::decode of the
// same 1080p H.264 units, in the same binary. Each iteration hands one unit to
// the running thread and takes its picture out of the mailbox, so the
// figure is one unit's whole road, not a pipelined rate.
#include <brindlet_player/stats_counters.hpp>
#include <brindlet_player/video.hpp>
#include <brindlet_player_decode/vt.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "support/h264_clip.hpp"

namespace {

namespace ra = brindlet_msp::reassembly;
using namespace brindlet_player;

// A unit as the host sends it: the 24-byte header, then the access unit.
std::vector<std::uint8_t> with_header(const std::vector<std::uint8_t>& au, bool key) {
  std::vector<std::uint8_t> unit(24 + au.size(), 0);
  unit[0] = 24;
  unit[1] = 1;
  unit[2] = key ? 1 : 0;
  unit[4] = 1920 & 0xFF;
  unit[5] = 1920 >> 8;
  unit[6] = 1080 & 0xFF;
  unit[7] = 1080 >> 8;
  std::copy(au.begin(), au.end(), unit.begin() + 24);
  return unit;
}

// The running video thread with the clip's units, its queue and its mailbox;
// `buffers` stream buffers stand for the stream reader's pool.
struct ThreadRig {
  explicit ThreadRig(std::size_t buffers) : pool(ra::StreamPool::create(std::vector<ra::StreamBuffer>(buffers))) {
    const auto& clip = brindlet_bench::h264_clip_1080p();
    for (std::size_t i = 0; i < clip.size(); ++i) units.push_back(with_header(clip[i], i % 30 == 0));
    auto [queue_tx, queue_rx] = video::make_video_queue(8);
    tx = std::move(queue_tx);
    video::ThreadInputs in;
    in.queue = std::move(queue_rx);
    in.stats = stats;
    in.output = mailbox;
    thread = video::spawn(std::move(in));
  }

  // Copies the next unit into `lease` and hands it to the thread.
  bool hand_over(brindlet_media::Lease<ra::StreamBuffer> lease) {
    const auto& unit = units[next % units.size()];
    std::memcpy(lease.get_mut()->bytes.get(), unit.data(), unit.size());
    const auto number = static_cast<std::uint32_t>(next);
    if (tx.try_send(video::VideoMessage{video::VideoMessage::Unit{
            ra::VideoUnit{ra::StreamUnit{number, unit.size(), 1, 1, std::move(lease)}}}}) != video::Offered::Sent)
      return false;
    ++next;
    return true;
  }

  // The figures the thread kept, then its end.
  void finish(benchmark::State& state) {
    const auto decoded = stats->decode_count.load();
    state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(decoded), benchmark::Counter::kIsRate);
    // The decoder's own share of each unit's road, as the thread measures it.
    if (decoded > 0) {
      state.counters["decode_ms"] =
          static_cast<double>(stats->decode_sum_us.load()) / static_cast<double>(decoded) / 1000.0;
    }
    stats->finish.store(true);
    tx = video::VideoQueueSender();
    thread.join();
    if (stats->dropped_pictures.load() != 0) state.SkipWithError("units were dropped");
  }

  std::vector<std::vector<std::uint8_t>> units;
  decltype(ra::StreamPool::create(std::vector<ra::StreamBuffer>{})) pool;
  std::shared_ptr<StatsCounters> stats = StatsCounters::create(StreamArgs{});
  std::shared_ptr<video::FrameMailbox> mailbox = std::make_shared<video::FrameMailbox>();
  video::VideoQueueSender tx;
  RunThread thread;
  std::uint64_t next = 0;
};

void BM_VideoThread1080p(benchmark::State& state) {
  ThreadRig rig(2);
  for (auto _ : state) {
    auto lease = rig.pool->take();
    if (!lease) {
      state.SkipWithError("no free stream buffer");
      break;
    }
    if (!rig.hand_over(std::move(*lease))) {
      state.SkipWithError("video queue refused a unit");
      break;
    }
    // Blocks as the render thread does, leaving the processor to the decoder.
    auto picture = rig.mailbox->wait_take(std::chrono::seconds(1));
    if (!picture) {
      state.SkipWithError("no picture within a second");
      break;
    }
    benchmark::DoNotOptimize(picture);
  }
  rig.finish(state);
}
BENCHMARK(BM_VideoThread1080p)->UseRealTime()->Unit(benchmark::kMillisecond);

// The thread's throughput: units handed over as the net thread hands them,
// without waiting for the picture of the one before (a new unit waits only
// for a free stream buffer, as the stream reader does), the pictures taken
// by this thread as the render thread takes them. The rate counts pictures
// the thread decoded while the loop ran; units still in flight when it ends
// are left out, which only lowers the figure.
void BM_VideoThreadPipelined1080p(benchmark::State& state) {
  ThreadRig rig(4);
  for (auto _ : state) {
    auto lease = rig.pool->take();
    while (!lease) {
      // Every buffer is with the thread: wait for its next picture (it lets
      // the unit's buffer go just before publishing), as the render thread does.
      const bool picture = rig.mailbox->wait_take(std::chrono::seconds(1)).has_value();
      lease = rig.pool->take();
      if (!picture) break;
    }
    if (!lease) {
      state.SkipWithError("no picture within a second");
      break;
    }
    if (!rig.hand_over(std::move(*lease))) {
      state.SkipWithError("video queue refused a unit");
      break;
    }
  }
  rig.finish(state);
}
BENCHMARK(BM_VideoThreadPipelined1080p)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: the same units, headers left off, straight into the decoder.
void BM_BareVtDecoder1080p(benchmark::State& state) { brindlet_bench::decode_clip_units(state); }
BENCHMARK(BM_BareVtDecoder1080p)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
