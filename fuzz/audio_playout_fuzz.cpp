// The sound playout's render call over any sequence of packets from the host
// (any sequence numbers, lengths, times and payloads) and buffer sizes, on
// every decoded layout against several device shapes.
//
// Input: layout, device channels, device rate choice; then operations:
//   0..4  a packet: seq (2), len (2), ts_us (4), arrived_us (4), payload (up to len)
//   5     render (1 byte: frames / 8)
//   6     toggle muted
//   7     drain the evidence rings
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

#include "brindlet_player/audio.hpp"

namespace {

namespace audio = brindlet_player::audio;

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  bool has(std::size_t k) const { return n >= k; }
  std::uint64_t take(std::size_t k) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < k && n > 0; ++i, ++p, --n) v = (v << 8) | *p;
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  if (!in.has(3)) return 0;
  static const audio::OpusLayout layouts[] = {
      {1, 1, 0, {}}, {2, 1, 1, {0, 1}}, {6, 4, 2, {0, 4, 1, 2, 3, 5}}, {8, 5, 3, {0, 6, 1, 2, 3, 4, 5, 7}},
      {2, 2, 0, {1, 255}}};
  static const std::uint32_t rates[] = {48000, 44100, 96000, 8000, 192000};
  const audio::OpusLayout& layout = layouts[in.take(1) % std::size(layouts)];
  const auto channels = static_cast<std::uint16_t>(in.take(1) % 8 + 1);
  const std::uint32_t rate = rates[in.take(1) % std::size(rates)];

  auto packets = audio::PacketRing::create(audio::kPacketRingRecords);
  auto log = audio::LogRing::create(64);
  auto tap = audio::SampleRing::create(4096);
  auto shared = std::make_shared<audio::AudioShared>();
  auto playout = audio::AudioPlayout::create(
      layout, channels, rate,
      audio::AudioPlayout::Links{std::move(packets.consumer), shared, std::move(log.producer), std::move(tap.producer)});
  if (!playout) __builtin_trap();  // every layout above is one libopus takes
  std::vector<float> buffer;
  while (in.has(1)) {
    const std::uint8_t op = static_cast<std::uint8_t>(in.take(1) % 8);
    if (op <= 4) {
      audio::AudioPacket packet;
      packet.seq = static_cast<std::uint16_t>(in.take(2));
      packet.len = static_cast<std::uint16_t>(in.take(2));
      packet.ts_us = static_cast<std::int64_t>(in.take(4));
      packet.arrived_us = static_cast<std::int64_t>(in.take(4));
      const std::size_t bytes = std::min<std::size_t>({packet.len, in.n, packet.data.size()});
      std::memcpy(packet.data.data(), in.p, bytes);
      in.p += bytes;
      in.n -= bytes;
      (void)packets.producer.push(packet);
    } else if (op == 5) {
      buffer.assign(static_cast<std::size_t>(in.take(1)) * 8 * channels, 1.0F);
      (*playout)->render(buffer);
    } else if (op == 6) {
      shared->muted = !shared->muted;
    } else {
      while (log.consumer.pop()) {
      }
      while (tap.consumer.pop()) {
      }
    }
  }
  return 0;
}
