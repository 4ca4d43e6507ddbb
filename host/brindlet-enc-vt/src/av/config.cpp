// Sizes and names that follow from an encoder's configuration.
#include "brindlet_enc_vt/encoder.hpp"

#include <algorithm>

namespace brindlet_enc_vt {

// Derives an output capacity and a library encoder name from the configuration. The capacity is
// eight average frames, at least 524288 bytes: 50000 kbps at 60/1 gives 6250000 / 60 = 104166,
// times 8 = 833328.
std::size_t output_capacity(const EncoderConfig& config) {
  const std::uint64_t num = std::max<std::uint32_t>(config.fps_num, 1);
  const std::uint64_t den = std::max<std::uint32_t>(config.fps_den, 1);
  const std::uint64_t average = std::uint64_t{config.bitrate_kbps} * 125 / num;
  return static_cast<std::size_t>(std::max<std::uint64_t>(8 * average * den, 524288));
}

std::string_view library_encoder_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::h264: return "libx264";
    case VideoCodec::hevc: return "libx265";
    // AV1 has no library encoder here and ends in the empty name.
    case VideoCodec::av1: break;
  }
  return {};
}

}  // namespace brindlet_enc_vt
