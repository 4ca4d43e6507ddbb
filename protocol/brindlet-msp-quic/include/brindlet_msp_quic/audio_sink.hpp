// The sending end behind a session's audio outlet. Every encoded sound packet
// (an Opus packet of one block, typically 10 ms) goes out at once as one
// datagram of the session's binding, without pacing and without parity.
// Instead of parity each datagram repeats the previous one or two packets
// (redundancy, fixed when the track is configured), newest first, so that the
// receiver can fill a lost packet from the next datagram.
//
// Audio datagram body (little-endian, after the session's datagram prefix):
//   0 u16 track, 2 u8 kind 3, 3 u8 flags (bits 0-1: r copies), 4 u16 sequence,
//   6 u64 time (µs), 14 u16 payload length n, 16 payload, then r copies, each
//   u16 length and bytes: first the previous packet, then the one before.
// Sealed sessions seal the body as one datagram (24 bytes more).
//
// A datagram never exceeds the session's max_datagram: copies that would
// make it too large are left out, the oldest first, down to none.
//
// Threading: one `AudioSink` is used by one thread at a time (the audio
// pipeline's); the track's mutex is held only to read its configuration, the
// seal's lock only while one datagram is sealed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "brindlet_msp/track_config.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/ring.hpp"
#include "brindlet_msp_quic/session.hpp"
#include "brindlet_msp_quic/sink.hpp"

namespace brindlet_msp_quic::session {

/// What a session keeps of one open audio track (in its registry by number).
struct AudioTrackState {
  explicit AudioTrackState(std::uint16_t track_number) : track(track_number) {}

  /// Guards `config`.
  std::mutex mutex;
  /// Absent until the track is configured; until then packets are dropped.
  std::optional<brindlet_msp::AudioConfig> config;
  std::atomic<std::uint64_t> packets_sent{0};
  /// Packets dropped for lack of ring space.
  std::atomic<std::uint64_t> packets_dropped{0};
  const std::uint16_t track;
};

}  // namespace brindlet_msp_quic::session

namespace brindlet_msp_quic::audio {

/// The largest payload of one sound packet.
inline constexpr std::size_t max_payload = 1'500;
/// The fixed part of an audio datagram body before the payload.
inline constexpr std::size_t body_header = 16;
/// The largest plain body: 16 + 3 × (2 + 1,500).
inline constexpr std::size_t max_body = 4'522;

/// One encoded sound packet.
struct SoundPacket {
  std::uint64_t time_us = 0;
  std::span<const std::uint8_t> payload;
  std::uint16_t sequence = 0;
};

/// The body length of a packet of `payload` bytes with `copies`.
std::size_t body_size(std::size_t payload, std::span<const std::span<const std::uint8_t>> copies);

/// Writes the body of `packet` on `track` with up to two redundant copies
/// (copies[0] the previous packet, copies[1] the one before; an empty copy is
/// a missing one) into `out`. Errors: a copy after a missing one, "invalid
/// redundancy: gap in redundant packets"; a payload or copy over 65,535
/// bytes, "message too large: {} bytes"; `out` too small, "output buffer too
/// small: needed {} bytes, had {}". Returns the body length.
std::expected<std::size_t, brindlet_msp::WireError> encode_packet(
    std::uint16_t track, const SoundPacket& packet, const std::array<std::span<const std::uint8_t>, 2>& copies,
    std::span<std::uint8_t> out);

/// See the file comment.
class AudioSink {
 public:
  /// `max_datagram`: the largest datagram the session may send after its
  /// prefix (the smaller of the binding's and the client's); 0 takes the
  /// binding's.
  AudioSink(std::shared_ptr<session::SessionShared> session, std::shared_ptr<session::AudioTrackState> track,
            std::size_t max_datagram = 0);

  /// Sends one packet. Ok also when the track is not configured yet (the
  /// packet is dropped and forgotten). Refusals: "peer gone" (session closing
  /// or link closed), "send queue full, frame dropped" (no ring space; counted),
  /// an encoding or sealing failure, a datagram the link refuses.
  std::expected<void, sink::SendError> send(const SoundPacket& packet);

 private:
  struct Kept {
    std::array<std::uint8_t, max_payload> bytes{};
    std::size_t length = 0;
    std::span<const std::uint8_t> view() const { return {bytes.data(), length}; }
  };

  // First, so it goes last: after the session it counts.
  session::SinkLease session_lease_;
  std::shared_ptr<session::SessionShared> session_;
  std::shared_ptr<session::AudioTrackState> track_;
  std::size_t max_datagram_;
  ring::PacketRing ring_;
  std::vector<std::uint8_t> scratch_;
  Kept previous_;
  Kept before_;
};

}  // namespace brindlet_msp_quic::audio
