// The host's video encoder (libavcodec behind VideoEncoder, driven as the video
// chain drives it: one encode, one receive, per frame) against the `ffmpeg`
// command line with the same encoder and settings on the same frames.
//
// Each run encodes 300 frames: 30 distinct test-pattern pictures (some with a
// noisy lower half) shown ten times over. Counters: fps (throughput), p95_us (the
// 95th percentile of encode-to-unit latency per frame; ours only). The ffmpeg
// baseline's fps uses its own "rtime" (-benchmark), which leaves out the process
// start, so the comparison is if anything kind to ffmpeg.
#include <brindlet_enc_vt/encoder.hpp>
#include <brindlet_pipeline/pattern.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace {

using namespace brindlet_enc_vt;

constexpr std::uint32_t kDistinct = 30;
constexpr std::uint32_t kFrames = 300;

struct Clip {
  std::shared_ptr<brindlet_media::Pool<Picture>> pool;
  std::vector<PictureLease> pictures;
  std::filesystem::path raw;  // the same pictures as a raw NV12 file
};

const Clip& clip(std::uint32_t w, std::uint32_t h) {
  static std::map<std::uint32_t, Clip> clips;
  Clip& c = clips[w];
  if (c.pool) return c;
  std::vector<Picture> pictures(kDistinct);
  for (auto& p : pictures) {
    p.width = w;
    p.height = h;
    p.luma.resize(std::size_t{w} * h);
    p.chroma.resize(std::size_t{w} * h / 2);
  }
  c.pool = brindlet_media::Pool<Picture>::create(std::move(pictures));
  c.raw = std::filesystem::temp_directory_path() / fmt::format("brindlet-encoder-bench-{}x{}.nv12", w, h);
  std::ofstream out(c.raw, std::ios::binary | std::ios::trunc);
  std::uint64_t noise = 0x9e3779b97f4a7c15ull;
  for (std::uint32_t i = 0; i < kDistinct; ++i) {
    auto lease = c.pool->take();
    Picture& p = *lease->get_mut();
    brindlet_pipeline::draw_pattern(p, 165 + i, true, noise);  // frames 180.. have a noisy lower half
    out.write(reinterpret_cast<const char*>(p.luma.data()), std::streamsize(p.luma.size()));
    out.write(reinterpret_cast<const char*>(p.chroma.data()), std::streamsize(p.chroma.size()));
    c.pictures.push_back(std::move(*lease));
  }
  return c;
}

std::uint32_t kbps_for(std::uint32_t w, std::uint32_t h) {
  return std::clamp<std::uint32_t>(std::uint32_t(std::uint64_t{w} * h * 20000 / 2073600), 500, 150000);
}

std::pair<std::uint32_t, std::uint32_t> size_of(std::int64_t height) {
  return height == 1080 ? std::pair{1920u, 1080u} : std::pair{1280u, 720u};
}

VideoCodec codec_of(std::int64_t n) { return n == 2 ? VideoCodec::hevc : VideoCodec::h264; }

void BM_Encoder(benchmark::State& state) {
  const auto [w, h] = size_of(state.range(0));
  const VideoCodec codec = codec_of(state.range(1));
  const Clip& frames = clip(w, h);
  EncoderConfig config;
  config.width = w;
  config.height = h;
  config.bitrate_kbps = kbps_for(w, h);
  config.codec = codec;
  for (auto _ : state) {
    auto encoder = create_encoder(config);
    if (!encoder) {
      state.SkipWithError(encoder_error_text(encoder.error()).c_str());
      return;
    }
    std::vector<std::uint64_t> latency;
    latency.reserve(kFrames);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t n = 0; n < kFrames; ++n) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!(*encoder)->encode(picture_of(frames.pictures[n % kDistinct]), EncodeOptions{n, n, std::nullopt, n == 0, false})) {
        state.SkipWithError("encode failed");
        return;
      }
      auto unit = (*encoder)->receive(std::chrono::seconds(5));
      if (!unit) {
        state.SkipWithError(encoder_error_text(unit.error()).c_str());
        return;
      }
      benchmark::DoNotOptimize(unit->length);
      latency.push_back(std::uint64_t(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count()));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    std::sort(latency.begin(), latency.end());
    state.counters["fps"] = kFrames / seconds;
    state.counters["p95_us"] = double(latency[latency.size() * 95 / 100]);
  }
}

// The ffmpeg command line with the settings the encoder opens the library with.
void BM_Baseline_FfmpegCli(benchmark::State& state) {
  const auto [w, h] = size_of(state.range(0));
  const VideoCodec codec = codec_of(state.range(1));
  const Clip& frames = clip(w, h);
  const std::uint32_t k = kbps_for(w, h);
  const std::string encoder =
      codec == VideoCodec::hevc
          ? "-c:v libx265 -threads 1 -x265-params "
            "keyint=-1:scenecut=0:open-gop=0:repeat-headers=1:info=0:log-level=error:frame-threads=1:pools=4"
          : "-c:v libx264 -threads 4 -g 1073741824 -x264-params scenecut=0:repeat-headers=1";
  const std::string command = fmt::format(
      "ffmpeg -hide_banner -loglevel info -nostdin -benchmark -stream_loop {} -f rawvideo -pix_fmt nv12 -s {}x{} "
      "-r 60 -i '{}' -frames:v {} {} -preset ultrafast -tune zerolatency -forced-idr 1 -bf 0 -b:v {}k -maxrate {}k "
      "-bufsize {}k -f {} -y /dev/null 2>&1",
      kFrames / kDistinct - 1, w, h, frames.raw.native(), kFrames, encoder, k, k, k / 2,
      codec == VideoCodec::hevc ? "hevc" : "h264");
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("ffmpeg did not start");
      return;
    }
    std::string out;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    const int status = ::pclose(pipe);
    const auto at = out.find("rtime=");
    if (status != 0 || at == std::string::npos) {
      state.SkipWithError(("ffmpeg: " + out).c_str());
      return;
    }
    const double seconds = std::stod(out.substr(at + 6));
    state.SetIterationTime(seconds);
    state.counters["fps"] = kFrames / seconds;
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"height", "codec"});
  for (std::int64_t height : {720, 1080}) b->Args({height, 1});
  b->Args({1080, 2});
  b->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Encoder)->Apply(sizes);
BENCHMARK(BM_Baseline_FfmpegCli)->Apply(sizes);

}  // namespace
