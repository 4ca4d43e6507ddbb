// What libx264's own rate control costs at 1080p60: the host's encoder session
// (preset ultrafast, tune zerolatency, sliced threads, average bitrate with a
// VBV buffer, opened exactly as the host opens it) against the same library
// and settings at a constant quantiser, which skips the half-size analysis
// picture and the per-frame cost estimate that bitrate control needs.
//
// Each run encodes 600 pictures of the test pattern (its frame code, moving bar
// and scrolling gradient), drawn outside the timed part and handed over as the
// video chain hands them. Counters: p50_us and p95_us of one send and receive
// (wall time, the latency the chain waits for), cpu_us (process CPU time per
// picture, over every thread of the library) and bytes (the average unit).
// The constant quantisers are picked so that one of them makes units of about
// the size bitrate control makes here, so the two do comparable work.
#include "av/libav_session.hpp"

#include <brindlet_pipeline/pattern.hpp>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kFps = 60, kKbps = 20000;
constexpr int kPictures = 600, kWarm = 60;

double process_cpu_us() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

// Draws every picture, times `encode` on each after the first second and reports.
void run(benchmark::State& state, const std::function<std::size_t(const brindlet_enc_vt::PictureRef&, bool)>& encode) {
  brindlet_pipeline::Nv12Picture picture;
  picture.width = kWidth;
  picture.height = kHeight;
  picture.luma.resize(std::size_t{kWidth} * kHeight);
  picture.chroma.resize(std::size_t{kWidth} * kHeight / 2);
  std::vector<double> wall;
  double cpu = 0;
  std::size_t bytes = 0;
  std::uint64_t noise = 1;
  for (int i = 0; i < kPictures; ++i) {
    brindlet_pipeline::draw_pattern(picture, static_cast<std::uint32_t>(i), false, noise);
    brindlet_enc_vt::PictureRef ref;
    ref.width = kWidth;
    ref.height = kHeight;
    ref.luma = picture.luma;
    ref.chroma = picture.chroma;
    const double cpu0 = process_cpu_us();
    const auto t0 = Clock::now();
    const std::size_t out = encode(ref, i == 0);
    const auto t1 = Clock::now();
    if (i < kWarm) continue;
    cpu += process_cpu_us() - cpu0;
    bytes += out;
    wall.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(wall.begin(), wall.end());
  const double n = double(wall.size());
  state.counters["p50_us"] = wall[wall.size() / 2];
  state.counters["p95_us"] = wall[wall.size() * 95 / 100];
  state.counters["cpu_us"] = cpu / n;
  state.counters["bytes"] = double(bytes) / n;
}

brindlet_enc_vt::EncoderConfig config_1080p60() {
  brindlet_enc_vt::EncoderConfig c;
  c.width = kWidth;
  c.height = kHeight;
  c.fps_num = kFps;
  c.fps_den = 1;
  c.bitrate_kbps = kKbps;
  c.codec = brindlet_enc_vt::VideoCodec::h264;
  return c;
}

void BM_X264_HostRateControl_1080p60(benchmark::State& state) {
  for (auto _ : state) {
    auto session = brindlet_enc_vt::av::LibavSession::open(config_1080p60(), kKbps);
    if (!session) {
      state.SkipWithError(session.error().c_str());
      return;
    }
    run(state, [&](const brindlet_enc_vt::PictureRef& p, bool key) {
      if (session->send(p, key) < 0) return std::size_t{0};
      std::size_t n = 0;
      AVPacket* packet = nullptr;
      while (session->receive(packet) == 0) n += static_cast<std::size_t>(packet->size);
      return n;
    });
  }
}

// The same library and settings at the constant quantiser state.range(0).
void BM_Baseline_X264ConstantQp_1080p60(benchmark::State& state) {
  for (auto _ : state) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* c = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    if (c == nullptr || frame == nullptr || packet == nullptr) {
      state.SkipWithError("no libx264");
      return;
    }
    c->width = kWidth;
    c->height = kHeight;
    c->time_base = AVRational{1, kFps};
    c->framerate = AVRational{kFps, 1};
    c->pix_fmt = AV_PIX_FMT_NV12;
    c->max_b_frames = 0;
    c->thread_count = brindlet_enc_vt::av::encoder_threads();
    c->gop_size = 1 << 30;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
    av_opt_set_int(c->priv_data, "qp", state.range(0), 0);
    av_opt_set(c->priv_data, "x264-params", "scenecut=0:repeat-headers=1", 0);
    if (avcodec_open2(c, codec, nullptr) < 0) {
      state.SkipWithError("libx264 did not open");
      return;
    }
    std::int64_t pts = 0;
    run(state, [&](const brindlet_enc_vt::PictureRef& p, bool key) {
      frame->format = AV_PIX_FMT_NV12;
      frame->width = kWidth;
      frame->height = kHeight;
      frame->data[0] = const_cast<std::uint8_t*>(p.luma.data());
      frame->data[1] = const_cast<std::uint8_t*>(p.chroma.data());
      frame->linesize[0] = kWidth;
      frame->linesize[1] = kWidth;
      frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
      frame->pts = pts++;
      // A buffer over the planes, as the host hands them: libavcodec would copy
      // a picture that has none. The picture outlives the encoder.
      frame->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(p.luma.data()), p.luma.size(),
                                       [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
      const int sent = frame->buf[0] != nullptr ? avcodec_send_frame(c, frame) : -1;
      av_frame_unref(frame);
      if (sent < 0) return std::size_t{0};
      std::size_t n = 0;
      while (avcodec_receive_packet(c, packet) == 0) {
        n += static_cast<std::size_t>(packet->size);
        av_packet_unref(packet);
      }
      return n;
    });
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
  }
}

BENCHMARK(BM_X264_HostRateControl_1080p60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline_X264ConstantQp_1080p60)->Arg(5)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
