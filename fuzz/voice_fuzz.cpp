// Drives the voice hub as hostile viewers and a strange device would: the input is a
// list of steps, each a packet (any payload, sequence number, sender time and
// arrival), a render (any length, nominal and used rate, time) or a change of
// sessions and talkers. Nothing may crash, the mix stays within [-1, 1], and every
// session's buffer, target and resampler stay within their bounds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "brindlet_voice/hub.hpp"

namespace {

namespace bv = brindlet_voice;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool done() const { return at >= size; }
  std::uint64_t take(std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | (at < size ? data[at++] : 0);
    return v;
  }
};

void check(bv::SessionVoice& v) {
  if (v.ring_fill > bv::ring_samples || !(v.frac >= 0.0 && v.frac < 1.0)) __builtin_trap();
  if (!(v.ratio >= 0.995 && v.ratio <= 1.005) || v.target_ms < 20 || v.target_ms > 120) __builtin_trap();
  if (!(std::abs(v.integral) <= 0.005)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bv::VoiceHub hub;
  Reader in{data, size};
  std::uint64_t now = 1'000'000;
  std::vector<float> mono(9000);
  std::vector<std::uint8_t> payload;
  constexpr std::uint32_t nominal[] = {48000, 44100, 16000, 96000, 0, 1, 8000, 192000};
  while (!in.done()) {
    const auto op = static_cast<std::uint8_t>(in.take(1));
    const std::uint64_t session = ((op >> 2) & 3) % 3;
    switch (op & 3) {
      case 0: {  // a packet
        const auto seq = static_cast<std::uint16_t>(in.take(2));
        const std::uint64_t sent = in.take(8);
        now += in.take(2) * 16;
        const std::size_t len = in.take(2) % 1400;
        payload.assign(len, 0);
        for (auto& b : payload) b = static_cast<std::uint8_t>(in.take(1));
        hub.accept(session, brindlet_pipeline::VoicePacket{payload, sent, now, seq});
        break;
      }
      case 1: {  // a render
        const auto frames = static_cast<std::uint32_t>(in.take(2) % mono.size());
        const std::uint32_t rate = nominal[in.take(1) % 8];
        const std::uint64_t bits = in.take(8);
        double used;
        std::memcpy(&used, &bits, sizeof used);
        if ((op & 0x80) != 0) used = rate * (1.0 + static_cast<double>(static_cast<std::int8_t>(bits)) / 1000.0);
        now += in.take(2) * 16;
        hub.render(mono, frames, rate, now, used);
        for (std::uint32_t i = 0; i < frames; ++i) {
          if (!(mono[i] >= -1.0f && mono[i] <= 1.0f)) __builtin_trap();
        }
        break;
      }
      case 2:
        if ((op & 0x40) != 0) {
          hub.set_talker(session, {(op & 0x20) != 0 ? "ann" : "bob", "device"});
        } else {
          (void)hub.open(session);
        }
        break;
      default:
        if ((op & 0x40) != 0) {
          hub.clear_talker(session);
        } else if ((op & 0x20) != 0) {
          hub.close(session);
        } else {
          hub.end_session(session);
        }
        break;
    }
    for (std::uint64_t s = 0; s < 3; ++s) hub.inspect(s, check);
  }
  (void)hub.stats();
  return 0;
}
