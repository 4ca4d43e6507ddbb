// Reading crash files back: what makes one usable, and the values each line gives.
#include "brindlet_reports/crash.hpp"

#include <gtest/gtest.h>

namespace brindlet_reports::crash {
namespace {

// Held as a std::string so that the tests can append literals with +, since two plain literals
// cannot be added.
const std::string kHead = "brindlet-crash 1\n";

TEST(CrashFileReader, AFileWithoutModulesOrFrames) {
  // The fourth word after "p" is ignored, and a text with neither "m" nor "f" lines is still
  // usable, with both lists empty.
  const auto file = parse_crash_file(kHead + "p host 0.3.8 release extra\nt 1000\nr signal_11\n");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, (CrashFile{"host", "0.3.8", "release", 1000, "signal_11", {}, {}}));
}

TEST(CrashFileReader, UnusableTexts) {
  const std::string tail = "p host 0.3.8 release\nr signal_11\n";
  // None of these texts depends on the missing "t" line, since a file without one can be read. A
  // malformed number in a "t" or "f" line rejects the whole text, not just that line: 70000
  // exceeds the 16-bit module index (65535 at most), and 18446744073709551616 is 2^64, one past
  // the largest time. The double space in "f  1" leaves an empty first word, which is no number
  // either.
  for (const std::string& text : {std::string(), std::string("brindlet-crash 2\n") + tail,
                                   "brindlet-crash 1 \n" + tail, kHead + tail + "t 12x\n", kHead + tail + "f 1 zz\n",
                                   kHead + tail + "f 70000 10\n", kHead + tail + "f 1 +\n", kHead + tail + "f  1\n",
                                   kHead + tail + "f -1 1\n", kHead + tail + "t 18446744073709551616\n",
                                   kHead + "p host 0.3.8 release\nr signal 11\n", kHead + "r signal_11\n",
                                   kHead + "p host 0.3.8\nr signal_11\n"}) {
    EXPECT_EQ(parse_crash_file(text), std::nullopt) << text;
  }
}

TEST(CrashFileReader, NumbersAndRepeats) {
  // A later "p" line replaces an earlier one, so "player" wins over "shell". Lines with an unknown
  // tag or the wrong number of words are skipped: "t 1 2" leaves the earlier time alone, and "m a
  // b c" adds no module. One leading "+" is accepted in numbers, and a carriage return before the
  // newline is dropped.
  const auto file = parse_crash_file(kHead +
                                     "p shell 1 beta\r\n"
                                     "p player 0.4.3 release\r\n"
                                     "t +18446744073709551615\r\n"
                                     "r signal_6\r\n"
                                     "m libc.so.6 00ff\r\n"
                                     "m brindlet \r\n"
                                     "m brindlet\r\n"
                                     "m a b c\r\n"
                                     "x anything at all\r\n"
                                     "pp skipped words here\r\n"
                                     "\r\n"
                                     "f 0 1A2b\r\n"
                                     "f +1 +ff\r\n"
                                     "f 65535 ffffffffffffffff\r\n"
                                     "f 1\r\n"
                                     "f 1 2 3\r\n"
                                     "t 1 2\r\n"
                                     "f 2 1a");  // cut in the middle of a line: still a number
  ASSERT_TRUE(file);
  EXPECT_EQ(file->program, "player");
  EXPECT_EQ(file->version, "0.4.3");
  EXPECT_EQ(file->time, 18446744073709551615ULL);
  EXPECT_EQ(file->reason, "signal_6");
  // Repeated modules stay in the list, because frames refer to modules by position and merging two
  // would shift the later ones.
  EXPECT_EQ(file->modules, (std::vector<Module>{{"libc.so.6", "00ff"}, {"brindlet", ""}, {"brindlet", ""}}));
  // Offsets are hexadecimal in either case. Index 65535 is kept although only three modules exist,
  // so whoever uses a frame must check its index first.
  EXPECT_EQ(file->frames, (std::vector<Frame>{{0, 0x1a2b}, {1, 0xff}, {65535, 0xffffffffffffffffULL}, {2, 0x1a}}));
  // A cut that leaves one word of an "f" line skips the line.
  const auto cut = parse_crash_file(kHead + "p host 0.3.8 release\nr signal_11\nf 0 10\nf 1");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->frames, (std::vector<Frame>{{0, 0x10}}));
}

}  // namespace
}  // namespace brindlet_reports::crash
