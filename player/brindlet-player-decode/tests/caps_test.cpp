// The advertised capabilities: codec entries with profile names, and the summary.
#include "brindlet_player_decode/probe.hpp"

#include <gtest/gtest.h>

namespace brindlet_player_decode {
namespace {

// A default DecoderCaps has no flag set, and the two outputs treat that differently: codec_cap
// leaves a codec out altogether, while print_decoder_caps still lists all three with false values.
TEST(DecoderCapabilities, AllFalse) {
  const DecoderCaps caps;
  EXPECT_TRUE(DecoderCaps::codec_cap(caps).empty());
  EXPECT_EQ(print_decoder_caps(caps),
            R"({"h264":{"yuv420":false,"yuv444":false,"bit10":false,"hdr":false},)"
            R"("hevc":{"yuv420":false,"yuv444":false,"bit10":false,"hdr":false},)"
            R"("av1":{"yuv420":false,"yuv444":false,"bit10":false,"hdr":false}})");
}

// The ten flags stand in a fixed order: H.264 high and high444, then main, main10, 4:4:4 and
// ten-bit 4:4:4 for HEVC, then the same four for AV1. The last case sets every AV1 flag but main
// and expects no entry, so main decides whether the codec is listed at all.
TEST(DecoderCapabilities, EntriesByFlags) {
  struct Case {
    std::array<bool, 10> hardware;
    std::vector<DecodableCodec> expected;
  };
  const Case cases[] = {
      {{false, false, true, true, false, false, false, false, false, false}, {{"hevc", {"main", "main10"}, true}}},
      {{true, true, false, false, false, false, false, false, false, false}, {{"h264", {"high", "high444"}}}},
      {{true, true, true, true, true, true, true, true, true, true},
       {{"h264", {"high", "high444"}},
        {"hevc", {"main", "main10", "main444", "main444_10"}, true},
        {"av1", {"main", "main10", "high444", "high444_10"}, true}}},
      {{false, false, false, false, false, false, true, false, true, false}, {{"av1", {"main", "high444"}}}},
      {{false, false, false, false, false, false, false, true, true, true}, {}},  // gate closed
  };
  for (const Case& c : cases) EXPECT_EQ(DecoderCaps::codec_cap(DecoderCaps::from_results(c.hardware)), c.expected);
}

// Here ten-bit 4:4:4 is on for HEVC and AV1 while their plain 4:4:4 is off. The summary therefore
// says yuv444 false, and the AV1 entry's last field stays false because it follows main10, not
// high444_10.
TEST(DecoderCapabilities, SummaryShowsHdrNotTenBit444) {
  const auto caps = DecoderCaps::from_results({true, true, true, true, false, true, true, false, false, true});
  EXPECT_EQ(print_decoder_caps(caps),
            R"({"h264":{"yuv420":true,"yuv444":true,"bit10":false,"hdr":false},)"
            R"("hevc":{"yuv420":true,"yuv444":false,"bit10":true,"hdr":true},)"
            R"("av1":{"yuv420":true,"yuv444":false,"bit10":false,"hdr":false}})");
  EXPECT_TRUE(caps.av1.yuv444_10);
  // Index 2 is AV1 only because H.264 and HEVC both have entries before it.
  EXPECT_EQ(DecoderCaps::codec_cap(caps)[2], (DecodableCodec{"av1", {"main", "high444_10"}, false}));
}

}  // namespace
}  // namespace brindlet_player_decode
