// The sound track's encoder on libopus's multistream encoder.
#include "brindlet_pipeline/sound_encoder.hpp"

#include <algorithm>
#include <climits>

#include <fmt/format.h>
#include <opus/opus_multistream.h>

namespace brindlet_pipeline {

// Names the failed call, libopus's own text and the code, for example
// "opus_multistream_encoder_create: memory allocation failed (-7)".
AudioError opus_failure(std::string_view call, int code) {
  return AudioError{AudioError::Other{fmt::format("{}: {} ({})", call, opus_strerror(code), code)}};
}

// Creates the libopus encoder, configures it and only then wraps it. Until the last statement the
// raw pointer belongs to this function, so each failure after creation must destroy it here.
std::expected<std::unique_ptr<OpusSoundEncoder>, AudioError> OpusSoundEncoder::create(const OpusLayout& layout,
                                                                                   std::uint32_t bitrate_bps) {
  int error = OPUS_OK;
  OpusMSEncoder* encoder = opus_multistream_encoder_create(48000, layout.channels, layout.streams,
                                                           layout.coupled_streams, layout.mapping.data(),
                                                           OPUS_APPLICATION_AUDIO, &error);
  // A null encoder with an OK code is reported as an allocation failure, so the message never
  // claims success.
  if (encoder == nullptr) {
    return std::unexpected(opus_failure("opus_multistream_encoder_create", error == OPUS_OK ? OPUS_ALLOC_FAIL : error));
  }
  // Each step in turn; the first refusal destroys the encoder and names its call.
  int rc = opus_multistream_encoder_ctl(encoder, OPUS_SET_BITRATE(static_cast<opus_int32>(bitrate_bps)));
  if (rc == OPUS_OK) rc = opus_multistream_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(10));
  if (rc == OPUS_OK) rc = opus_multistream_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
  if (rc == OPUS_OK) rc = opus_multistream_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
  // In-band FEC is switched on above but adds nothing while the expected loss is 0;
  // set_packet_loss raises it later.
  if (rc == OPUS_OK) rc = opus_multistream_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(0));
  // Kept in step with the request being made, so the shared error path below names the right one.
  const char* call = "opus_multistream_encoder_ctl";
  opus_int32 lookahead = 0;
  if (rc == OPUS_OK) {
    call = "OPUS_GET_LOOKAHEAD";
    rc = opus_multistream_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
  }
  if (rc != OPUS_OK) {
    opus_multistream_encoder_destroy(encoder);
    return std::unexpected(opus_failure(call, rc));
  }
  // The new object takes over the encoder. A negative lookahead is raised to 0 before the cast, as
  // -1 would otherwise turn into 4,294,967,295.
  return std::unique_ptr<OpusSoundEncoder>(new OpusSoundEncoder(
      encoder, static_cast<std::uint32_t>(std::max<opus_int32>(lookahead, 0)), layout, bitrate_bps));
}

// Takes ownership of an encoder that is already configured. The settings record what create
// applied, and encode later checks blocks against them.
OpusSoundEncoder::OpusSoundEncoder(OpusMSEncoder* encoder, std::uint32_t lookahead, const OpusLayout& layout,
                                   std::uint32_t bitrate_bps)
    : encoder_(encoder), lookahead_(lookahead) {
  settings_.channels = layout.channels;
  settings_.bitrate_bps = bitrate_bps;
}

OpusSoundEncoder::~OpusSoundEncoder() { opus_multistream_encoder_destroy(encoder_); }

// Encodes exactly one block and returns the bytes written to out. libopus gets a bare pointer and
// a frame count, so a short block would be read past its end; hence the exact check. Two channels
// of 480 frames must bring 960 samples.
std::expected<std::size_t, AudioError> OpusSoundEncoder::encode(const AudioBlock& block, std::span<std::uint8_t> out) {
  if (block.format.sample_rate != settings_.sample_rate || block.format.channels != settings_.channels ||
      block.format.block_frames != settings_.block_frames ||
      block.samples.size() != std::size_t{settings_.channels} * settings_.block_frames) {
    return std::unexpected(AudioError{AudioError::FormatNotSupported{"block does not match the encoder format"}});
  }
  // libopus takes a signed 32-bit size, and an uncapped larger buffer could arrive as a negative
  // number.
  const auto room = static_cast<opus_int32>(std::min<std::size_t>(out.size(), INT32_MAX));
  const int n = opus_multistream_encode_float(encoder_, block.samples.data(), static_cast<int>(settings_.block_frames),
                                              out.data(), room);
  // Negative results are error codes; anything else is the packet's length.
  if (n < 0) return std::unexpected(opus_failure("opus_multistream_encode_float", n));
  return static_cast<std::size_t>(n);
}

std::expected<void, AudioError> OpusSoundEncoder::set_bitrate(std::uint32_t bps) {
  // libopus takes a signed value: a rate above 2^31 - 1 arrives as a negative
  // number, which it refuses, or as -1, its "as high as it goes".
  const int rc = opus_multistream_encoder_ctl(encoder_, OPUS_SET_BITRATE(static_cast<opus_int32>(bps)));
  if (rc != OPUS_OK) return std::unexpected(opus_failure("opus_multistream_encoder_ctl", rc));
  // Recorded only once libopus accepted the rate, so settings() reports what is in force.
  settings_.bitrate_bps = bps;
  return {};
}

// Values above 100 are cut, since libopus takes a percentage: 150 is both applied and recorded as
// 100. Callers that compare against settings() therefore see the cut value.
std::expected<void, AudioError> OpusSoundEncoder::set_packet_loss(std::uint8_t percent) {
  const std::uint8_t clamped = std::min<std::uint8_t>(percent, 100);
  const int rc = opus_multistream_encoder_ctl(encoder_, OPUS_SET_PACKET_LOSS_PERC(opus_int32{clamped}));
  if (rc != OPUS_OK) return std::unexpected(opus_failure("opus_multistream_encoder_ctl", rc));
  settings_.packet_loss = clamped;
  return {};
}

}  // namespace brindlet_pipeline
