// The PEM reader and writer: blocks round-trip, text around them is passed
// over, and each fault has its text.
#include <gtest/gtest.h>

#include "brindlet_msp_quic/pem.hpp"

namespace brindlet_msp_quic::pem {
namespace {

TEST(Pem, BlocksRoundTripWithTheirLabelsInOrder) {
  // A hundred bytes become 136 base64 characters, so this block spans three lines (64, 64 and 8)
  // and the reader has to join them. The cast wraps the values at 256.
  std::vector<std::uint8_t> long_der(100);
  for (std::size_t i = 0; i < long_der.size(); ++i) long_der[i] = static_cast<std::uint8_t>(i * 7);
  // The short blocks cover the padding: one byte ends in two padding characters, two bytes in one.
  // The last block has no bytes at all, and the words around the blocks must not count as blocks.
  const std::string text = "leading words\n" + write_block("CERTIFICATE", long_der) + "between\r\n" +
                           write_block("PRIVATE KEY", std::vector<std::uint8_t>{1}) +
                           write_block("EC PRIVATE KEY", std::vector<std::uint8_t>{1, 2}) +
                           write_block("X", std::vector<std::uint8_t>{});
  auto blocks = read_blocks(text);
  ASSERT_TRUE(blocks) << blocks.error();
  ASSERT_EQ(blocks->size(), 4u);
  EXPECT_EQ((*blocks)[0].label, "CERTIFICATE");
  EXPECT_EQ((*blocks)[0].der, long_der);
  EXPECT_EQ((*blocks)[1].der, (std::vector<std::uint8_t>{1}));
  EXPECT_EQ((*blocks)[2].label, "EC PRIVATE KEY");
  EXPECT_EQ((*blocks)[2].der, (std::vector<std::uint8_t>{1, 2}));
  // A block without content is still returned, with empty bytes, rather than skipped or reported
  // as a fault.
  EXPECT_TRUE((*blocks)[3].der.empty());
}

TEST(Pem, TheWriterWrapsAtSixtyFourCharacters) {
  // 48 bytes of 0xff fill one line with exactly 64 slashes. The 49th byte therefore starts a
  // second line, "/w==", which shows both the wrap and the padding.
  const std::string text = write_block("CERTIFICATE", std::vector<std::uint8_t>(49, 0xff));
  EXPECT_EQ(text,
            "-----BEGIN CERTIFICATE-----\n" + std::string(64, '/') + "\n/w==\n-----END CERTIFICATE-----\n");
}

TEST(Pem, CarriageReturnsAndBlanksAroundLinesArePassedOver) {
  auto blocks = read_blocks("  -----BEGIN A-----\r\n AQID \r\n\t-----END A-----\r\n");
  ASSERT_TRUE(blocks) << blocks.error();
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ((*blocks)[0].der, (std::vector<std::uint8_t>{1, 2, 3}));
}

// One malformed text and the exact message the reader must give for it.
struct Fault {
  const char* name;
  std::string text;
  std::string error;
};

TEST(Pem, EachFaultHasItsText) {
  // Offsets count from zero within the base64 text: the star in "AA*A" is at 2. In "AA=A" the
  // fault is the letter after the padding, at 3, not the padding itself. A begin line inside an
  // open block is reported as the missing end of the outer label. The oversized text adds four
  // characters, not one, so its length stays a multiple of four and only the size is wrong.
  const std::vector<Fault> faults = {
      {"no end", "-----BEGIN CERTIFICATE-----\nAAAA\n", "missing section end marker: -----END CERTIFICATE-----"},
      {"end of another label", "-----BEGIN A-----\nAAAA\n-----END B-----\n", "missing section end marker: -----END A-----"},
      {"begin inside a block", "-----BEGIN A-----\n-----BEGIN B-----\n", "missing section end marker: -----END A-----"},
      {"begin line without its dashes", "-----BEGIN A\n", "illegal section start: -----BEGIN A"},
      {"begin line without a label", "-----BEGIN -----\n", "illegal section start: -----BEGIN -----"},
      {"a symbol outside the alphabet", "-----BEGIN A-----\nAA*A\n-----END A-----\n",
       "base64 decode error: invalid symbol at offset 2"},
      {"text after padding", "-----BEGIN A-----\nAA=A\n-----END A-----\n",
       "base64 decode error: invalid symbol at offset 3"},
      {"a length that is no multiple of four", "-----BEGIN A-----\nAAA\n-----END A-----\n",
       "base64 decode error: invalid length"},
      {"too large", "-----BEGIN A-----\n" + std::string(max_block_text + 4, 'A') + "\n-----END A-----\n",
       "PEM section exceeds maximum allowed size of 10 MB"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    auto blocks = read_blocks(f.text);
    // The error is read only after this check, as a successful result holds none.
    ASSERT_FALSE(blocks);
    EXPECT_EQ(blocks.error(), f.error);
  }
  // The largest block allowed is read.
  auto largest = read_blocks("-----BEGIN A-----\n" + std::string(max_block_text, 'A') + "\n-----END A-----\n");
  ASSERT_TRUE(largest);
  // Each four characters decode to three bytes, with no padding to subtract.
  EXPECT_EQ((*largest)[0].der.size(), max_block_text / 4 * 3);
}

}  // namespace
}  // namespace brindlet_msp_quic::pem
