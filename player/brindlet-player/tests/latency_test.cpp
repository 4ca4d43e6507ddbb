/*
 * Checks the log that writes one CSV line of delays for each picture, and the callback that takes
 * in the time a picture reached the glass. A line needs the picture's record and its glass time,
 * which may come in either order: an early glass time waits, and an early record is parked in an
 * entry chosen by its unit number. A parked picture still gets a line, with -1 as its display
 * time, when a later one needs its entry or when the log finishes. Most tests feed fixed times and
 * read the text back from a sink in memory, which passes bytes on only at a flush, so the log has
 * to be flushed before its text is compared.
 */
#include "brindlet_player/latency.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "brindlet_player/frame_mailbox.hpp"
#include "brindlet_player/stats_counters.hpp"

namespace brindlet_player::latency {
namespace {

// Keeps what the log writes, flushed or not.
struct MemorySink final : ByteSink {
  explicit MemorySink(std::string* out) : out(out) {}
  void write(std::string_view bytes) override { pending += bytes; }
  void flush() override {
    *out += pending;
    pending.clear();
  }
  // The last flush writes through `out`, so the string must outlive the sink.
  ~MemorySink() override { flush(); }
  std::string* out;
  std::string pending;
};

// A final line break adds no empty line at the end, so the size is the number of lines written.
std::vector<std::string> latency_lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A picture captured at 1,000,000 (local), host 2,000, first packet 1,010,000,
// last 1,012,000, taken to decode at 1,014,500 (after waiting for the video
// thread), decoded 1,015,000, drawn from 1,016,000, presented 1,020,000.
PresentedRecord record(std::uint32_t unit, std::uint64_t present = 1'020'000) {
  // The log turns these times into: network 1,010,000 - 1,000,000 - 2,000 = 8,000, receive 2,000,
  // decode 1,015,000 - 1,012,000 = 3,000, queue 1,000, render 4,000, total 20,000 and decoder
  // 1,015,000 - 1,014,500 = 500.
  return PresentedRecord{1'000'000, 1'016'000, present, 1'010'000, 1'012'000, 1'015'000, unit, 2'000, 1'014'500};
}

struct Log {
  Log() : log(std::make_unique<MemorySink>(&text)) {}
  std::vector<std::string> lines() {
    // The text is not cleared, so each call returns all lines since the start, not just the new
    // ones.
    log.flush();
    auto all = latency_lines_of(text);
    all.erase(all.begin());  // the header
    return all;
  }
  // Declared before the log, so it is destroyed after it: the log's sink flushes into this string
  // as it goes.
  std::string text;
  LatencyLog log;
};

TEST(LatencyLog, HeaderComesFirst) {
  Log l;
  l.log.flush();
  EXPECT_EQ(l.text, std::string(header) + "\n");
  EXPECT_EQ(header,
            "rtp_timestamp,capture_local_us,host_us,network_us,receive_us,decode_us,queue_us,render_us,display_us,"
            "total_us,decoder_us");
}

TEST(LatencyLog, GlassTimeBeforeTheRecordWritesOneLineWithIt) {
  Log l;
  l.log.glass_time(7, true, 1'020'500);
  l.log.record_presented(record(7));
  // Display is 1,020,500 - 1,020,000 = 500. The total ends at the present and does not include it.
  EXPECT_EQ(l.lines(), std::vector<std::string>{"7,1000000,2000,8000,2000,3000,1000,4000,500,20000,500"});
}

TEST(LatencyLog, GlassAfterParkingCompletesTheLine) {
  struct Case {
    const char* name;
    bool has_time;
    std::uint64_t time;
    std::string display;
  };
  // A glass time 1,000 after the present gives 1000. One that is missing, or lies before the
  // present, gives -1 rather than a negative delay.
  for (const auto& c : {Case{"with time", true, 1'021'000, "1000"}, Case{"without time", false, 0, "-1"},
                        Case{"before the present", true, 1'019'999, "-1"}}) {
    Log l;
    l.log.record_presented(record(9));
    EXPECT_TRUE(l.lines().empty()) << c.name;
    l.log.glass_time(9, c.has_time, c.time);
    EXPECT_EQ(l.lines(),
              std::vector<std::string>{"9,1000000,2000,8000,2000,3000,1000,4000," + c.display + ",20000,500"})
        << c.name;
  }
}

TEST(LatencyLog, TotalOutsideOneToTenSecondsLeavesNoLine) {
  struct Case {
    std::uint64_t present;
    bool written;
  };
  // capture local is 1,000,000: totals 0, -1, 10,000,001 and 10,000,000.
  for (const auto& c : {Case{1'000'000, false}, Case{999'999, false}, Case{11'000'001, false},
                        Case{11'000'000, true}, Case{1'000'001, true}}) {
    Log l;
    // With the glass time already waiting, the record would be written at once, so a missing line
    // can only come from the check of the total.
    l.log.glass_time(1, false, 0);
    l.log.record_presented(record(1, c.present));
    EXPECT_EQ(l.lines().size(), c.written ? 1U : 0U) << c.present;
  }
}

TEST(LatencyLog, ThirtyThreePicturesWithoutGlassWriteExactlyTheFirst) {
  Log l;
  // A picture's entry is its unit modulo 32. Units 100 to 131 fill all 32 entries; 132 falls on
  // entry 4 like 100 and pushes that one out.
  for (std::uint32_t unit = 100; unit < 133; ++unit) l.log.record_presented(record(unit));
  const auto lines = l.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "100,1000000,2000,8000,2000,3000,1000,4000,-1,20000,500");
}

TEST(LatencyLog, FinishWritesParkedPicturesOldestFirst) {
  Log l;
  // Unit numbers that wrap sit in entries 31, 0 and 1: the present times,
  // not the entries, give the order.
  std::uint64_t present = 1'020'000;
  for (std::uint32_t unit : {0xFFFFFFFFU, 0U, 1U}) l.log.record_presented(record(unit, present++));
  l.log.finish();
  const auto lines = l.lines();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_TRUE(lines[0].starts_with("4294967295,"));
  EXPECT_TRUE(lines[1].starts_with("0,"));
  EXPECT_TRUE(lines[2].starts_with("1,"));
}

// Counts flushes and keeps what reaches the file.
struct LatencyCountingSink final : ByteSink {
  LatencyCountingSink(std::string* out, int* flushes) : out(out), flushes(flushes) {}
  void write(std::string_view bytes) override { pending += bytes; }
  void flush() override {
    // This sink has no flush in its destructor, so the count shows only the flushes the log itself
    // asked for.
    ++*flushes;
    *out += pending;
    pending.clear();
  }
  std::string* out;
  int* flushes;
  std::string pending;
};

// In the second case units 5 and 3 share a present time, and 3 comes first because its entry is
// lower, although 5 was recorded earlier. In the third, unit 8 is dropped as well, since its total
// is 0.
TEST(LatencyLogFinish, WritesByPresentTimeWithEqualTimesInEntryOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> parked;  // unit, present time
    std::vector<std::string> first_fields;                         // unit of each line, in order
  };
  // Capture local is 1,000,000: present times are 1,000,000 + the picture's total.
  const std::vector<Case> cases{
      {"30, 10, 20 in entry order", {{0, 1'000'030}, {1, 1'000'010}, {2, 1'000'020}}, {"1", "2", "0"}},
      {"equal times keep entry order", {{5, 1'000'050}, {3, 1'000'050}, {4, 1'000'010}}, {"4", "3", "5"}},
      {"over ten seconds is dropped, exactly ten is written",
       {{6, 11'000'001}, {7, 11'000'000}, {8, 1'000'000}},
       {"7"}},
  };
  for (const auto& c : cases) {
    Log l;
    for (const auto& [unit, present] : c.parked) l.log.record_presented(record(unit, present));
    ASSERT_TRUE(l.lines().empty()) << c.name;
    l.log.finish();
    const auto lines = l.lines();
    ASSERT_EQ(lines.size(), c.first_fields.size()) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.first_fields[i] + ",")) << c.name << ": " << lines[i];
      // No glass time ever came for these pictures, so the display field is -1.
      EXPECT_NE(lines[i].find(",-1,"), std::string::npos) << c.name << ": " << lines[i];
    }
    // The entries are empty afterwards: a second finish writes nothing more.
    l.log.finish();
    EXPECT_EQ(l.lines().size(), c.first_fields.size()) << c.name;
  }
}

TEST(LatencyLogFinish, WithNothingParkedOnlyFlushes) {
  std::string out;
  int flushes = 0;
  LatencyLog log(std::make_unique<LatencyCountingSink>(&out, &flushes));
  log.finish();
  // The header was written when the log was made but had not been flushed; the single flush of
  // `finish` brings it out.
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(out, std::string(header) + "\n");
}

TEST(LatencyLogFinish, AFileThatCannotBeWrittenIsIgnored) {
  // /dev/full takes the open and refuses every write (ENOSPC).
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto log = LatencyLog::create("/dev/full");
  ASSERT_TRUE(log.has_value()) << log.error();
  // Forty pictures exceed the 32 entries, so eight lines are written along the way and the rest by
  // `finish`: both paths meet the full device.
  for (std::uint32_t unit = 0; unit < 40; ++unit) (*log)->record_presented(record(unit));
  (*log)->finish();
  // Destroying the log closes the file, which must not fail on the refused bytes either. Getting
  // past this point is the whole check.
  log->reset();
  SUCCEED();
}

TEST(LatencyLog, PendingGlassTimesKeepTheNewestEight) {
  Log l;
  // Nine glass times for eight places: that of unit 1008 takes the place of the oldest, unit 1000.
  for (std::uint32_t unit = 0; unit < 9; ++unit) l.log.glass_time(1000 + unit, true, 1'030'000);
  l.log.record_presented(record(1000));  // overwritten: parked
  l.log.record_presented(record(1008));  // still pending: written
  const auto lines = l.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("1008,"));
}

TEST(LatencyLog, RecordWithoutCaptureTimeNeverGetsALine) {
  Log l;
  video::FrameTiming timing{};
  timing.unit = 3;
  // The glass time is there and `finish` is called too, so both ways to a line are open and only
  // the missing capture time holds it back.
  l.log.glass_time(3, true, 5);
  l.log.record_presented(timing, false, 0, 10, 20);
  l.log.finish();
  EXPECT_TRUE(l.lines().empty());
}

TEST(LatencyLog, CreateWritesTheFileAndTellsAFailure) {
  const auto path = std::filesystem::path(::testing::TempDir()) / "latency-create.csv";
  {
    // The log must be gone before the file is read, as its lines may still be buffered until then.
    auto log = LatencyLog::create(path);
    ASSERT_TRUE(log.has_value()) << log.error();
    (*log)->glass_time(4, false, 0);
    (*log)->record_presented(record(4));
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The header and the one picture.
  EXPECT_EQ(latency_lines_of(text.str()).size(), 2U);
  EXPECT_FALSE(LatencyLog::create("/nonexistent-folder/x.csv").has_value());
}

TEST(GlassCallback, TakesTheOnGlassEntryOnceAndCountsCaptureToGlass) {
  std::string text;  // outlives the log's last flush
  auto stats = StatsCounters::create(StreamArgs{});
  stats->latency_log = std::make_shared<LatencyLog>(std::make_unique<MemorySink>(&text));
  stats->glass_capture_us[37 % 32].store(1'000'000);
  // The unit is stored last, with release order, so that a reader who sees 37 in entry 5 also sees
  // the capture time that belongs to it.
  stats->glass_unit[37 % 32].store(37, std::memory_order_release);
  GlassCallback callback(stats);
  callback(37, true, 1'025'000);
  callback(37, true, 1'090'000);  // taken already: no second figure
  EXPECT_EQ(stats->capture_to_glass_count.load(), 1U);
  EXPECT_EQ(stats->capture_to_glass_sum_us.load(), 25'000U);
  EXPECT_EQ(stats->capture_to_glass_max_us.load(), 25'000U);
  // Unit 5 falls on the same entry as 37 (37 % 32 = 5), so the callback has to compare the unit
  // and not just look at the entry.
  std::move(callback).call_once(5, true, 1);  // no entry for unit 5
  EXPECT_EQ(stats->capture_to_glass_count.load(), 1U);
}

}  // namespace
}  // namespace brindlet_player::latency
