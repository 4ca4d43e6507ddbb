// The Player's sound intake over any sequence of datagrams: the first byte
// picks the ring's size and how often it is drained, then each datagram is
// a u16 length and its bytes. Nothing above 1,275 bytes may reach the ring,
// and no datagram delivers more than its three packets.
#include <cstddef>
#include <cstdint>

#include "brindlet_player/net/sound_intake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint64_t capacity = (data[0] & 0x0F) + 1;
  const unsigned drain_every = (data[0] >> 4) + 1;
  auto ring = brindlet_player::audio::PacketRing::create(capacity);
  brindlet_player::net::SoundIntake intake;
  brindlet_player::StatsCounters shared;
  std::size_t at = 1;
  unsigned n = 0;
  std::uint64_t now = 1'000;
  while (at + 2 <= size) {
    const std::size_t len = std::size_t{data[at]} | std::size_t{data[at + 1]} << 8;
    at += 2;
    const std::size_t take = len < size - at ? len : size - at;
    const unsigned delivered = intake.take({data + at, take}, now, &ring.producer, shared);
    if (delivered > 3) __builtin_trap();
    at += take;
    now += 10'000;
    if (++n % drain_every == 0) {
      while (auto p = ring.consumer.pop()) {
        if (p->len > brindlet_player::audio::kMaxPacketBytes) __builtin_trap();
        if (p->arrived_us <= 0) __builtin_trap();
      }
    }
  }
  if (shared.audio_packets.load() != n) __builtin_trap();
  return 0;
}
