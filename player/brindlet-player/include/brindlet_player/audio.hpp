// Sound playout: the host's Opus packets turned into continuous sound inside
// the output device's real-time render callback.
//
// The net thread pushes `AudioPacket`s into a `PacketRing`; `AudioPlayout::render`
// takes them, keeps them in a 64-slot jitter queue, holds back a target delay
// that follows the measured arrival jitter, decodes in sequence order (repairing
// a lost packet from its successor's forward error correction or by
// concealment), and plays slightly faster or slower than real time to steer the
// queued audio towards the target. It meets other threads only through
// `PacketRing`s and the atomics of `AudioShared`: `render` never takes a lock,
// waits or allocates.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "brindlet_media/packet_ring.hpp"
#include "brindlet_player/audio_device.hpp"
#include "brindlet_player/audio_shared.hpp"
#include "brindlet_msp/track_config.hpp"

struct OpusMSDecoder;

namespace brindlet_player::audio {

/// Largest Opus payload of one packet.
inline constexpr std::size_t kMaxPacketBytes = 1275;
/// Decoding always runs at this rate; frame counts of the playout are at it.
inline constexpr std::uint32_t kDecodeRate = 48000;
/// Frames of one packet (10 ms at 48 kHz).
inline constexpr std::uint32_t kPacketFrames = 480;
/// Slots of the jitter queue; the slot of sequence number s is s mod 64.
inline constexpr std::size_t kJitterSlots = 64;
/// Records of the packet ring from the net thread.
inline constexpr std::size_t kPacketRingRecords = 256;
/// Records of the packet-log ring to the evidence tap.
inline constexpr std::size_t kLogRingRecords = 4096;

/// One received packet, as the session loop hands it to the playout.
struct AudioPacket {
  std::int64_t ts_us = 0;       ///< host media time; 0: unknown
  std::int64_t arrived_us = 0;  ///< Player process clock at arrival
  std::uint16_t seq = 0;        ///< +1 per packet, wrapping at 65536
  std::uint16_t len = 0;        ///< payload bytes; above 1275 the packet does not decode
  std::array<std::uint8_t, kMaxPacketBytes> data{};
};

/// One slot of the jitter queue.
struct JitterSlot {
  std::uint64_t occupied = 0;  ///< 1: `packet` is held
  AudioPacket packet;
};

/// One playout event handed to the evidence tap. `kind` is the letter of the
/// event: p arrived, d decoded, c concealed, t trimmed, r ready, u underrun.
struct PacketLogEntry {
  std::int64_t ts_us = 0;
  std::int64_t arrived_us = 0;
  std::int64_t now_us = 0;  ///< process clock when written
  std::uint32_t queued = 0;
  std::uint16_t seq = 0;
  std::uint8_t kind = 0;
};

using PacketRing = brindlet_media::PacketRing<AudioPacket>;
using LogRing = brindlet_media::PacketRing<PacketLogEntry>;
using SampleRing = brindlet_media::PacketRing<float>;

/// The decoder layout of an audio track: up to 8 channels over `streams` Opus
/// streams, the first `coupled_streams` of them stereo. `mapping` names each
/// output channel's decoded channel (255: silence); entries past `channels` are
/// 0, so a mono layout written with no mapping and one written [0] are equal.
struct OpusLayout {
  std::uint8_t channels = 0;
  std::uint8_t streams = 0;
  std::uint8_t coupled_streams = 0;
  std::array<std::uint8_t, 8> mapping{};
  bool operator==(const OpusLayout&) const = default;
};

/// The layout to decode `config` with. With `streams` 0, 1 channel is one mono
/// stream and 2 channels one coupled stream; otherwise the layout is taken as
/// written once it is consistent. Refused: "unusable audio layout " and the
/// config's field dump.
std::expected<OpusLayout, std::string> opus_layout(const brindlet_msp::AudioConfig& config);

/// "AudioConfig { sample_rate: 48000, channels: 2, ..., mapping: [0, 1] }".
std::string describe(const brindlet_msp::AudioConfig& config);
/// "OpusLayout { channels: 2, streams: 1, coupled_streams: 1, mapping: [0, 1, 0, 0, 0, 0, 0, 0] }".
std::string describe(const OpusLayout& layout);

/// Mixes one frame of `decoded` channels (1 to 8) onto `device` channels. A
/// device with fewer channels than the stream (and more than one) gets a
/// stereo down-mix on its first two channels (centre and surrounds at −3 dB,
/// the low-frequency channel left out) and silence elsewhere; otherwise mono
/// goes to every channel and channel j to channel j, extra device channels
/// silent.
void map_channels(std::span<const float> decoded, std::span<float> device);

/// The playout. Made by `start_output` (or `AudioPlayout::create` in tests)
/// with every buffer it will ever use; from then on it belongs to the device's
/// render thread.
class AudioPlayout final : public RenderTarget {
 public:
  /// Where the playout meets the rest of the run.
  struct Links {
    PacketRing::Consumer packets;          ///< from the net thread
    std::shared_ptr<AudioShared> shared;   ///< counters, gauges, `muted`
    LogRing::Producer log;                 ///< to the evidence tap; may be detached
    SampleRing::Producer tap;              ///< to the evidence tap; may be detached
  };

  /// A playout for `layout` on a device of `device_channels` at `device_rate`;
  /// sets the shared target to 20 ms. Fails with "opus multistream decoder
  /// {layout} ({code})" when libopus refuses the layout.
  static std::expected<std::unique_ptr<AudioPlayout>, std::string> create(const OpusLayout& layout,
                                                                          std::uint16_t device_channels,
                                                                          std::uint32_t device_rate, Links links);
  ~AudioPlayout() override;
  AudioPlayout(const AudioPlayout&) = delete;
  AudioPlayout& operator=(const AudioPlayout&) = delete;

  /// Fills `buffer` (frames × device channels interleaved floats) completely,
  /// with silence where there is nothing to play. Real-time safe.
  void render(std::span<float> buffer) override;
  /// `render` for a call that began at `now_us` on the process clock: a call
  /// later than the device's buffer lasts found the device run dry, and counts
  /// as an underrun like a buffer the playout could not fill.
  void render_at(std::span<float> buffer, std::uint64_t now_us);
  /// Updates the delay estimate with one arriving packet.
  void note_arrival(std::int64_t ts_us, std::int64_t arrived_us);
  /// One step of decoding; false when nothing could be produced.
  bool decode_next(bool allow_concealment);
  /// Writes the gauges into `AudioShared`.
  void publish_stats();

  /// Hands the playout the evidence tap's producer ends. Only before the
  /// stream starts.
  void attach_evidence(LogRing::Producer log, SampleRing::Producer tap);

  /// The device's rate, when the stream opened at another rate than asked.
  /// Only before the stream starts.
  void set_device_rate(std::uint32_t rate);
  /// How many device frames the device was asked to hold ahead of what it
  /// plays (0: unknown, no call is judged late). Only before the stream
  /// starts. The server may grant less: what the device takes in the calls
  /// that come at once at its start, filling its buffer, is what it holds.
  void set_device_buffer(std::uint32_t frames) { device_buffer_frames_ = frames; }
  /// The device frames it was found to hold (0 until its first fill is over).
  std::uint32_t device_depth() const { return device_depth_; }

  std::uint16_t device_channels() const { return device_channels_; }
  std::uint32_t device_rate() const { return device_rate_; }
  /// Decoded frames per device frame at zero speed offset.
  double step() const { return step_; }

 private:
  AudioPlayout() = default;
  void intake();
  void store(const AudioPacket& packet);
  void reset_to(std::uint16_t seq);
  double decayed_jitter() const;
  std::int64_t target_ms() const;
  std::uint32_t packets_ahead() const;
  std::uint32_t queued() const { return pending_ + kPacketFrames * packets_ahead(); }
  void append(std::size_t frames);
  void begin_seam();
  void log(char kind, std::uint16_t seq, std::int64_t ts_us, std::int64_t arrived_us, std::uint32_t queued);
  void hand_to_tap(std::span<const float> buffer);

  std::uint16_t device_channels_ = 2;
  std::uint32_t device_rate_ = kDecodeRate;
  std::shared_ptr<AudioShared> shared_;
  std::unique_ptr<float[]> pcm_;   // channels × 5760
  std::unique_ptr<float[]> ring_;  // channels × 48000, interleaved
  std::uint32_t read_pos_ = 0;
  std::uint32_t pending_ = 0;
  std::uint8_t channels_ = 1;
  std::array<std::int64_t, 256> history_{};
  std::uint32_t history_count_ = 0;
  std::uint32_t history_next_ = 0;
  double jitter_ms_ = 0;
  std::uint64_t jitter_at_ = 0;
  std::uint64_t clock_ = 0;
  std::int64_t speed_ppm_ = 0;
  double frac_ = 0;
  double step_ = 1.0;
  std::uint32_t fade_in_ = 0;
  LogRing::Producer log_;
  SampleRing::Producer tap_;
  PacketRing::Consumer packets_;
  std::unique_ptr<JitterSlot[]> slots_;
  OpusMSDecoder* decoder_ = nullptr;
  bool has_next_ = false;
  std::uint16_t next_ = 0;
  std::uint8_t concealed_in_row_ = 0;
  bool priming_ = true;
  bool crossfade_ = false;
  std::uint32_t device_buffer_frames_ = 0;
  std::uint64_t last_call_us_ = 0;
  std::uint32_t device_depth_ = 0;  // found in the first fill
  std::uint32_t first_fill_ = 0;    // frames of the first fill so far
};

}  // namespace brindlet_player::audio
