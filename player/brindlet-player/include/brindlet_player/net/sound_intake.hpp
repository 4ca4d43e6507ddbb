// `SoundIntake`: the host's sound datagrams into the audio output's packet
// ring. Each datagram carries a primary packet and up to two older ones again
// (the packets one and two before, for a lost datagram's sake); every packet
// covers 10 ms, so the older copies are timed 10 and 20 ms earlier. A packet
// goes into the ring once: a 64-entry table, indexed by sequence number
// modulo 64, holds the number last delivered in each slot. A packet the ring
// cannot take (full, or no audio output) is not marked, so that a later copy
// can still deliver it.
//
// Threading: the net thread alone (the ring's single producer).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "brindlet_player/audio.hpp"
#include "brindlet_player/stats_counters.hpp"

namespace brindlet_player::net {

class SoundIntake {
 public:
  static constexpr std::size_t table_slots = 64;
  /// Time one packet covers.
  static constexpr std::uint64_t packet_us = 10'000;

  SoundIntake();

  /// One sound datagram (plain, unit header first) arrived at `player_us`:
  /// counted in `shared`'s sound packets, read, and its packets pushed into
  /// `ring` (null: no audio output) oldest first. Returns how many went in.
  /// A datagram that does not read delivers nothing.
  unsigned take(std::span<const std::uint8_t> datagram, std::uint64_t player_us, audio::PacketRing::Producer* ring,
                StatsCounters& shared);

  /// Forgets every delivered number (a new audio track starts afresh).
  void reset();

 private:
  bool deliver(std::uint16_t sequence, std::uint64_t time_us, std::span<const std::uint8_t> payload,
               std::uint64_t player_us, audio::PacketRing::Producer* ring);

  /// The number last delivered in each slot; -1: none yet.
  std::array<std::int32_t, table_slots> delivered_{};
  /// The ring entry being filled: built in place, so that a packet costs one
  /// payload copy into it and the ring's copy.
  audio::AudioPacket scratch_{};
};

}  // namespace brindlet_player::net
