// The voice sender over any microphone input: any rate and channel count a
// device might report, and any sample values (NaN, infinities, huge values)
// in buffers of any length, fed in pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "brindlet_player/voice.hpp"

namespace {

void voice_fuzz_sink(void* context, std::span<const std::uint8_t> data, std::uint64_t, std::uint16_t) {
  auto* total = static_cast<std::size_t*>(context);
  *total += data.size();
  if (data.size() > brindlet_player::VoicePacket::max_len) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  // Rates up to 384 kHz, 1 to 8 channels (0 counts as 1).
  const std::uint32_t rate = (std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16) % 384'001;
  const auto channels = static_cast<std::uint16_t>(data[3] % 9);
  const std::size_t piece = std::size_t{data[4]} + 1;  // frames per call
  data += 5;
  size -= 5;
  auto e = brindlet_player::voice::opus_encoder_new(rate, channels);
  if (!e) return 0;
  std::vector<float> samples(size / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), data, samples.size() * sizeof(float));
  std::size_t total = 0;
  std::uint64_t t = 1;
  const std::size_t step = piece * std::max<std::uint16_t>(channels, 1);
  for (std::size_t at = 0; at < samples.size(); at += step) {
    const std::size_t n = std::min(step, samples.size() - at);
    brindlet_player::voice::send(*e, std::span<const float>(samples).subspan(at, n), t, {voice_fuzz_sink, &total});
    t += 10'000;
  }
  return 0;
}
