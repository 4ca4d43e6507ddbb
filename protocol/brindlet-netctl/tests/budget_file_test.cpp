/*
 * Checks how the stream budget is kept on disk: the exact JSON text of a BudgetRecord, what is
 * left of a damaged or partial text, when BudgetStore writes, and how FileAtomicWriter puts a file
 * in place. A record goes through encode_budget to a temporary file that then replaces the target,
 * and comes back through load and decode_budget. The store's timing and log lines are checked with
 * a writer that records calls and can be told to fail, while the BudgetFolder cases work in a real
 * folder. Save times are passed in, so the 30 s spacing needs no waiting.
 */
#include "brindlet_netctl/budget_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace brindlet_netctl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const Instant budget_file_t0{};

// Every field is written even when it is unset: a missing rate as null, a missing source as "" and
// an unset time as 0. The fixed key order and the lack of spaces let the text be compared byte for
// byte, and decoding it must give back an equal record.
TEST(BudgetFile, EncodesCompactWithKeysInByteOrder) {
  struct Case {
    const char* name;
    BudgetRecord record;
    const char* text;
  };
  BudgetRecord lower_only;
  lower_only.lower_kbps = 6000;
  lower_only.lower_at = 1'700'000'000;
  lower_only.lower_source = BudgetSource::throughput;
  BudgetRecord full;
  full.measured_kbps = 9000;
  // Times are signed; a value before the epoch must come through the round trip unchanged.
  full.measured_at = -5;
  full.measured_source = BudgetSource::congestion;
  full.lower_kbps = 8000;
  full.lower_at = 1'700'000'100;
  full.lower_source = BudgetSource::probe;
  full.recover_kbps = 20000;
  const Case cases[] = {
      {"lower bound only", lower_only,
       R"({"lower_at":1700000000,"lower_kbps":6000,"lower_source":"throughput","measured_at":0,)"
       R"("measured_kbps":null,"measured_source":"","recover_kbps":null,"version":1})"},
      {"everything", full,
       R"({"lower_at":1700000100,"lower_kbps":8000,"lower_source":"probe","measured_at":-5,)"
       R"("measured_kbps":9000,"measured_source":"congestion","recover_kbps":20000,"version":1})"},
      {"empty", BudgetRecord{},
       R"({"lower_at":0,"lower_kbps":null,"lower_source":"","measured_at":0,"measured_kbps":null,)"
       R"("measured_source":"","recover_kbps":null,"version":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_budget(c.record), c.text) << c.name;
    EXPECT_EQ(decode_budget(c.text), c.record) << c.name;
  }
}

// Bad syntax, a repeated key or a wrong version empties the whole record. A bad field drops only
// itself and what depends on it: a rate needs its time, and recover needs a valid measurement. An
// unknown source costs nothing but the source.
TEST(BudgetFile, LoadRules) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint32_t> measured;
    std::optional<std::uint32_t> lower;
    std::optional<std::uint32_t> recover;
    BudgetSource measured_source = BudgetSource::none;
  };
  // Completes a measurement with a valid time and source, so that the case around it fails or
  // passes for the one thing it varies.
  const std::string m = R"("measured_at":100,"measured_source":"probe")";
  // Numbers must be JSON integers, so 1.0 and 8000.0 are refused although their values would fit.
  // A rate of 0 and one of 10,000,001 are out of range, while 10,000,000 is the largest accepted.
  // The NUL cases append std::string(1, '\0') because a plain literal converted to a string would
  // end at the NUL.
  const Case cases[] = {
      {"empty text", "", {}, {}, {}},
      {"array", "[1,2]", {}, {}, {}},
      {"version 2", R"({"version":2,"measured_kbps":8000,)" + m + "}", {}, {}, {}},
      {"version 1.0", R"({"version":1.0,"measured_kbps":8000,)" + m + "}", {}, {}, {}},
      {"no version", R"({"measured_kbps":8000,)" + m + "}", {}, {}, {}},
      {"does not parse", R"({"version":1,)", {}, {}, {}},
      {"garbage after the value", R"({"version":1,"measured_kbps":8000,)" + m + "} x", {}, {}, {}},
      {"a NUL and junk after the value",
       std::string(R"({"version":1,"lower_kbps":100,"lower_at":1})") + std::string(1, '\0') + "junk}}}", {}, {}, {}},
      {"a NUL as the only thing after the value",
       std::string(R"({"version":1,"lower_kbps":100,"lower_at":1})") + std::string(1, '\0'), {}, {}, {}},
      {"the same record without the NUL", R"({"version":1,"lower_kbps":100,"lower_at":1} )", {}, 100, {}},
      {"whitespace after the value", R"({"version":1,"measured_kbps":8000,)" + m + "} \t\r\n", 8000, {}, {},
       BudgetSource::probe},
      {"a key given twice", R"({"version":1,"measured_kbps":8000,"measured_kbps":9000,)" + m + "}", {}, {}, {}},
      {"0 kbps", R"({"version":1,"measured_kbps":0,)" + m + "}", {}, {}, {}},
      {"10,000,001 kbps", R"({"version":1,"measured_kbps":10000001,)" + m + "}", {}, {}, {}},
      {"10,000,000 kbps", R"({"version":1,"measured_kbps":10000000,)" + m + "}", 10000000, {}, {},
       BudgetSource::probe},
      {"kbps as a float", R"({"version":1,"measured_kbps":8000.0,)" + m + "}", {}, {}, {}},
      {"no measured_at drops the measurement and recover",
       R"({"version":1,"measured_kbps":8000,"recover_kbps":12000,"lower_kbps":5000,"lower_at":7})", {}, 5000, {}},
      {"measured_at as a float", R"({"version":1,"measured_kbps":8000,"measured_at":1.5})", {}, {}, {}},
      {"recover with a measurement",
       R"({"version":1,"measured_kbps":8000,"recover_kbps":12000,)" + m + "}", 8000, {}, 12000, BudgetSource::probe},
      {"recover out of range", R"({"version":1,"measured_kbps":8000,"recover_kbps":0,)" + m + "}", 8000, {}, {},
       BudgetSource::probe},
      {"source in another case",
       R"({"version":1,"measured_kbps":8000,"measured_at":1,"measured_source":"Probe"})", 8000, {}, {}},
      {"source not a string", R"({"version":1,"measured_kbps":8000,"measured_at":1,"measured_source":2})", 8000,
       {}, {}},
      {"lower without its time", R"({"version":1,"lower_kbps":5000})", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const BudgetRecord r = decode_budget(c.text);
    EXPECT_EQ(r.measured_kbps, c.measured) << c.name;
    EXPECT_EQ(r.lower_kbps, c.lower) << c.name;
    EXPECT_EQ(r.recover_kbps, c.recover) << c.name;
    EXPECT_EQ(r.measured_source, c.measured_source) << c.name;
  }
  // A source that is not understood is saved back as "".
  EXPECT_NE(encode_budget(decode_budget(R"({"version":1,"measured_kbps":8000,"measured_at":1,"measured_source":"Probe"})"))
                .find(R"("measured_source":"")"),
            std::string::npos);
}

// Records every write and can be told to fail.
class RecordingWriter : public AtomicWriter {
 public:
  std::expected<void, WriteFailure> write(const fs::path& temporary, const fs::path& target,
                                          std::string_view bytes) override {
    temporaries.push_back(temporary);
    targets.push_back(target);
    // The bytes are copied because the view need not outlive the call. Recording comes before the
    // failure check, so failed attempts count in texts.size() too.
    texts.emplace_back(bytes);
    if (fail) return std::unexpected(*fail);
    return {};
  }
  std::vector<fs::path> temporaries, targets;
  std::vector<std::string> texts;
  // Stays set after a failure, so later writes fail as well until it is cleared.
  std::optional<WriteFailure> fail;
};

// Time and source are fixed, so two records with the same rate compare equal; the cases where
// nothing has changed rely on that.
BudgetRecord measured(std::uint32_t kbps) {
  BudgetRecord r;
  r.measured_kbps = kbps;
  r.measured_at = 1000;
  r.measured_source = BudgetSource::throughput;
  return r;
}

// The first save writes at once. After that a changed record waits until 30 s have passed since
// the last write, unless the save is forced, and an unchanged record is not written even when
// forced.
TEST(BudgetStore, SavesChangesAtMostEvery30Seconds) {
  struct Save {
    Duration at;
    std::uint32_t kbps;
    bool force;
    bool written;
  };
  struct Case {
    const char* name;
    std::vector<Save> saves;
  };
  // The limit is inclusive: a change at exactly 30 s is written. The save refused at 10 s is not
  // made up for by itself; it takes another call. With the clock set back from 40 s to 10 s the
  // elapsed time is -30 s, which counts as too soon.
  const Case cases[] = {
      {"two changes 10 s apart", {{0s, 5000, false, true}, {10s, 6000, false, false}}},
      {"30 s later the change is written", {{0s, 5000, false, true}, {10s, 6000, false, false}, {30s, 6000, false, true}}},
      {"a forced save writes at once", {{0s, 5000, false, true}, {10s, 6000, true, true}}},
      {"the saved values again write nothing", {{0s, 5000, false, true}, {40s, 5000, false, false}, {50s, 5000, true, false}}},
      {"a clock that went backwards waits", {{40s, 5000, false, true}, {10s, 6000, false, false}}},
  };
  for (const auto& c : cases) {
    auto writer = std::make_shared<RecordingWriter>();
    BudgetStore store("/data/host/stream_budget.json", writer);
    std::size_t writes = 0;
    for (const auto& s : c.saves) {
      store.save(measured(s.kbps), s.force, budget_file_t0 + s.at);
      if (s.written) ++writes;
      // Compares the running total after each save, so a write at the wrong step shows up at that
      // step.
      EXPECT_EQ(writer->texts.size(), writes) << c.name;
    }
  }
}

// A failed write step names the temporary path in the log and a failed replace step names the
// target, so the line tells which of the two files was the trouble. A success logs nothing.
TEST(BudgetStore, WritesBesideTheFileAndLogsFailures) {
  struct Case {
    std::optional<WriteFailure> fail;
    const char* log;
  };
  const Case cases[] = {
      {std::nullopt, nullptr},
      {WriteFailure{WriteFailure::Step::write, "No space left on device"},
       "Stream budget: couldn't write /data/host/stream_budget.json.tmp: No space left on device"},
      {WriteFailure{WriteFailure::Step::replace, "Permission denied"},
       "Stream budget: couldn't replace /data/host/stream_budget.json: Permission denied"},
  };
  for (const auto& c : cases) {
    auto writer = std::make_shared<RecordingWriter>();
    writer->fail = c.fail;
    std::vector<std::string> lines;
    BudgetStore store("/data/host/stream_budget.json", writer,
                      [&](LogLevel level, const std::string& line) {
                        EXPECT_EQ(level, LogLevel::warn);
                        lines.push_back(line);
                      });
    store.save(measured(5000), false, budget_file_t0);
    // Stops here if nothing was recorded, since the next lines index the first element.
    ASSERT_EQ(writer->temporaries.size(), 1u);
    EXPECT_EQ(writer->temporaries[0], "/data/host/stream_budget.json.tmp");
    EXPECT_EQ(writer->targets[0], "/data/host/stream_budget.json");
    if (c.log) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.log);
      // A failed save is no save: the next change is tried at once.
      store.save(measured(5001), false, budget_file_t0 + 1s);
      // The two attempts are 1 s apart. Had the failed one started the 30 s wait, the second would
      // be missing.
      EXPECT_EQ(writer->texts.size(), 2u);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // Without a path nothing is written.
  BudgetStore none;
  // Even a forced save must do nothing on a store built without a path.
  none.save(measured(5000), true, budget_file_t0);
}

class BudgetFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder named after the running case keeps the cases from seeing each other's files.
    folder = fs::path(BRINDLET_BINARY_DIR) / "netctl-budget-test" /
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what a run that ended before TearDown may have left behind.
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  // Reads in binary so the comparison is byte for byte. A file that cannot be opened reads as an
  // empty string.
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path folder;
};

TEST_F(BudgetFolder, LoadsAndSavesTheFileInTheDataFolder) {
  // Starts filled, so the check below proves that load overwrites the record when there is no
  // file.
  BudgetRecord record = measured(1);
  BudgetStore store = BudgetStore::load(folder, record);
  EXPECT_EQ(record, BudgetRecord{}) << "a missing file loads as an empty record";
  EXPECT_EQ(store.path(), folder / "stream_budget.json");

  store.save(measured(7000), false, budget_file_t0);
  const fs::path file = folder / "stream_budget.json";
  EXPECT_EQ(read(file), encode_budget(measured(7000)));
  EXPECT_FALSE(fs::exists(folder / "stream_budget.json.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  BudgetRecord again;
  BudgetStore::load(folder, again);
  EXPECT_EQ(again, measured(7000));
}

TEST_F(BudgetFolder, LeftoverTemporaryOrLinkIsReplacedNotFollowed) {
  const fs::path victim = folder / "victim";
  { std::ofstream(victim) << "keep"; }
  // A writer that simply opened this path would follow the link and overwrite the victim, which
  // must still read "keep" afterwards.
  fs::create_symlink(victim, folder / "stream_budget.json.tmp");
  FileAtomicWriter writer;
  auto done = writer.write(folder / "stream_budget.json.tmp", folder / "stream_budget.json", "{}");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read(victim), "keep");
  EXPECT_EQ(read(folder / "stream_budget.json"), "{}");
  // symlink_status looks at the link itself; a plain exists would follow it and answer for the
  // file it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "stream_budget.json.tmp")));
}

TEST_F(BudgetFolder, WriterReportsWhichStepFailed) {
  FileAtomicWriter writer;
  // The temporary cannot be created in a folder that does not exist.
  auto missing = writer.write(folder / "nope" / "f.tmp", folder / "nope" / "f", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, WriteFailure::Step::write);
  // A folder in the target's place cannot be replaced by a file.
  fs::create_directories(folder / "taken" / "inside");
  auto taken = writer.write(folder / "taken.tmp", folder / "taken", "x");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().step, WriteFailure::Step::replace);
  // A failed replace must also remove the temporary it had already written.
  EXPECT_FALSE(fs::exists(folder / "taken.tmp"));
}

TEST_F(BudgetFolder, UnusableFilesLoadEmpty) {
  const std::string texts[] = {"", "[]", R"({"version":2})", "not json",
                               std::string(R"({"version":1,"lower_kbps":100,"lower_at":1})") +
                                   std::string(1, '\0') + "junk}}}"};
  for (const std::string& text : texts) {
    { std::ofstream(folder / "stream_budget.json", std::ios::binary) << text; }
    // Filled beforehand, so a load that left the record alone on bad input would fail here.
    BudgetRecord record = measured(5);
    BudgetStore::load(folder, record);
    EXPECT_EQ(record, BudgetRecord{}) << text;
  }
}

}  // namespace
}  // namespace brindlet_netctl
