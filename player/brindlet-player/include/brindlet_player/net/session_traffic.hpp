// `SessionTraffic`: the datagrams, receiver reports and statistics of one
// connection, put together for the session's handlers. It owns the sends
// (`PlayerSends`), the sound intake (`SoundIntake`) and the statistics
// (`SessionStats`), sends each receiver report as a datagram and emits the
// `stats` event. What the track configuration settles (the video and voice
// track numbers, the audio output's ring) and the reassembler's counters are
// handed in by the handlers that keep them.
//
// Threading: the net thread alone, one call at a time.
#pragma once

#include <functional>
#include <optional>

#include "brindlet_player/net/player_sends.hpp"
#include "brindlet_player/net/session_runner.hpp"
#include "brindlet_player/net/session_stats.hpp"
#include "brindlet_player/net/sound_intake.hpp"

namespace brindlet_player::net {

struct TrafficParts {
  /// The records streams of `input` and `clipboard`; absent: reliable
  /// records are dropped.
  OpenRecordStream open_stream;
  /// Where the `stats` event goes; absent: `events::emit`.
  std::function<void(const Event&)> emit;
  /// The Player clock (µs); absent: `brindlet_media::now_us`.
  std::function<std::uint64_t()> player_us;
};

class SessionTraffic {
 public:
  SessionTraffic(const ConnectionContext& context, TrafficParts parts);

  PlayerSends& sends() { return sends_; }
  SessionStats& stats() { return stats_; }

  /// A sound datagram into `ring` (null: no audio output).
  unsigned on_sound(std::span<const std::uint8_t> datagram, std::uint64_t player_us,
                    audio::PacketRing::Producer* ring);
  /// The host's sending status and timing frames; other actions are not ours.
  void on_control(ControlAction action, std::span<const std::uint8_t> body);
  /// A clipboard record command goes out; other commands are not ours.
  Task<void> on_command(const NetCommand& command);

  /// The report tick: fills the receiver report from `counters` and the
  /// round trip (the QUIC connection's, else the newest clock sample's), and
  /// sends it.
  void report(const ReceptionCounters& counters);
  /// Right after a report: the `stats` event, when a second has passed.
  void emit_stats();

 private:
  std::uint64_t now_us() const;

  const ConnectionContext& context_;
  TrafficParts parts_;
  PlayerSends sends_;
  SoundIntake sound_;
  SessionStats stats_;
};

}  // namespace brindlet_player::net
