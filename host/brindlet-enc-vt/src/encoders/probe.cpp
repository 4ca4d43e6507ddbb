// The encoder probe: stored report or inventory and timing ladder, the file, the
// log event, the summary and the choice.
#include "brindlet_enc_vt/encoders.hpp"

#include <brindlet_media/clock.hpp>
#include <brindlet_pipeline/pattern.hpp>

#include <algorithm>
#include <chrono>

namespace brindlet_enc_vt::encoders {

// Starts with the probe size itself, then adds the steps below its shorter side, scaled to the
// same shape. 1920x1080 gives 1280x720, 960x540 and 640x360 after itself; a portrait size works
// the same way with its width as the shorter side.
std::vector<Size> ladder(Size probe) {
  std::vector<Size> sizes{probe};
  const std::uint64_t W = probe.first, H = probe.second;
  const std::uint64_t m = std::min(W, H);
  for (std::uint64_t s : {2160u, 1440u, 1080u, 720u, 540u, 360u}) {
    // Skips steps that would repeat or enlarge the probe size. It also keeps a zero m from
    // reaching the divisions.
    if (s >= m) continue;
    auto even = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::max<std::uint64_t>(v, 2) & ~1ull); };
    sizes.push_back(Size{even(W * s / m), even(H * s / m)});
  }
  return sizes;
}

// Made for the 40 samples of time_size: 95% of 40 is 38, which is index 37 after sorting. With
// fewer than 38 the timing counts as failed, and a measured result is at least 1.
std::uint64_t p95(std::vector<std::uint64_t> samples) {
  if (samples.size() < 38) return kFailedTiming;
  std::sort(samples.begin(), samples.end());
  return std::max<std::uint64_t>(samples[37], 1);
}

std::uint64_t time_size(VideoCodec codec, Size size) {
  using namespace std::chrono_literals;
  auto source = brindlet_pipeline::PatternSource::create(size.first, size.second, 60, false);
  if (!source) return kFailedTiming;
  EncoderConfig config;
  config.colour = {0, 1, 1, 1};
  config.width = size.first;
  config.height = size.second;
  config.fps_num = 60;
  config.fps_den = 1;
  // Scales 20000 kbit/s at 1920x1080 (2073600 pixels) by area, so 1280x720 gets 8888. The next
  // line holds the result between 500 and 150000.
  const std::uint64_t area_kbps = std::uint64_t{size.first} * size.second * 20000 / 2073600;
  config.bitrate_kbps = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(area_kbps, 500), 150000));
  config.codec = codec;
  config.input_format = 4;
  config.chain_scale = 1.0f;
  config.chain_flags = {1, 1, 1, 1};
  auto encoder = create_encoder(config);
  if (!encoder) return kFailedTiming;
  std::vector<std::uint64_t> samples;
  samples.reserve(40);
  // The first 8 of the 48 frames run untimed, which leaves the 40 samples p95 expects. Each frame
  // is received before the next is sent, and one failed step fails the whole size.
  for (std::uint32_t k = 0; k < 48; ++k) {
    auto frame = source->next_frame(1s);
    if (!frame) return kFailedTiming;
    // The clock starts once the source has delivered the frame, so waiting for the pattern is not
    // counted. Encoding, receiving and releasing the unit are.
    const auto t0 = std::chrono::steady_clock::now();
    if (!(*encoder)->encode(picture_of(frame->lease), EncodeOptions{brindlet_media::now_us(), k, std::nullopt, k == 0, false})) {
      return kFailedTiming;
    }
    auto unit = (*encoder)->receive(1s);
    if (!unit) return kFailedTiming;
    unit->lease.reset();
    if (k >= 8) {
      const auto elapsed = std::chrono::steady_clock::now() - t0;
      samples.push_back(static_cast<std::uint64_t>(
          std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(), 0)));
    }
  }
  return p95(std::move(samples));
}

ProbeResult probe(const ProbeContext& context) {
  ProbeResult result;
  auto log = [&](std::string_view level, std::string_view text) {
    if (context.log) context.log(level, text);
  };
  const Size wished = context.wished_size ? context.wished_size() : Size{1920, 1080};
  // Without a key nothing is read or stored, and the probe measures afresh on each run.
  const std::optional<std::string> key = context.key ? context.key() : std::nullopt;
  std::optional<EncoderReport> stored;
  if (key) stored = read_file(context.data_dir, *key);
  // A stored report replaces both the inventory and the timing, which are the slow part of the
  // probe.
  if (stored) {
    result.report = std::move(*stored);
    result.from_file = true;
  } else {
    result.report = context.run_inventory ? context.run_inventory() : inventory("");
    // AV1 is not timed here, though it can still be chosen. A codec without an entry has no probe
    // size and is skipped.
    for (VideoCodec codec : {VideoCodec::hevc, VideoCodec::h264}) {
      auto size = probe_size(result.report, codec, wished.first, wished.second);
      if (!size) continue;
      for (Size s : ladder(*size)) {
        const std::uint64_t p = context.timer ? context.timer(codec, s) : time_size(codec, s);
        result.report.timings.push_back(TimingEntry{s.first, s.second, p, codec});
      }
    }
    if (key) {
      // This writer must outlive the write below, as the reference may point to it. A writer given
      // in the context takes its place.
      brindlet_netctl::FileAtomicWriter default_writer(0644);
      brindlet_netctl::AtomicWriter& writer = context.writer != nullptr ? *context.writer : default_writer;
      auto written = write_file(context.data_dir, *key, result.report, writer);
      if (written) {
        result.wrote = true;
      } else {
        // A failed write is logged and goes no further: the fresh report still feeds the summary
        // and the choice, and wrote stays false.
        log("warn", "encoders.json: " + written.error());
      }
    }
  }
  // Failure texts come from the backends and may hold invalid UTF-8, on which the default error
  // handling of dump would throw.
  log("info", report_json(result.report).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto [summary, cause] = summarize(result.report);
  if (context.reports != nullptr) {
    // set_encoder_summary does not look at the silenced flag, so it is checked here; new_report
    // checks it itself.
    if (!context.reports->silenced()) context.reports->set_encoder_summary(std::move(summary));
    if (cause) context.reports->new_report("encoder_probe", *cause);
  }
  // The size is asked for again because the timing above takes a while. The choice follows the
  // current wish, while the timings keep the sizes of the earlier one.
  const Size again = context.wished_size ? context.wished_size() : wished;
  result.choice = choose_encoder(result.report, again.first, again.second);
  return result;
}

}  // namespace brindlet_enc_vt::encoders
