// The encoder inventory: which backend encodes which codec, with what limits.
#include "brindlet_enc_vt/encoders.hpp"
#include "encoders/trimmed.hpp"

#include <array>

namespace brindlet_enc_vt::encoders {

namespace {

// The test configuration of a capability check: 1920x1080, 60 fps, 10 Mbit/s, BT.709, 8-bit 4:2:0.
EncoderConfig test_config(VideoCodec codec) {
  EncoderConfig c;
  c.colour = {0, 1, 1, 1};
  c.width = 1920;
  c.height = 1080;
  c.fps_num = 60;
  c.fps_den = 1;
  c.bitrate_kbps = 10000;
  c.codec = codec;
  c.input_format = 4;
  return c;
}

}  // namespace

std::expected<CodecEntry, std::string> LibavBackend::caps(VideoCodec codec) const {
  {
    auto made = create_encoder(test_config(codec));
    if (!made) return std::unexpected(encoder_error_text(made.error()));
  }
  bool ten_bit = false;
  if (codec == VideoCodec::hevc) {
    EncoderConfig main10 = test_config(codec);
    main10.ten_bit = true;
    main10.input_format = 5;
    ten_bit = create_encoder(main10).has_value();
  }
  CodecEntry entry;
  entry.w = codec == VideoCodec::hevc ? 8192 : 4096;
  entry.h = codec == VideoCodec::hevc ? 4320 : 2160;
  entry.layers = 1;
  entry.codec = codec;
  entry.ten_bit = ten_bit;
  entry.key_on_demand = true;
  entry.backend = kind();
  return entry;
}

EncoderReport inventory(std::string_view adapter) {
  static const LibavBackend system_encoder;
  return inventory(adapter, {&system_encoder});
}

EncoderReport inventory(std::string_view adapter, const std::vector<const EncoderBackend*>& backends) {
  EncoderReport report;
  // Names of backends this system has not: asking for one of them (exactly, case
  // kept) is answered with an empty report that names it.
  static constexpr std::array<std::string_view, 6> kMissing = {"nvenc",    "amdvce",   "amf",
                                                               "quicksync", "software", "mediafoundation"};
  const std::string_view name = trimmed(adapter);
  for (std::string_view missing : kMissing) {
    if (name == missing) {
      report.forced_missing = std::string(name);
      return report;
    }
  }
  for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc, VideoCodec::av1}) {
    bool listed = false;
    for (const EncoderBackend* backend : backends) {
      auto caps = backend->caps(codec);
      if (!caps) {
        report.failures.push_back(FailureEntry{backend->kind(), codec, caps.error()});
        continue;
      }
      caps->backend = backend->kind();
      (listed ? report.alternates : report.codecs).push_back(*caps);
      listed = true;
    }
  }
  return report;
}

}  // namespace brindlet_enc_vt::encoders
