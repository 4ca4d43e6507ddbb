/*
 * Builds a fixed two-codec tier configuration around a display of the given size; the codec limits
 * differ, so 5120x2880 exceeds those of h264 but fits those of hevc.
 */
#include "support/media_doubles.hpp"

namespace brindlet_pipeline::testing {

VideoTiers display_tiers(std::uint32_t w, std::uint32_t h, std::string source) {
  VideoTiers t;
  t.codecs = {TierCodec::h264, TierCodec::hevc};
  t.codec_order = {TierCodec::h264, TierCodec::hevc};
  t.codec_limits = {{TierCodec::h264, 4096, 2160}, {TierCodec::hevc, 8192, 4320}};
  t.encoder_entries = {{TierCodec::h264, {4, 3}}, {TierCodec::hevc, {4}}};
  t.source = std::move(source);
  t.source_width = w;
  t.source_height = h;
  t.apply_rate(60, 0, false);
  return t;
}

}  // namespace brindlet_pipeline::testing
