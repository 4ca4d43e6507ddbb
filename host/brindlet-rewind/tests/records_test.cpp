/*
 * Tests how timestamped records are admitted, bounded, cut and read back by time range. Most tests
 * build a keeper, feed it synthetic records whose first byte is the kind, and read them back
 * through a visitor that gets the kind, the time and the remaining bytes. The oversize case drives
 * the record store directly, because it checks the store's own byte total.
 */
#include "brindlet_rewind/keeper.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace br = brindlet_rewind;

struct RecordsSeen {
  std::uint8_t kind;
  std::uint64_t time_us;
  std::vector<std::uint8_t> body;
  bool operator==(const RecordsSeen&) const = default;
};

std::vector<RecordsSeen> records_between(const br::Rewind& keeper, std::uint64_t from, std::uint64_t to) {
  std::vector<RecordsSeen> out;
  keeper.records_between("marks", from, to, [&](std::uint8_t kind, std::uint64_t t, std::span<const std::uint8_t> body) {
    // Copies the span's bytes, so the result owns its data once the visit is over.
    out.push_back({kind, t, {body.begin(), body.end()}});
  });
  return out;
}

void records_keep(br::Rewind& keeper, std::uint64_t t, std::uint8_t kind, std::size_t body_len) {
  // The filler is the low byte of `t`, which ties a body to its time: 200 gives bytes of 200,
  // while 1,000 wraps to 232.
  std::vector<std::uint8_t> bytes(body_len + 1, static_cast<std::uint8_t>(t));
  bytes[0] = kind;
  keeper.keep_record("marks", t, bytes);
}

std::shared_ptr<br::Rewind> records_keeper(bool on, std::uint64_t length_s) {
  auto keeper = std::make_shared<br::Rewind>(1'000'000'000);
  br::RewindSettings s;
  s.track = "video.main";
  s.on = on;
  s.length_s = length_s;
  keeper->set_settings(s);
  return keeper;
}

TEST(RewindRecords, NothingIsKeptWhileKeepingIsOffOrPrivate) {
  auto keeper = records_keeper(false, 30);
  records_keep(*keeper, 1'000, 1, 3);
  // The upper bound is the largest 64-bit value, so no record is left out because of its time.
  EXPECT_TRUE(records_between(*keeper, 0, ~0ull).empty());
  keeper->set_settings(br::RewindSettings{std::nullopt, 30, true, false, false, {}});
  records_keep(*keeper, 2'000, 1, 3);
  EXPECT_EQ(records_between(*keeper, 0, ~0ull).size(), 1u) << "all video keeps records too";
  keeper->swap_private(true);
  records_keep(*keeper, 3'000, 1, 3);
  EXPECT_EQ(records_between(*keeper, 0, ~0ull).size(), 1u);
}

TEST(RewindRecords, RangeIncludesBothEndsOldestFirst) {
  auto keeper = records_keeper(true, 30);
  for (std::uint64_t t = 100; t <= 500; t += 100) records_keep(*keeper, t, static_cast<std::uint8_t>(t / 100), 2);
  keeper->keep_record("marks", 600, {});  // an empty record is never handed out
  const auto got = records_between(*keeper, 200, 400);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (RecordsSeen{2, 200, {200, 200}}));
  EXPECT_EQ(got[2].time_us, 400u);
  EXPECT_EQ(records_between(*keeper, 0, 1'000).size(), 5u);
  EXPECT_TRUE(records_between(*keeper, 401, 499).empty());
  std::size_t other = 0;
  // Counted directly because the helper above reads only "marks"; records of one track must not
  // show up under another name.
  keeper->records_between("pointers", 0, ~0ull, [&](auto, auto, auto) { ++other; });
  EXPECT_EQ(other, 0u);
}

TEST(RewindRecords, NeverOverTheCapNorOlderThanTheLength) {
  auto keeper = records_keeper(true, 2);
  // 100 KiB records, one per 10 ms: the cap binds before the age.
  for (std::uint64_t i = 0; i < 100; ++i) records_keep(*keeper, 1'000'000 + i * 10'000, 1, 100 * 1024 - 1);
  std::uint64_t total = 0;
  std::size_t count = 0;
  std::uint64_t oldest = ~0ull;
  keeper->records_between("marks", 0, ~0ull, [&](std::uint8_t, std::uint64_t t, std::span<const std::uint8_t> body) {
    // Adds back the kind byte that the visitor splits off, since the cap counts whole records:
    // 102,399 + 1 = 102,400.
    total += body.size() + 1;
    ++count;
    oldest = std::min(oldest, t);
  });
  EXPECT_LE(total, br::records_cap);
  EXPECT_EQ(count, 81u) << "81 × 102,400 = 8,294,400; one more would pass 8,388,608";
  // Of 100 records 81 fit, so numbers 0 to 18 went and the oldest left is number 19, at 1,190,000.
  EXPECT_EQ(oldest, 1'000'000u + 19u * 10'000u);

  // Age: records more than 2 s before the newest go.
  records_keep(*keeper, 4'000'000, 2, 1);
  records_keep(*keeper, 6'000'000, 3, 1);
  // The newest is at 6,000,000 and the length is 2 s, so the edge is 4,000,000 and the record
  // exactly there survives.
  const auto left = records_between(*keeper, 0, ~0ull);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].time_us, 4'000'000u) << "exactly the length stays";
}

TEST(RewindRecords, OversizeRecordDropsItself) {
  br::RecordsStore store;
  std::vector<std::uint8_t> big(br::records_cap + 1, 9);
  store.append("marks", 1, big, 1'000'000);
  // The track entry exists even though its only record was dropped, so the checks below can read
  // it.
  ASSERT_NE(store.track("marks"), nullptr);
  EXPECT_EQ(store.track("marks")->total, 0u);
  EXPECT_TRUE(store.track("marks")->kept.empty());
}

TEST(RewindRecords, PrivateCutsTheNewestAndClearEmptiesAll) {
  auto keeper = records_keeper(true, 30);
  for (std::uint64_t t = 1'000'000; t <= 2'000'000; t += 250'000) records_keep(*keeper, t, 1, 4);
  keeper->set_private(true, 2'000'000);  // cut at 1,700,000
  auto left = records_between(*keeper, 0, ~0ull);
  // Records lie 250 ms apart from 1,000,000; the cut removes those at 1,750,000 and 2,000,000 and
  // leaves three.
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left.back().time_us, 1'500'000u);
  keeper->set_private(false, 2'100'000);
  records_keep(*keeper, 2'200'000, 1, 4);
  // Three survivors plus the new one: leaving private resumes keeping but does not bring back what
  // was cut.
  EXPECT_EQ(records_between(*keeper, 0, ~0ull).size(), 4u);
  keeper->clear();
  EXPECT_TRUE(records_between(*keeper, 0, ~0ull).empty());
}

}  // namespace
