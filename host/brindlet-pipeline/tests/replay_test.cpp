// Annex B file replay: the bytes it writes, key jumps with wrap-around, the pool.
#include <brindlet_pipeline/replay.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace brindlet_pipeline {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Units: 0 key (SPS, PPS, IDR), 1 P, 2 P, 3 key (IDR only), 4 P.
Bytes clip() {
  Bytes d;
  // Writes three-byte start codes on purpose: the replay is expected to hand out four-byte ones,
  // so a plain copy of the file's bytes would not pass.
  auto nal = [&](Bytes b) {
    d.insert(d.end(), {0, 0, 1});
    d.insert(d.end(), b.begin(), b.end());
  };
  nal({0x67, 1, 2});
  nal({0x68, 3});
  nal({0x65, 0x80, 10});
  nal({0x41, 0x80, 11});
  // The two trailing zeros run into the next start code, so the file holds 0 0 0 0 1 there and the
  // search for unit boundaries meets extra zeros.
  nal({0x41, 0x80, 12, 0, 0});
  nal({0x65, 0x80, 13});
  nal({0x41, 0x80, 14});
  return d;
}

// Gives each test its own directory holding the clip, and removes it with everything in it
// afterwards.
class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/replay-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const Bytes d = clip();
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // test opens the file.
    std::ofstream(dir_ / "clip.264", std::ios::binary).write(reinterpret_cast<const char*>(d.data()),
                                                             static_cast<std::streamsize>(d.size()));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ReplayTest, PlaysUnitsWithStartCodesAndLoops) {
  auto replay = Replay::open(dir_ / "clip.264", 30);
  ASSERT_TRUE(replay.has_value()) << replay.error();
  // One second divided by 30, with the fraction cut off.
  EXPECT_EQ(replay->clock().interval(), std::chrono::nanoseconds(33'333'333));
  auto first = replay->produce(TickRequest{.frame = 9, .key = true});
  ASSERT_TRUE(first.has_value());
  // The three parts of unit 0, each behind a four-byte start code: 7 + 6 + 7 = 20 bytes.
  const Bytes expect{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 0x80, 10};
  EXPECT_EQ(Bytes(first->lease.get().begin(), first->lease.get().begin() + first->length), expect);
  EXPECT_TRUE(first->key);
  EXPECT_TRUE(first->has_parameter_sets);
  // The frame number is the caller's, not the position in the clip.
  EXPECT_EQ(first->frame, 9u);
  EXPECT_EQ(first->unit_flags, 0x10101u);
  auto second = replay->produce(TickRequest{.frame = 10});
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->key);
  EXPECT_FALSE(second->has_parameter_sets);
  EXPECT_EQ(second->unit_flags, 0x101u);
  EXPECT_EQ(second->length, 7u);
  // The cursor names the unit to play next: units 0 and 1 are out, so it is 2.
  EXPECT_EQ(replay->cursor(), 2u);

  // A key wish on a P unit jumps to the next key unit (3), which carries no SPS.
  auto jumped = replay->produce(TickRequest{.frame = 11, .key = true});
  ASSERT_TRUE(jumped.has_value());
  EXPECT_TRUE(jumped->key);
  EXPECT_FALSE(jumped->has_parameter_sets);
  EXPECT_EQ(jumped->length, 7u);
  EXPECT_EQ(replay->cursor(), 4u);
  // A pending range at the last (P) unit wraps to the first key unit.
  auto wrapped = replay->produce(TickRequest{.range_pending = true, .frame = 12});
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_TRUE(wrapped->has_parameter_sets);
  EXPECT_EQ(wrapped->unit_flags, 0x10101u);
  EXPECT_EQ(replay->cursor(), 1u);
}

TEST_F(ReplayTest, PoolEmptyUntilABufferComesBack) {
  auto replay = Replay::open(dir_ / "clip.264", 30);
  ASSERT_TRUE(replay.has_value());
  std::vector<ReplayUnit> held;
  // Six units exhaust the pool. The clip has five, so the sixth is unit 0 again and the cursor
  // ends at 1.
  for (int i = 0; i < 6; ++i) held.push_back(std::move(*replay->produce(TickRequest{})));
  EXPECT_EQ(replay->cursor(), 1u);
  EXPECT_FALSE(replay->produce(TickRequest{}).has_value());
  // A failed call must not move the cursor, or a unit would be skipped once a buffer is free.
  EXPECT_EQ(replay->cursor(), 1u);
  held.pop_back();
  EXPECT_TRUE(replay->produce(TickRequest{}).has_value());
}

// Neither file exists, so the extension text for clip.mp4 shows that the name is judged ahead of
// the missing file.
TEST_F(ReplayTest, BuildErrorsAreTheIndexTexts) {
  EXPECT_EQ(Replay::open(dir_ / "clip.mp4", 30).error(), (dir_ / "clip.mp4").native() + ": extension must be .h264 or .h265/.hevc");
  EXPECT_EQ(Replay::open(dir_ / "none.h264", 30).error(), (dir_ / "none.h264").native() + ": No such file or directory");
}

}  // namespace
}  // namespace brindlet_pipeline
