// One talking session's voice: its jitter buffer of 32 slots keyed by extended
// sequence number, the playout target that follows the network's jitter, the Opus
// decoder, the ring of decoded 48 kHz samples and the state of its resampler.
//
// The sender sends one 10 ms mono Opus packet at a time. `store` files a packet
// (duplicates, late packets, sequence jumps, overwrites and trimming are decided
// here); `pull` hands the render one decoded frame at a time, rebuilding a lost frame
// from the next packet's redundancy when it can, concealing it otherwise, holding up
// to three frames for a packet that may still come, and stopping when the buffer runs
// dry. Every buffer is allocated by `create`: storing and pulling allocate nothing.
//
// A `SessionVoice` is not locked by itself: the `VoiceHub` that owns it serialises
// every call under its one mutex.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct OpusDecoder;

namespace brindlet_voice {

/// The media format of a voice: 48 kHz mono, 10 ms frames.
inline constexpr std::uint32_t voice_rate = 48000;
inline constexpr std::size_t frame_samples = 480;
/// Longest payload a slot keeps (the longest Opus packet).
inline constexpr std::size_t max_payload = 1275;
inline constexpr std::size_t slot_count = 32;
/// Decoded samples waiting for the resampler: four frames.
inline constexpr std::size_t ring_samples = 1920;
/// Longest render chunk, and the size of a session's output buffer.
inline constexpr std::size_t chunk_frames = 8192;

/// A libopus failure as people read it: "{call}: {libopus's text} ({code})".
[[nodiscard]] std::string opus_failure(std::string_view call, int code);

/// The playout target in ms for an interarrival jitter and a peak excess transit (µs)
/// and the device's callback period (ms): three jitters, or the peak plus 10 ms,
/// plus one frame, never under one period plus a frame, within 20 to 120 ms.
[[nodiscard]] std::uint32_t target_rule(double jitter_us, double peak_us, std::uint32_t period_ms) noexcept;

/// One jitter slot.
struct VoiceSlot {
  std::uint64_t seq = 0;  ///< extended sequence number
  std::uint64_t len = 0;
  std::array<std::uint8_t, max_payload> payload{};
  bool present = false;
};

/// Playout states.
enum class Playout : std::uint8_t { idle = 0, buffering = 1, playing = 2 };

/// The owner of a libopus decoder.
struct OpusDecoderFree {
  void operator()(OpusDecoder* decoder) const noexcept;
};

/// One session's voice state; the fields are the buffer's whole state, read by the
/// render and by tests.
struct SessionVoice {
  /// A session's fresh state with its decoder (48 kHz, mono). Fails with the text
  /// "opus_decoder_create: {libopus's text} ({code})".
  [[nodiscard]] static std::expected<std::unique_ptr<SessionVoice>, std::string> create();

  /// Files one packet (payload of 1 to 1275 bytes; others are ignored here) with its
  /// 16-bit sequence number and the sender's and the arrival times. Never fails.
  void store(std::span<const std::uint8_t> payload, std::uint16_t seq, std::uint64_t sent_us,
             std::uint64_t arrived_us) noexcept;

  /// Appends one decoded frame to the ring (as much as fits) and answers true, or
  /// answers false for silence: the buffer is still filling, idle or ran dry.
  bool pull() noexcept;

  /// The buffered span in ms: (last + 1 - next) × 10, 0 when nothing is ahead.
  [[nodiscard]] std::uint64_t buffered_ms() const noexcept;

  /// Empties the jitter state as when a talker is cleared: slots, `last`, playout,
  /// arrival statistics, `next`, counters, streaks and `period_ms` go; the target is
  /// 20 ms again. The decoder, ring, depth and resampler stay.
  void reset_jitter() noexcept;

  /// Empties the resampler after silence: ring, fraction and history go, the depth is
  /// forgotten and the integral is 0; step, ratio and rates stay.
  void reset_resampler() noexcept;

  /// Recomputes `target_ms` from the arrival statistics and `period_ms`.
  void retarget() noexcept;

  // Jitter buffer.
  bool has_last = false;
  std::uint64_t last = 0;
  bool has_prev_transit = false;
  std::int64_t prev_transit = 0;
  bool has_min = false;
  double min_transit = 0.0;
  std::array<VoiceSlot, slot_count> slots{};
  std::uint64_t next = 0;
  double jitter = 0.0;
  double peak = 0.0;
  std::uint64_t received = 0, duplicates = 0, late = 0, decoded = 0, fec = 0, concealed = 0, dry = 0, trimmed = 0,
                restarts = 0, overwritten = 0, held = 0;
  std::uint32_t conceal_streak = 0, hold_streak = 0;
  std::uint32_t period_ms = 0;
  std::uint32_t target_ms = 20;
  Playout state = Playout::idle;
  // Drift controller (the render).
  bool has_depth = false;
  double depth_ms = 0.0;
  double integral = 0.0;
  bool has_arrival = false;
  std::uint64_t last_arrival = 0;
  bool has_render = false;
  std::uint64_t last_render = 0;
  // Decoding and resampling.
  std::unique_ptr<OpusDecoder, OpusDecoderFree> decoder;
  std::array<float, ring_samples> ring{};
  std::uint64_t ring_read = 0, ring_fill = 0;
  std::array<float, chunk_frames> out{};
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  double in_rate = 48000.0;
  double step = 1.0;
  double ratio = 1.0;
  double frac = 0.0;
  double used_rate = 48000.0;
  std::uint32_t nominal_rate = 48000;
  std::array<float, frame_samples> decoded_frame{};

 private:
  SessionVoice() = default;
  void restart() noexcept;
  /// Decodes into `decoded_frame`: the packet (with its redundancy when `fec`), a loss
  /// in its place when that fails, then zeros.
  void decode(const VoiceSlot* slot, bool fec) noexcept;
  void append_frame() noexcept;
  [[nodiscard]] VoiceSlot* holding(std::uint64_t e) noexcept;
};

}  // namespace brindlet_voice
