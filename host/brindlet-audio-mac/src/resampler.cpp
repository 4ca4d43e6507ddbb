// The host clock and the libswresample resampler.
#include "brindlet_audio_mac/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>

#include <brindlet_media/clock.hpp>
#include <fmt/format.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace brindlet_audio_mac {
namespace {

// Puts times on the media clock and brings interleaved float audio to kOutputRate. HostClock
// measures the distance between the monotonic and media clocks once, then adds it to each
// monotonic time. Resampler owns one libswresample context, which create sets up and resample
// feeds call after call, so its history joins consecutive chunks.
std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string av_text(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return text;
}

}  // namespace

HostClock::HostClock() {
  const auto media = static_cast<std::int64_t>(brindlet_media::now_us());
  // With media at 5,000,000 µs and monotonic at 2,000,000 µs the offset is 3,000,000, so
  // 2,500,000,000 ns becomes 5,500,000 µs.
  offset_us_ = media - static_cast<std::int64_t>(monotonic_ns() / 1000);
}

std::uint64_t HostClock::from_ns(std::uint64_t nanoseconds) const {
  const std::int64_t t = offset_us_ + static_cast<std::int64_t>(nanoseconds / 1000);
  // A time before the media clock's zero would wrap to a huge unsigned value; 1 is the floor.
  return t < 1 ? 1 : static_cast<std::uint64_t>(t);
}

std::uint64_t HostClock::now() const { return from_ns(monotonic_ns()); }

const HostClock& HostClock::shared() {
  static const HostClock clock;
  return clock;
}

std::expected<Resampler, std::string> Resampler::create(std::uint32_t input_rate, std::uint32_t channels) {
  channels = std::max<std::uint32_t>(channels, 1);
  AVChannelLayout layout{};
  av_channel_layout_default(&layout, static_cast<int>(channels));
  SwrContext* context = nullptr;
  int status = swr_alloc_set_opts2(&context, &layout, AV_SAMPLE_FMT_FLT, kOutputRate, &layout, AV_SAMPLE_FMT_FLT,
                                   static_cast<int>(input_rate), 0, nullptr);
  av_channel_layout_uninit(&layout);
  if (status >= 0) status = swr_init(context);
  if (status < 0) {
    swr_free(&context);
    return std::unexpected(fmt::format("swr_init {}", av_text(status)));
  }
  return Resampler(context, channels, double{kOutputRate} / std::max<std::uint32_t>(input_rate, 1));
}

Resampler::Resampler(Resampler&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), channels_(other.channels_), ratio_(other.ratio_) {}

Resampler& Resampler::operator=(Resampler&& other) noexcept {
  // Without this check a self-move would free the context it keeps.
  if (this != &other) {
    swr_free(&context_);
    context_ = std::exchange(other.context_, nullptr);
    channels_ = other.channels_;
    ratio_ = other.ratio_;
  }
  return *this;
}

Resampler::~Resampler() { swr_free(&context_); }

void Resampler::resample(std::span<const float> input, std::vector<float>& output) {
  const std::size_t frames_in = input.size() / channels_;
  // No input would ask libswresample to flush its history: nothing to do instead.
  if (frames_in == 0) return;
  // At ratio 2, 480 frames in get room for 960 + 64 = 1024 frames out.
  const std::size_t room_frames = static_cast<std::size_t>(std::ceil(ratio_ * static_cast<double>(frames_in))) + 64;
  const std::size_t old = output.size();
  output.resize(old + room_frames * channels_);
  // Taken after the resize, which may move the buffer.
  auto* out = reinterpret_cast<std::uint8_t*>(output.data() + old);
  const auto* in = reinterpret_cast<const std::uint8_t*>(input.data());
  const int made = swr_convert(context_, &out, static_cast<int>(room_frames), &in,
                               static_cast<int>(frames_in));
  // Cuts the unused room; on an error output returns to its old length.
  output.resize(old + (made > 0 ? static_cast<std::size_t>(made) * channels_ : 0));
}

}  // namespace brindlet_audio_mac
