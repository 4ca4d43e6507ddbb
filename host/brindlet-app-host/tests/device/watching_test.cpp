// The watching choices: their checks, the file the host writes (which the shell
// reads at every Player launch) and the host's own reading of it at start.
#include "brindlet_app_host/device/watching.hpp"

#include "page/page_server_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace {

namespace dev = brindlet_app_host::device;
namespace fs = std::filesystem;

// Checks how the watching choices are read from watching.json, written back, changed and printed.
// Reading is lenient about a value it does not know but gives up the whole file when its form is
// wrong, while apply() refuses a bad change and names the field. The file tests share a temporary
// folder and compare whole Watching values, so a field that changes unexpectedly also fails them;
// the apply and debug-form tests work in memory.
std::string watching_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WatchingFolder : public ::testing::Test {
 protected:
  // Binary mode and a sized view write the bytes exactly, including a NUL. The temporary stream
  // closes at the end of the statement, so the file is complete before it is read.
  void put(std::string_view text) { std::ofstream(folder_ / "watching.json", std::ios::binary) << text; }
  page_test::TempDir temp_;
  fs::path folder_ = temp_.path();
};

// Starts from the defaults, so each expected value states just the fields that should differ.
dev::Watching watching_with(auto change) {
  dev::Watching w;
  change(w);
  return w;
}

// Two kinds of fault are told apart. A value of the right type but outside its choices or range
// falls back to that field's default without a warning: resolution "900" is dropped while
// show_stats is kept. A wrong type, a repeated key, trailing text or a "v" outside 32 unsigned
// bits gives all defaults and a warning. Null counts as not given for the choices, but not for
// "format". A missing file is normal; an empty one warns.
TEST_F(WatchingFolder, StartReadsTheFileAsTheTableSays) {
  struct Case {
    std::optional<std::string> file;  // none: no file at all
    dev::Watching expected;
    bool warned;
  };
  const std::string bad_message = "watching.json could not be read (";
  const std::vector<Case> cases = {
      {std::nullopt, dev::Watching{}, false},
      {R"({"resolution":"900","show_stats":true})", watching_with([](auto& w) { w.show_stats = true; }), false},
      {R"({"bandwidth_kbps":0})", dev::Watching{}, false},
      {R"({"bandwidth_kbps":-5})", dev::Watching{}, false},
      {R"({"bandwidth_kbps":499})", dev::Watching{}, false},
      {R"({"bandwidth_kbps":500})", watching_with([](auto& w) { w.bandwidth_kbps = 500; }), false},
      {R"({"bandwidth_kbps":500000})", watching_with([](auto& w) { w.bandwidth_kbps = 500000; }), false},
      {R"({"bandwidth_kbps":500001})", dev::Watching{}, false},
      // A saved codec stays, whatever the Player shows today.
      {R"({"codec":"av1"})", watching_with([](auto& w) { w.codec = "av1"; }), false},
      {R"({"codec":"vp9","system_keys":"never"})", watching_with([](auto& w) { w.system_keys = "never"; }), false},
      {R"({"resolution":null,"show_stats":null,"other_screen_shapes":"fill"})",
       watching_with([](auto& w) { w.other_screen_shapes = "fill"; }), false},
      {R"({"format":"else","v":7,"extra":[1,{"a":2}],"let_go_with":"right_control"})",
       watching_with([](auto& w) { w.let_go_with = "right_control"; }), false},
      {R"({"v":"1","show_stats":true})", dev::Watching{}, true},
      {R"({"format":null})", dev::Watching{}, true},
      {R"({"codec":"h264","codec":"hevc"})", dev::Watching{}, true},
      {R"({"show_stats":true} x)", dev::Watching{}, true},
      {R"({"v":4294967296})", dev::Watching{}, true},
      {R"({"v":-1})", dev::Watching{}, true},
      {R"({"show_stats":"yes"})", dev::Watching{}, true},
      {R"({"bandwidth_kbps":1000.5})", dev::Watching{}, true},
      {R"({"resolution":1080})", dev::Watching{}, true},
      // The array form is not read.
      {R"(["brindlet.watching",1,"1080",null,"fit","auto",false,true,false,"controlling","default"])",
       dev::Watching{}, true},
      {"\xEF\xBB\xBF{}", dev::Watching{}, true},
      {std::string("{}\0", 3), dev::Watching{}, true},
      {"", dev::Watching{}, true},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, without which the case with no file would read an old one.
    fs::remove(folder_ / "watching.json");
    if (c.file) put(*c.file);
    const auto read = dev::read_watching(folder_);
    const std::string shown = c.file.value_or("(none)");
    EXPECT_EQ(read.watching, c.expected) << shown;
    EXPECT_EQ(read.warning.has_value(), c.warned) << shown;
    if (read.warning) {
      EXPECT_TRUE(read.warning->starts_with(bad_message)) << *read.warning;
      EXPECT_TRUE(read.warning->ends_with("): the defaults")) << *read.warning;
      // The message must be longer than its fixed start and end together, which means a reason
      // stands between the brackets.
      EXPECT_GT(read.warning->size(), bad_message.size() + std::string("): the defaults").size()) << *read.warning;
    }
  }
}

TEST_F(WatchingFolder, TheWriterMatchesTheGoldenFileAndReadsBack) {
  const dev::Watching w = watching_with([](auto& x) {
    x.resolution = "1080";
    x.other_screen_shapes = "fill";
    x.codec = "hevc";
    x.start_full_screen = true;
    x.send_microphone = true;
    x.system_keys = "full_screen";
    x.let_go_with = "right_alt";
  });
  const std::string golden = watching_read_file(fs::path(BRINDLET_TEST_DATA_DIR) / "device" / "watching.json");
  // A missing file reads as an empty string, so this separates absent test data from a writer that
  // produces the wrong text.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(dev::watching_text(w), golden);

  ASSERT_TRUE(dev::write_watching(folder_, w));
  EXPECT_EQ(watching_read_file(folder_ / "watching.json"), golden);
  struct stat info{};
  ASSERT_EQ(::stat((folder_ / "watching.json").c_str(), &info), 0);
  // The mask removes the file-type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto back = dev::read_watching(folder_);
  EXPECT_EQ(back.watching, w);
  EXPECT_FALSE(back.warning);

  // A bandwidth is a number, and every choice comes back.
  auto limited = w;
  limited.bandwidth_kbps = 2500;
  // The surrounding text fixes the layout too: a line of its own, two spaces of indent and no
  // quotes around the number.
  EXPECT_NE(dev::watching_text(limited).find("\n  \"bandwidth_kbps\": 2500,\n"), std::string::npos);
  EXPECT_EQ(dev::watching_from_text(dev::watching_text(limited)), limited);
}

// Bandwidth must be 0 or lie from 500 to 500000, and values match exactly, so "Auto" and "1080 "
// are refused. "auto" is accepted as a codec although the list of codecs that can be shown holds
// just h264; av1 is refused here, while a saved av1 survives reading.
TEST(WatchingApply, ChecksEachChoiceAndStopsAtTheFirstRefusal) {
  const std::vector<std::string> can_show{"h264"};
  struct Case {
    dev::WatchingSetArgs change;
    std::optional<std::string_view> refused;
  };
  const std::vector<Case> cases = {
      {{.resolution = "2160"}, std::nullopt},
      {{.resolution = "Auto"}, "resolution"},
      {{.resolution = "1080 "}, "resolution"},
      {{.bandwidth_kbps = 499}, "bandwidth_kbps"},
      {{.bandwidth_kbps = -1}, "bandwidth_kbps"},
      {{.bandwidth_kbps = 500001}, "bandwidth_kbps"},
      {{.other_screen_shapes = "stretch"}, "other_screen_shapes"},
      {{.codec = "h264"}, std::nullopt},
      {{.codec = "auto"}, std::nullopt},
      {{.codec = "av1"}, "codec"},
      {{.codec = "H264"}, "codec"},
      {{.system_keys = "full-screen"}, "system_keys"},
      {{.let_go_with = "left_alt"}, "let_go_with"},
      // The first refused field in the checking order is named, and nothing changes.
      {{.resolution = "1080", .system_keys = "always"}, "system_keys"},
      {{.bandwidth_kbps = 1, .let_go_with = "x"}, "bandwidth_kbps"},
  };
  dev::Watching current;
  current.bandwidth_kbps = 800;
  for (const auto& c : cases) {
    const auto next = dev::Watching::apply(current, c.change, can_show);
    if (c.refused) {
      // Must be fatal: error() may not be called on a result that holds a value.
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error(), *c.refused);
    } else {
      EXPECT_TRUE(next.has_value());
    }
  }
  // Zero is Auto; flags are taken as they are; what is not given stays.
  const auto next = dev::Watching::apply(
      current, {.resolution = "720", .bandwidth_kbps = 0, .show_stats = true, .let_go_with = "right_command"}, {});
  // The empty codec list does no harm because this change gives no codec, so "auto" stays. Zero
  // replaces the 800 with no limit, while current itself keeps its 800, since apply() returns a
  // new value.
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->resolution, "720");
  EXPECT_EQ(next->bandwidth_kbps, std::nullopt);
  EXPECT_TRUE(next->show_stats);
  EXPECT_EQ(next->let_go_with, "right_command");
  EXPECT_EQ(next->codec, "auto");
  EXPECT_EQ(current.bandwidth_kbps, 800);
}

// The text is compared in full, so adding, renaming or reordering a field breaks it. A set
// bandwidth prints as Some(900) and an unset one as None.
TEST(WatchingDebugForm, NamesTheTypeAndTheNineFieldsInOrder) {
  dev::Watching w;
  w.bandwidth_kbps = 900;
  EXPECT_EQ(dev::debug_form(w),
            "Watching { resolution: \"auto\", bandwidth_kbps: Some(900), other_screen_shapes: \"fit\", codec: "
            "\"auto\", start_full_screen: false, show_stats: false, send_microphone: false, system_keys: "
            "\"controlling\", let_go_with: \"default\" }");
  EXPECT_NE(dev::debug_form(dev::Watching{}).find("bandwidth_kbps: None,"), std::string::npos);
}

}  // namespace
