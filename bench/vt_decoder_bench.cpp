// The Player's decoder on 1080p H.264 against bare libavcodec on the same units
// in the same binary: VtDecoder::decode (format step, HDR step, sample build,
// one packet in and one picture out, the picture copied into memory) beside
// avcodec_send_packet / avcodec_receive_frame with the same decoder settings and
// nothing around them. The clip (60 pictures, a key unit every 30, no B-frames)
// is made once by Debian's ffmpeg with libx264.
#include <brindlet_player_decode/vt.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "support/h264_clip.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::vector<Bytes>& units() { return brindlet_bench::h264_clip_1080p(); }

void BM_VtDecoder1080p(benchmark::State& state) { brindlet_bench::decode_clip_units(state); }
BENCHMARK(BM_VtDecoder1080p)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: the same units into libavcodec's h264 decoder, Annex B as they are,
// one thread, low delay, damaged data an error, and the frame only looked at.
void BM_BareLibavcodec1080p(benchmark::State& state) {
  const auto& list = units();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->thread_count = 1;
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context->err_recognition |= AV_EF_EXPLODE;
  if (avcodec_open2(context, codec, nullptr) < 0) std::abort();
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<Bytes> padded;
  for (const auto& u : list) {
    padded.push_back(u);
    padded.back().resize(u.size() + AV_INPUT_BUFFER_PADDING_SIZE);
  }
  std::size_t i = 0, pictures = 0;
  for (auto _ : state) {
    packet->data = padded[i].data();
    packet->size = static_cast<int>(list[i].size());
    if (avcodec_send_packet(context, packet) < 0) {
      state.SkipWithError("avcodec_send_packet failed");
      break;
    }
    if (avcodec_receive_frame(context, frame) == 0) {
      ++pictures;
      benchmark::DoNotOptimize(frame->data[0]);
      av_frame_unref(frame);
    }
    i = (i + 1) % list.size();
  }
  state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
}
BENCHMARK(BM_BareLibavcodec1080p)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
