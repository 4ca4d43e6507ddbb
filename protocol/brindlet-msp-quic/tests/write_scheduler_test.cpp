// Stream write order: priorities first, turns within a priority, sequential
// streams whole and oldest first.
#include <gtest/gtest.h>

#include <vector>

#include "quic/write_scheduler.hpp"

using brindlet_msp_quic::quic::WriteScheduler;

namespace {
std::vector<std::int64_t> drain(WriteScheduler& s, int writes) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < writes && !s.empty(); ++i) {
    out.push_back(*s.next());
    s.rotate(out.back());
  }
  return out;
}
}  // namespace

TEST(WriteScheduler, UrgentStreamsGoFirstEqualOnesTakeTurns) {
  WriteScheduler s;
  s.mark(4, 5);
  s.mark(8, 5);
  s.mark(0, 1);
  EXPECT_EQ(drain(s, 3), (std::vector<std::int64_t>{0, 0, 0}));
  s.unmark(0);
  EXPECT_EQ(drain(s, 4), (std::vector<std::int64_t>{4, 8, 4, 8}));
  s.mark(12, 5);
  EXPECT_EQ(drain(s, 3), (std::vector<std::int64_t>{4, 8, 12}));
}

TEST(WriteScheduler, MarkingTwiceKeepsTheTurnAndPriorityChangesMove) {
  WriteScheduler s;
  s.mark(1, 3);
  s.mark(2, 3);
  s.mark(1, 3);
  EXPECT_EQ(s.next(), 1);
  s.mark(2, 0);
  EXPECT_EQ(s.next(), 2);
  s.unmark(2);
  s.unmark(1);
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(s.next());
  s.unmark(7);  // unknown: nothing happens
}

// Pictures on streams of their own: each goes whole, the oldest first, even
// when marked late or after a younger one, and before the turn-takers of their
// priority; an urgent stream still goes before them.
TEST(WriteScheduler, SequentialStreamsGoWholeOldestFirst) {
  WriteScheduler s;
  s.mark(20, 5);  // takes turns
  s.mark(7, 5, true);
  s.mark(3, 5, true);
  EXPECT_EQ(drain(s, 3), (std::vector<std::int64_t>{3, 3, 3}));
  s.unmark(3);
  s.mark(11, 5, true);
  EXPECT_EQ(drain(s, 2), (std::vector<std::int64_t>{7, 7}));
  s.mark(1, 0);
  EXPECT_EQ(drain(s, 1), (std::vector<std::int64_t>{1}));
  s.unmark(1);
  s.unmark(7);
  EXPECT_EQ(drain(s, 2), (std::vector<std::int64_t>{11, 11}));
  s.unmark(11);
  EXPECT_EQ(drain(s, 2), (std::vector<std::int64_t>{20, 20}));
  // A turn-taker made sequential (and back) moves accordingly.
  s.mark(30, 5);
  s.mark(20, 5, true);
  EXPECT_EQ(drain(s, 2), (std::vector<std::int64_t>{20, 20}));
  s.mark(20, 5);
  EXPECT_EQ(drain(s, 2), (std::vector<std::int64_t>{30, 20}));
}
