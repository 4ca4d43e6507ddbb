// Creation of this system's encoder.
#include "brindlet_enc_vt/encoder.hpp"

namespace brindlet_enc_vt {

std::expected<std::unique_ptr<VideoEncoder>, EncoderError> create_encoder(const EncoderConfig& config) {
  using E = EncoderError;
  if (config.codec != VideoCodec::h264 && config.codec != VideoCodec::hevc) {
    return std::unexpected(E{E::Unsupported{"libavcodec encoder: av1"}});
  }
  const std::string name(library_encoder_name(config.codec));
  if (config.yuv444) return std::unexpected(E{E::Unsupported{name + " encodes no 4:4:4 (4:2:0 only)"}});
  return std::unexpected(E{E::Unsupported{"the libavcodec encoder is not built yet"}});
}

}  // namespace brindlet_enc_vt
