// The access unit written from a library packet: parameter sets first on key
// units, 4-byte start codes everywhere, the buffer grown to a power of two.
#include "av/unit_writer.hpp"

#include <gtest/gtest.h>

namespace brindlet_enc_vt::av {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(UnitWriter, AKeyUnitGetsItsParameterSetsFirstAndFourByteStartCodes) {
  // SEI, SPS, PPS, IDR as x264 writes them: mixed 3- and 4-byte start codes, a
  // trailing zero after the SEI.
  const Bytes packet = {0, 0, 0, 1, 0x06, 0xAA, 0x00, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84};
  Bytes out(4);
  const UnitLayout layout = write_unit(Codec::h264, true, packet, out);
  const Bytes want = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x06, 0xAA, 0, 0, 0, 1, 0x65, 0x88, 0x84};
  EXPECT_EQ(layout.parameter_bytes, 12u);
  EXPECT_EQ(layout.total, want.size());
  EXPECT_EQ(out.size(), 32u);  // grown to the next power of two
  EXPECT_EQ(Bytes(out.begin(), out.begin() + long(layout.total)), want);
}

TEST(UnitWriter, ANonKeyUnitKeepsItsOrderAndTheBufferNeverShrinks) {
  const Bytes packet = {0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x41, 0x9B};
  Bytes out(1024, 0xEE);
  const UnitLayout layout = write_unit(Codec::h264, false, packet, out);
  EXPECT_EQ(layout.parameter_bytes, 0u);
  EXPECT_EQ(out.size(), 1024u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + long(layout.total)),
            (Bytes{0, 0, 0, 1, 0x41, 0x9A, 0, 0, 0, 1, 0x41, 0x9B}));
}

TEST(UnitWriter, HevcParameterSetsAreVpsSpsPps) {
  // VPS (32), SPS (33), PPS (34), prefix SEI (39), IDR_W_RADL (19)
  const Bytes packet = {0, 0, 0, 1, 0x4E, 0x01, 0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01,
                        0, 0, 0, 1, 0x44, 0x01, 0, 0, 0, 1, 0x26, 0x01};
  Bytes out;
  const UnitLayout layout = write_unit(Codec::hevc, true, packet, out);
  EXPECT_EQ(layout.parameter_bytes, 18u);
  EXPECT_EQ(out[4], 0x40);
  EXPECT_EQ(out[10], 0x42);
  EXPECT_EQ(out[16], 0x44);
  EXPECT_EQ(out[22], 0x4E);
  EXPECT_EQ(out[28], 0x26);
}

}  // namespace
}  // namespace brindlet_enc_vt::av
