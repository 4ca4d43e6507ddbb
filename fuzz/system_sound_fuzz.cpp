// The system sound's path from whatever the sound server delivers: a ring of any
// channel count and rate (PulseAudio allows up to 384 kHz), writes of any size,
// channel count, time and sample values (NaN and infinities too), drained
// through the channel map, the resampler and the framer by the system source.
#include <cstdint>
#include <cstring>
#include <vector>

#include "brindlet_audio_mac/system_source.hpp"

namespace {

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  template <typename T>
  T take() {
    T value{};
    const std::size_t n = std::min(sizeof(T), size);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlet_audio_mac;
  Input in{data, size};
  const auto channels = in.take<std::uint8_t>();
  const auto rate = in.take<std::uint32_t>() % 384'001;
  auto ring = CaptureRing::create(channels, rate);
  std::optional<Resampler> resampler;
  if (rate != Resampler::kOutputRate) {
    auto made = Resampler::create(rate, 2);
    if (made) resampler.emplace(std::move(*made));
  }
  SystemAudioSource source(ring, nullptr, std::move(resampler));
  std::vector<float> samples;
  while (in.size > 0) {
    const auto op = in.take<std::uint8_t>();
    if (op % 4 == 0) {
      (void)source.read(std::chrono::nanoseconds(0));
      continue;
    }
    const auto in_channels = in.take<std::uint8_t>();
    const auto count = in.take<std::uint16_t>() % 8192;
    const auto time = in.take<std::uint64_t>();
    samples.assign(count, 0.0f);
    const std::size_t bytes = std::min<std::size_t>(in.size, count * sizeof(float));
    std::memcpy(samples.data(), in.data, bytes);
    in.data += bytes;
    in.size -= bytes;
    if (op % 4 == 3) {
      const std::array<std::span<const float>, 2> planes{std::span<const float>(samples),
                                                          std::span<const float>(samples).first(count / 2)};
      ring->write_planar(planes, count / 2, time);
    } else {
      ring->write(samples, in_channels, time);
    }
  }
  for (int i = 0; i < 20; ++i) (void)source.read(std::chrono::nanoseconds(0));
  return 0;
}
