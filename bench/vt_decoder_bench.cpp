// The Player's decoder on 1080p H.264 against bare libavcodec on the same units
// in the same binary: VtDecoder::decode (format step, HDR step, sample build,
// one packet in and one picture out, the picture copied into memory) beside
// avcodec_send_packet / avcodec_receive_frame with the same decoder settings and
// nothing around them. The clip (60 pictures, a key unit every 30, no B-frames)
// is made once by Debian's ffmpeg with libx264.
#include <brindlet_media/annexb.hpp>
#include <brindlet_player_decode/vt.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

namespace annexb = brindlet_media::annexb;
namespace decode = brindlet_player_decode;
using Bytes = std::vector<std::uint8_t>;

// The clip's access units, split at the delimiters libx264 writes with aud=1.
const std::vector<Bytes>& units() {
  static const std::vector<Bytes> list = [] {
    const auto file = std::filesystem::temp_directory_path() / "brindlet-vt-decoder-bench.h264";
    const std::string command = fmt::format(
        "ffmpeg -y -hide_banner -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=60 -frames:v 60 "
        "-c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 0 -g 30 -b:v 12M -x264-params aud=1 -f h264 '{}'",
        file.native());
    if (std::system(command.c_str()) != 0) std::abort();
    std::ifstream in(file, std::ios::binary);
    const Bytes stream((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(file);
    std::vector<Bytes> out;
    annexb::Nals nals(stream);
    while (auto nal = nals.next()) {
      if (annexb::nal_type(annexb::NalSyntax::h264, *nal) == 9 || out.empty()) out.emplace_back();
      out.back().insert(out.back().end(), {0, 0, 0, 1});
      out.back().insert(out.back().end(), nal->begin(), nal->end());
    }
    return out;
  }();
  return list;
}

void BM_VtDecoder1080p(benchmark::State& state) {
  const auto& list = units();
  decode::VtDecoder decoder(decode::Codec::h264);
  std::size_t i = 0, pictures = 0;
  for (auto _ : state) {
    decode::DecodeInput input;
    input.data = list[i];
    input.received_us = 1;
    auto frame = decoder.decode(input);
    if (!frame) {
      state.SkipWithError(frame.error().text().c_str());
      break;
    }
    pictures += frame->has_value();
    benchmark::DoNotOptimize(frame);
    // Round the clip; a new round starts on its key unit.
    i = (i + 1) % list.size();
  }
  state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}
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
