#include "brindlet_player/net/sound_intake.hpp"

#include <cstring>

#include "brindlet_msp/host_messages.hpp"

namespace brindlet_player::net {

SoundIntake::SoundIntake() { reset(); }

void SoundIntake::reset() { delivered_.fill(-1); }

bool SoundIntake::deliver(std::uint16_t sequence, std::uint64_t time_us, std::span<const std::uint8_t> payload,
                          std::uint64_t player_us, audio::PacketRing::Producer* ring) {
  if (payload.size() > audio::kMaxPacketBytes) return false;
  auto& slot = delivered_[sequence % table_slots];
  if (slot == sequence) return false;
  if (ring == nullptr || !*ring) return false;
  scratch_.ts_us = static_cast<std::int64_t>(time_us);
  scratch_.arrived_us = static_cast<std::int64_t>(player_us);
  scratch_.seq = sequence;
  scratch_.len = static_cast<std::uint16_t>(payload.size());
  std::memcpy(scratch_.data.data(), payload.data(), payload.size());
  if (!ring->push(scratch_)) return false;
  slot = sequence;
  return true;
}

unsigned SoundIntake::take(std::span<const std::uint8_t> datagram, std::uint64_t player_us,
                           audio::PacketRing::Producer* ring, StatsCounters& shared) {
  // The net thread is the counter's only writer (the statistics that take it
  // run there too), so a plain store does: a locked add would wait for the
  // ring's stores of the previous packet to drain, on every datagram.
  auto& packets = shared.audio_packets;
  packets.store(packets.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  const auto sound = brindlet_msp::SoundDatagram::parse(datagram);
  if (!sound) return 0;
  const std::uint16_t s = sound->sequence;
  const std::uint64_t t = sound->time_us;
  const auto earlier = [t](std::uint64_t by) { return t > by ? t - by : 0; };
  unsigned delivered = 0;
  if (sound->before_previous &&
      deliver(static_cast<std::uint16_t>(s - 2), earlier(2 * packet_us), *sound->before_previous, player_us, ring)) {
    ++delivered;
  }
  if (sound->previous &&
      deliver(static_cast<std::uint16_t>(s - 1), earlier(packet_us), *sound->previous, player_us, ring)) {
    ++delivered;
  }
  if (deliver(s, t, sound->primary, player_us, ring)) ++delivered;
  return delivered;
}

}  // namespace brindlet_player::net
