// The probe's stored record and its use: written compactly through a temporary
// name, read strictly in both shapes, reused only under this computer's key;
// the probe order and the per-codec gate.
#include "brindlet_player_decode/probe.hpp"

#include "support/ffmpeg_trace.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace brindlet_player_decode {
namespace {

namespace fs = std::filesystem;

// Shaped as read_cached accepts a key: 64 lower-case hex digits. It is not made from any facts, so
// it serves only the tests of the record's text; tests that go through probe_decoders need key()
// instead.
const std::string kKey(64, 'a');

// Binary mode keeps the bytes as stored, so a comparison also catches a stray newline or space. A
// file that can't be opened reads as an empty string, not as an error.
std::string probe_cache_slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held. The stream is a temporary, closed at the end of the statement,
// so the text is on disk before the next run() reads it.
void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(CachedRecord, WrittenWithoutSpaces) {
  Cached c{kKey, {true, true, true, true, true, true, true, true, false, false}};
  EXPECT_EQ(write_cached(c), R"({"key":")" + kKey +
                                 R"(","hardware":[true,true,true,true,true,true,true,true,false,false]})");
  // Reading back also ties the writer to the strict reader: a change to one side alone fails here.
  EXPECT_EQ(read_cached(write_cached(c)), c);
}

TEST(CachedRecord, StrictReading) {
  // Neighbouring flags differ, and the three lists differ only in length, so a refusal of nine or
  // eleven can only come from the count.
  const std::string ten = "[true,false,true,false,true,false,true,false,true,false]";
  const std::string nine = "[true,false,true,false,true,false,true,false,true]";
  const std::string eleven = "[true,false,true,false,true,false,true,false,true,false,true]";
  const std::string key = "\"" + kKey + "\"";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{\"key\":" + key + ",\"hardware\":" + ten + "}", true},
      {"[" + key + "," + ten + "]", true},                                   // the array form
      {" { \"hardware\" : " + ten + " , \"key\" : " + key + " } \n", true},  // any key order, white space
      {"{\"key\":" + key + ",\"hardware\":" + nine + "}", false},
      {"{\"key\":" + key + ",\"hardware\":" + eleven + "}", false},
      {"[" + key + "," + eleven + "]", false},
      {"{\"key\":\"" + std::string(64, 'A') + "\",\"hardware\":" + ten + "}", false},  // upper case
      {"{\"key\":\"" + std::string(63, 'a') + "\",\"hardware\":" + ten + "}", false},
      {"{\"key\":\"" + std::string(65, 'a') + "\",\"hardware\":" + ten + "}", false},
      {"{\"key\":" + key + ",\"key\":" + key + ",\"hardware\":" + ten + "}", false},  // repeated
      {"{\"key\":" + key + "}", false},                                                // missing
      {"{\"key\":" + key + ",\"hardware\":" + ten + ",\"x\":1}", false},              // unknown
      {"{\"key\":" + key + ",\"hardware\":" + ten + "}x", false},                     // trailing
      {"{\"key\":" + key + ",\"hardware\":[1,0,1,0,1,0,1,0,1,0]}", false},
      {"{\"k\\u0065y\":" + key + ",\"hardware\":" + ten + "}", false},
      {"[" + key + "," + ten + ",1]", false},
      {"[" + ten + "," + key + "]", false},
      {"", false},
      {"null", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_cached(c.text).has_value(), c.ok) << c.text;
}

MachineFacts facts() { return {"Test Machine", "Test CPU 3000", "6.1.0-test", "#1 SMP Debian"}; }

TEST(ProbeKey, HashesEachFactAndRefusesLongOnes) {
  const auto key = probe_key(facts());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(probe_key(facts()), key);
  // Each turn starts from fresh facts, so one field at a time differs and a field left out of the
  // hash would be noticed.
  for (std::string MachineFacts::*field :
       {&MachineFacts::model, &MachineFacts::cpu, &MachineFacts::release, &MachineFacts::version}) {
    MachineFacts f = facts();
    f.*field += "!";
    EXPECT_NE(probe_key(f), key);
    f.*field = std::string(255, 'x');  // 256 bytes with its NUL
    EXPECT_TRUE(probe_key(f).has_value());
    f.*field = std::string(256, 'x');
    EXPECT_FALSE(probe_key(f).has_value());
  }
  // A fact's end is marked: moving a byte from one fact to the next changes the key.
  MachineFacts moved = facts();
  // Joined without a separator, both pairs read "Test MachineTest CPU 3000", so a hash over the
  // plain joined text would give the same key twice.
  moved.model = "Test Machin";
  moved.cpu = "eTest CPU 3000";
  EXPECT_NE(probe_key(moved), key);
  // The facts of the computer running the test must fit the length limit too, or its results could
  // never be stored.
  EXPECT_TRUE(probe_key(machine_facts()).has_value());
}

// A probe world of doubles: the variants that pass, the calls made, the trace.
class ProbeDecoders : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("probe-cache");
    // With an empty dir_, record() would be a bare file name in the working directory, so the test
    // body must not run.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Calls and trace are cleared first and describe the latest run only. The folder, facts_ and
  // passing_ carry over, so a second run() in one test meets the record the first one left.
  DecoderCaps run() {
    ProbeWorld w;
    w.probe_variant = [this](Variant v) {
      calls_.push_back(v.number());
      return std::find(passing_.begin(), passing_.end(), v.number()) != passing_.end();
    };
    w.facts = [this] { return facts_; };
    w.trace = [this](std::string_view stage) { trace_.emplace_back(stage); };
    // A fixed number makes the temporary file's name predictable, so a test can check that it is
    // gone.
    w.pid = 4242;
    calls_.clear();
    trace_.clear();
    return probe_decoders(dir_, w);
  }
  fs::path record() const { return dir_ / "decoder-probe.json"; }
  // Worked out from facts_ at each call, so it follows a changed fact. The facts must be short
  // enough to have a key, as the result is not checked before use.
  std::string key() const { return *probe_key(facts_); }

  fs::path dir_;
  MachineFacts facts_ = facts();
  std::vector<std::uint32_t> passing_;
  std::vector<std::uint32_t> calls_;
  std::vector<std::string> trace_;
};

// The middle byte is the codec (1 H.264, 2 HEVC, 3 AV1), the low byte 1 means 4:4:4 and the high
// byte 1 means 10-bit: 0x010200 is HEVC 4:2:0 10-bit. run() only searches the list, so its order
// does not affect the probing.
const std::vector<std::uint32_t> kAll = {0x000100, 0x000101, 0x000200, 0x010200, 0x000201,
                                         0x010201, 0x000300, 0x010300, 0x000301, 0x010301};

TEST_F(ProbeDecoders, ProbesInOrderStoresThenHitsTheCache) {
  passing_ = kAll;
  const DecoderCaps caps = run();
  // The order of probing is not the order of storing: 0x000201 is tried before 0x010200, yet the
  // 10-bit 4:2:0 flag comes first in the record.
  EXPECT_EQ(calls_, (std::vector<std::uint32_t>{0x000100, 0x000101, 0x000200, 0x000201, 0x010200, 0x010201,
                                                0x000300, 0x000301, 0x010300, 0x010301}));
  EXPECT_EQ(trace_, (std::vector<std::string>{"probe_start", "probe_complete"}));
  EXPECT_EQ(probe_cache_slurp(record()), R"({"key":")" + key() + R"(","hardware":[true,true,true,true,true,true,true,true,true,true]})");
  EXPECT_FALSE(fs::exists(dir_ / ".decoder-probe-4242.json"));
  EXPECT_TRUE(caps.hevc.hdr);
  EXPECT_FALSE(caps.h264.bit10);

  // A new probe would now find nothing, so equal caps can only come from the file.
  passing_.clear();  // the record answers now
  EXPECT_EQ(run(), caps);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(trace_, (std::vector<std::string>{"probe_cache_hit"}));
}

TEST_F(ProbeDecoders, ArrayFormIsReadToo) {
  put(record(), "[\"" + key() + "\",[true,false,false,false,false,false,false,false,false,false]]");
  const DecoderCaps caps = run();
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(caps.h264.yuv420);
  EXPECT_FALSE(caps.hevc.yuv420);
}

TEST_F(ProbeDecoders, RecordsThatDoNotCountAreProbedAgainAndRewritten) {
  std::string off_by_one = key();
  // Swapping in another hex digit keeps the key well formed, so the record is refused for the
  // mismatch and not for its shape.
  off_by_one[17] = off_by_one[17] == '0' ? '1' : '0';
  const std::string nine = "[true,true,true,true,true,true,true,true,true]";
  const std::string eleven = "[true,true,true,true,true,true,true,true,true,true,true]";
  // The stored lists claim every variant, but only H.264 4:2:0 passes now; a false HEVC flag below
  // shows that nothing was taken from the old record.
  passing_ = {0x000100};
  for (const std::string& stored :
       {R"({"key":")" + off_by_one + R"(","hardware":[true,true,true,true,true,true,true,true,true,true]})",
        R"({"key":")" + key() + R"(","hardware":)" + nine + "}",
        R"({"key":")" + key() + R"(","hardware":)" + eleven + "}", std::string("not json")}) {
    put(record(), stored);
    const DecoderCaps caps = run();
    EXPECT_EQ(trace_.front(), "probe_start") << stored;
    EXPECT_FALSE(calls_.empty());
    EXPECT_TRUE(caps.h264.yuv420);
    EXPECT_FALSE(caps.hevc.yuv420);
    // {true} sets the first flag and leaves the other nine false.
    EXPECT_EQ(probe_cache_slurp(record()), write_cached({key(), {true}})) << stored;
  }
}

TEST_F(ProbeDecoders, ANewSystemReleaseProbesAgain) {
  passing_ = {0x000100};
  run();
  facts_.release = "6.2.0-test";
  run();
  EXPECT_EQ(trace_.front(), "probe_start");
  // key() already uses the new release, so a match means the old record was replaced.
  EXPECT_EQ(read_cached(probe_cache_slurp(record()))->key, key());
}

TEST_F(ProbeDecoders, NothingPassingLeavesNoRecord) {
  const DecoderCaps caps = run();
  EXPECT_EQ(caps, DecoderCaps{});
  EXPECT_FALSE(fs::exists(record()));
  // Covers the temporary name as well as the record.
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_EQ(calls_, (std::vector<std::uint32_t>{0x000100, 0x000200, 0x000300}));  // each codec's gate only
}

TEST_F(ProbeDecoders, AFailedGateSkipsTheCodecsOtherVariants) {
  passing_ = {0x000100, 0x000101, 0x000200, 0x010200, 0x010300, 0x000301, 0x010301};  // AV1 4:2:0 8-bit fails
  const DecoderCaps caps = run();
  // The mask keeps the codec byte. Three other AV1 variants would pass, so the single call shows
  // that they were never tried.
  EXPECT_EQ(std::count_if(calls_.begin(), calls_.end(), [](std::uint32_t n) { return (n & 0xff00) == 0x0300; }), 1);
  EXPECT_EQ(caps.av1, CodecFlags{});
  EXPECT_TRUE(caps.hevc.bit10);
  EXPECT_FALSE(caps.hevc.yuv444);
}

TEST_F(ProbeDecoders, StoredResultsPassTheSameGate) {
  // HEVC 4:2:0 8-bit false with its 10-bit true: no HEVC at all.
  put(record(), write_cached({key(), {true, false, false, true, true, true, false, false, false, false}}));
  const DecoderCaps caps = run();
  // The gate does not make the record invalid: it still counts as a hit, nothing is probed again,
  // and only the returned caps lose HEVC.
  EXPECT_EQ(trace_, (std::vector<std::string>{"probe_cache_hit"}));
  EXPECT_FALSE(caps.hevc.bit10);
  EXPECT_FALSE(caps.hevc.hdr);
  EXPECT_EQ(caps.hevc, CodecFlags{});
}

TEST_F(ProbeDecoders, NoKeyProbesAndStoresNothing) {
  // 300 bytes is over the 255 a fact may have, so probe_key gives no key, and without one a record
  // could not be matched later.
  facts_.cpu = std::string(300, 'c');
  passing_ = kAll;
  run();
  EXPECT_EQ(trace_.front(), "probe_start");
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(ProbeDecoders, AnUnwritableFolderIsNotAnError) {
  passing_ = {0x000100};
  ProbeWorld w;
  w.probe_variant = [](Variant v) { return v.number() == 0x000100; };
  w.facts = facts;
  w.trace = [](std::string_view) {};
  // Only the returned caps are checked: the probe's result must reach the caller whatever becomes
  // of the record.
  const DecoderCaps caps = probe_decoders(dir_ / "missing" / "folder", w);
  EXPECT_TRUE(caps.h264.yuv420);
}

}  // namespace
}  // namespace brindlet_player_decode
