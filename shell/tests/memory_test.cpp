// Remembered window frames: reading windows.json (any doubt gives no memory),
// writing it byte for byte, and the overlap a frame needs to be used.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "brindlet_shell/memory.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace brindlet_shell::memory;
namespace fs = std::filesystem;

// Opened in binary so the comparison sees the bytes as stored, without any translation of line
// ends. A file that cannot be opened reads as empty text.
std::string windows_file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WindowsFile, FramesReadFromObjectsOrArraysAndNothingFromADoubtfulFile) {
  const Frames expected{{"main", {10, 20, 800, 600}}};
  EXPECT_EQ(read_frames(R"({"frames":{"main":{"x":10,"y":20,"w":800,"h":600}}})"), expected);
  EXPECT_EQ(read_frames(R"({"frames":{"main":[10, 20, 800, 600]}})"), expected);
  // The order of keys does not matter, and unknown keys are ignored both inside a frame and beside
  // "frames".
  EXPECT_EQ(read_frames(R"({"frames":{"main":{"h":600,"note":"x","w":800,"y":20,"x":10}},"more":1})"), expected);
  EXPECT_EQ(read_frames(R"({"frames":{}})"), Frames{});
  // The widest values that fit: x and y are signed 32-bit numbers, w and h unsigned ones. The
  // refused list has 2147483648 for x and 4294967296 for w, each one past its limit.
  EXPECT_EQ(read_frames(R"({"frames":{"pill":[-2147483648,2147483647,0,4294967295]}})"),
            (Frames{{"pill", {-2147483648, 2147483647, 0, 4294967295u}}}));
  // One bad frame spoils the whole file: a sound "main" beside a broken "squad" still gives
  // nothing. Repeated keys are refused instead of letting the last one win, and numbers given as
  // text or with a fraction are not converted.
  for (const char* bad : {
           R"({"frames":{"main":{"x":10,"y":20,"w":-5,"h":600}}})",
           R"({"frames":{"main":{"x":10,"y":20,"w":800}}})",
           R"({"frames":{"main":{"x":10,"x":11,"y":20,"w":800,"h":600}}})",
           R"({"frames":{"main":[10,20,800]}})",
           R"({"frames":{"main":[10,20,800,600,1]}})",
           R"({"frames":{"main":[10.5,20,800,600]}})",
           R"({"frames":{"main":["10",20,800,600]}})",
           R"({"frames":{"main":[2147483648,20,800,600]}})",
           R"({"frames":{"main":[10,20,4294967296,600]}})",
           R"({"frames":{"main":[1,2,3,4],"squad":{"x":1}}})",
           R"({"frames":{"main":[1,2,3,4]},"frames":{}})",
           R"({"frames":[]})",
           R"({})",
           R"([])",
           R"({"frames":{}} x)",
           "",
       }) {
    // No value at all, which differs from the empty Frames that a valid file without frames gives.
    EXPECT_FALSE(read_frames(bad)) << bad;
  }
}

// The text is compared whole, so a change in indentation, or in the x, y, w, h order inside a
// frame, fails here.
TEST(WindowsFile, WrittenWithTwoSpacesKeysInOrderAndNoLineFeedAtTheEnd) {
  EXPECT_EQ(render({{"main", {80, 60, 2360, 1520}}}),
            "{\n  \"frames\": {\n    \"main\": {\n      \"x\": 80,\n      \"y\": 60,\n      \"w\": 2360,\n"
            "      \"h\": 1520\n    }\n  }\n}");
  const std::string two = render({{"squad", {-1, 2, 3, 4}}, {"main", {5, 6, 7, 8}}});
  // Frames come out sorted by name, whatever order they were given in.
  EXPECT_LT(two.find("\"main\""), two.find("\"squad\""));
  EXPECT_EQ(read_frames(two), (Frames{{"squad", {-1, 2, 3, 4}}, {"main", {5, 6, 7, 8}}}));
  EXPECT_EQ(render({}), "{\n  \"frames\": {}\n}");
}

TEST(WindowsFile, SavedThroughItsTemporaryAndLoadedBack) {
  brindlet_shell::test_support::TempFolder folder;
  const auto shell = folder.path / "data" / "shell";
  // Nothing has been written yet: a missing file loads as no frames, without an error.
  EXPECT_EQ(load(shell).frames, Frames{});
  // The path is filled in even when there is no file, so a loaded memory knows where to save.
  EXPECT_EQ(load(shell).path, shell / "windows.json");

  Memory memory{shell / "windows.json", {{"main", {80, 60, 2360, 1520}}}};
  // The test never makes data/shell itself, so saving has to work from a temporary folder that
  // starts out empty.
  ASSERT_TRUE(save(memory));
  EXPECT_EQ(windows_file_text(shell / "windows.json"), render(memory.frames));
  // The temporary must not be left behind after a successful save.
  EXPECT_FALSE(fs::exists(shell / "windows.json.tmp"));
  EXPECT_EQ(load(shell).frames, memory.frames);

  // A file that cannot be read as frames is no memory at all.
  std::ofstream(shell / "windows.json") << R"({"frames":{"main":[1,2,3,4],"squad":{"x":1}}})";
  EXPECT_EQ(load(shell).frames, Frames{});

  // When the temporary cannot be written the error comes back and the file stays.
  std::ofstream(shell / "windows.json", std::ios::trunc) << render(memory.frames);
  // A folder in the temporary's place makes opening it for writing fail, whatever permissions the
  // test runs with.
  fs::create_directory(shell / "windows.json.tmp");
  memory.frames["squad"] = {1, 2, 3, 4};
  EXPECT_FALSE(save(memory));
  // The squad frame added in memory did not reach the disk, and the earlier contents are still
  // whole.
  EXPECT_EQ(load(shell).frames, (Frames{{"main", {80, 60, 2360, 1520}}}));
}

TEST(RememberedFrames, UsedOnlyWhenTheyOverlapADisplayBy64By32) {
  const std::vector<Rect> one{{0, 0, 1280, 1024}};
  struct Case {
    Frame frame;
    bool used;
  };
  // At 1280 - 64 and 1024 - 32 the frame starts at 1216, 992 and shows exactly 64 x 32; one pixel
  // less either way is refused. To the left, -800 + 64 puts its right edge at 64. A frame 63 wide
  // fails even when it lies fully on the display. In the last case x + w goes far past 32 bits,
  // and a wrapped sum must not look like an overlap.
  const Case cases[] = {
      {{80, 60, 800, 600}, true},
      {{1280 - 64, 1024 - 32, 800, 600}, true},  // exactly 64 x 32
      {{1280 - 63, 1024 - 32, 800, 600}, false},
      {{1280 - 64, 1024 - 31, 800, 600}, false},
      {{-800 + 64, -600 + 32, 800, 600}, true},
      {{-800 + 63, 0, 800, 600}, false},
      {{1280 + 2000, 60, 800, 600}, false},
      {{100, 100, 63, 600}, false},
      {{2147483647, 2147483647, 4294967295u, 4294967295u}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(on_a_display(c.frame, one), c.used) << c.frame.x << "," << c.frame.y << " " << c.frame.w;
  }
  // A second display to the right takes the frame the first one would not.
  const std::vector<Rect> two{{0, 0, 1280, 1024}, {1280, 0, 1920, 1080}};
  // The frame starts at x 2280, past the first display's edge at 1280 and inside the second, which
  // runs from 1280 to 3200.
  EXPECT_TRUE(on_a_display({1280 + 2000 - 1000, 60, 800, 600}, two));
  // Without any display no frame can be used.
  EXPECT_FALSE(on_a_display({80, 60, 800, 600}, {}));
}

}  // namespace
