// Creation of this system's encoder.
#include "brindlet_enc_vt/encoder.hpp"

#include "av/av_encoder.hpp"

namespace brindlet_enc_vt {

// Creates the `AvEncoder` and hands it out as a `VideoEncoder` that the caller owns; a creation
// error is moved through unchanged.
std::expected<std::unique_ptr<VideoEncoder>, EncoderError> create_encoder(const EncoderConfig& config) {
  auto made = av::AvEncoder::create(config);
  if (!made) return std::unexpected(std::move(made.error()));
  return std::unique_ptr<VideoEncoder>(std::move(*made));
}

}  // namespace brindlet_enc_vt
