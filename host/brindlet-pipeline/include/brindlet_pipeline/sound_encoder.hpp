#pragma once
// The Opus encoder of the sound track: each 10 ms block of 48 kHz stereo sound
// becomes one Opus packet, made by libopus's multistream encoder set up as one
// coupled stereo stream, tuned for music (complexity 10) with in-band forward
// error correction against the loss viewers report.
//
// Threading: made by the sound chain's build, used only by its worker thread and
// destroyed when the chain's run ends; nothing survives a rebuild.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "brindlet_pipeline/sound_source.hpp"

struct OpusMSEncoder;

namespace brindlet_pipeline {

/// How the channels of a block map onto Opus streams.
struct OpusLayout {
  std::uint8_t channels = 2;
  std::uint8_t streams = 1;
  std::uint8_t coupled_streams = 1;
  /// The channel mapping table; only the first `channels` entries are used.
  std::array<std::uint8_t, 8> mapping{0, 1, 2, 3, 4, 5, 6, 7};
  std::uint32_t default_bitrate_bps = 96000;
  bool operator==(const OpusLayout&) const = default;
};

/// The sound track's layout: one coupled stereo stream.
inline constexpr OpusLayout kSoundTrackLayout{};

/// What an encoder is set to.
struct EncoderSettings {
  std::uint32_t sample_rate = 48000;
  std::uint32_t block_frames = 480;
  std::uint8_t channels = 2;
  std::uint32_t bitrate_bps = 0;
  std::uint8_t packet_loss = 0;  ///< expected loss in percent, 0..100
  std::uint8_t complexity = 10;
  bool inband_fec = true;
  bool operator==(const EncoderSettings&) const = default;
};

/// The encoder the sound chain drives. Failures of libopus are `Other` errors
/// with the text "{call}: {libopus's error string} ({code})".
class SoundEncoder {
 public:
  virtual ~SoundEncoder() = default;
  /// Encodes one block into `out` and answers the packet's length. A block whose
  /// rate, channels or length differ from the encoder's is refused with
  /// `FormatNotSupported` "block does not match the encoder format".
  virtual std::expected<std::size_t, AudioError> encode(const AudioBlock& block, std::span<std::uint8_t> out) = 0;
  /// The longest packet it may make given room: 4000 bytes.
  virtual std::size_t max_packet_bytes() const = 0;
  virtual EncoderSettings settings() const = 0;
  /// A new bitrate in bits a second; refused, the current one stays.
  virtual std::expected<void, AudioError> set_bitrate(std::uint32_t bps) = 0;
  /// The expected packet loss in percent (above 100 counts as 100).
  virtual std::expected<void, AudioError> set_packet_loss(std::uint8_t percent) = 0;
};

/// The encoder on libopus's multistream encoder.
class OpusSoundEncoder final : public SoundEncoder {
 public:
  /// Makes an encoder for `layout` starting at `bitrate_bps`: created at 48000 Hz
  /// for general audio, then set, in this order, to the bitrate, complexity 10,
  /// the music signal, in-band FEC on and 0 % expected loss, and asked for its
  /// lookahead. The first failing call ends the making with its libopus text
  /// (the encoder is destroyed first).
  static std::expected<std::unique_ptr<OpusSoundEncoder>, AudioError> create(const OpusLayout& layout,
                                                                            std::uint32_t bitrate_bps);
  ~OpusSoundEncoder() override;
  OpusSoundEncoder(const OpusSoundEncoder&) = delete;
  OpusSoundEncoder& operator=(const OpusSoundEncoder&) = delete;

  std::expected<std::size_t, AudioError> encode(const AudioBlock& block, std::span<std::uint8_t> out) override;
  std::size_t max_packet_bytes() const override { return 4000; }
  EncoderSettings settings() const override { return settings_; }
  std::expected<void, AudioError> set_bitrate(std::uint32_t bps) override;
  std::expected<void, AudioError> set_packet_loss(std::uint8_t percent) override;

  /// The encoder's lookahead in samples (0 when libopus answered a negative one).
  std::uint32_t lookahead() const { return lookahead_; }
  /// The libopus encoder itself, for reading its settings back.
  OpusMSEncoder* native() const { return encoder_; }

 private:
  OpusSoundEncoder(OpusMSEncoder* encoder, std::uint32_t lookahead, const OpusLayout& layout,
                   std::uint32_t bitrate_bps);

  OpusMSEncoder* encoder_;
  std::uint32_t lookahead_;
  EncoderSettings settings_;
};

/// The text of a libopus failure: "{call}: {opus_strerror(code)} ({code})".
AudioError opus_failure(std::string_view call, int code);

}  // namespace brindlet_pipeline
