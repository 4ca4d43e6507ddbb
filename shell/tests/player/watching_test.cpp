// The watching choices as the shell reads them from the host folder, and the
// Player options they become.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brindlet_shell/player.hpp"
#include "support/temp_folder.hpp"

namespace {

using brindlet_shell::player::parse_watching;
using brindlet_shell::player::read_watching;
using brindlet_shell::player::viewing_options;
using brindlet_shell::player::Watching;
using Options = std::vector<std::string>;

// One row of the table: `text` is parsed, then the result must match both expectations. `what`
// only labels a failure.
struct WatchingCase {
  const char* what;
  std::string text;
  Options options;
  // Kept apart from the options because start_full_screen adds none: with every choice set, the
  // expected list has no entry for it.
  bool full_screen;
};

// Faults come in two grades. A wrong JSON type, a repeated key or trailing text gives up the whole
// file, good choices included; a bandwidth out of range or an unknown word drops only that choice.
// So bandwidth 0 beside show_stats still gives --overlay, while -1 beside codec h264 gives
// nothing.
TEST(Watching, EachFileGivesItsOptions) {
  const std::string all_set =
      R"({"format":"brindlet.watching","v":1,"resolution":"1440","bandwidth_kbps":8000,"other_screen_shapes":"fill",)"
      R"("codec":"hevc","start_full_screen":true,"show_stats":true,"send_microphone":true,)"
      R"("system_keys":"full_screen","let_go_with":"right_alt"})";
  // Order counts in the comparison, and it does not follow the text: the right-command row names
  // let_go_with first, yet --tier leads. Underscores in the file's words become hyphens, as in
  // full_screen.
  const Options all_options{"--tier", "1440", "--bitrate", "8000", "--view", "fill", "--codec", "hevc", "--overlay",
                            "--mic", "--system-keys", "full-screen", "--let-go-with", "right-alt"};
  // The array form gives the choices by position, without format and v, and a short one leaves the
  // rest at their defaults. Bandwidth is accepted from 500 to 500000 inclusive, so the short array
  // loses its 499 but keeps 720. Spoiled rows with start_full_screen true expect false, because
  // the flag is reset too.
  const std::vector<WatchingCase> cases{
      {"every choice", all_set, all_options, true},
      {"the array form", R"(["1440",8000,"fill","hevc",true,true,true,"full_screen","right_alt"])", all_options, true},
      {"a short array", R"( ["720", 499] )", {"--tier", "720"}, false},
      {"an empty object", "{}", {}, false},
      {"bandwidth 499", R"({"bandwidth_kbps":499})", {}, false},
      {"bandwidth 500", R"({"bandwidth_kbps":500})", {"--bitrate", "500"}, false},
      {"bandwidth 500000", R"({"bandwidth_kbps":500000})", {"--bitrate", "500000"}, false},
      {"bandwidth 500001", R"({"bandwidth_kbps":500001})", {}, false},
      {"bandwidth 0", R"({"bandwidth_kbps":0,"show_stats":true})", {"--overlay"}, false},
      {"the largest bandwidth", R"({"bandwidth_kbps":18446744073709551615,"show_stats":true})", {"--overlay"}, false},
      {"a resolution as a number spoils the file", R"({"resolution":1080,"show_stats":true,"start_full_screen":true})",
       {}, false},
      {"a null flag spoils the file", R"({"show_stats":null,"codec":"h264","start_full_screen":true})", {}, false},
      {"a fractional bandwidth spoils the file", R"({"bandwidth_kbps":800.5,"codec":"h264"})", {}, false},
      {"a negative bandwidth spoils the file", R"({"bandwidth_kbps":-1,"codec":"h264"})", {}, false},
      {"a text bandwidth spoils the file", R"({"bandwidth_kbps":"800","codec":"h264"})", {}, false},
      {"a repeated key spoils the file", R"({"codec":"h264","mystery":1,"mystery":2})", {}, false},
      {"text after the value spoils the file", R"({"codec":"h264"} {})", {}, false},
      {"a ten-value array spoils the file", R"(["720",null,null,null,false,false,false,null,null,1])", {}, false},
      {"a bare value spoils the file", "true", {}, false},
      {"nulls stand for none", R"({"resolution":null,"bandwidth_kbps":null,"codec":"av1"})", {"--codec", "av1"}, false},
      {"1080p passes no tier, the other choices apply", R"({"resolution":"1080p","codec":"h264","send_microphone":true})",
       {"--codec", "h264", "--mic"}, false},
      {"HEVC passes no codec", R"({"codec":"HEVC","other_screen_shapes":"fill"})", {"--view", "fill"}, false},
      {"unknown keys and words are skipped",
       R"({"format":{"x":[1,{"y":null}]},"v":99,"other_screen_shapes":"fit","system_keys":"controlling","let_go_with":"default"})",
       {}, false},
      {"system keys never, right control", R"({"system_keys":"never","let_go_with":"right_control"})",
       {"--system-keys", "never", "--let-go-with", "right-control"}, false},
      {"right command", R"({"let_go_with":"right_command","resolution":"2160"})",
       {"--tier", "2160", "--let-go-with", "right-command"}, false},
  };
  for (const auto& c : cases) {
    const Watching w = parse_watching(c.text);
    EXPECT_EQ(viewing_options(w), c.options) << c.what;
    EXPECT_EQ(w.start_full_screen, c.full_screen) << c.what;
  }
}

void write_file(const std::filesystem::path& file, const std::string& text) {
  // Truncating replaces the earlier content, and the stream closes on return, so a read after the
  // call sees the new text.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(Watching, TheFileIsReadAnewForEveryLaunch) {
  brindlet_shell::test_support::TempFolder folder;
  // With no watching.json, or no folder at all, the read gives the defaults instead of failing.
  EXPECT_EQ(read_watching(folder.path), Watching{});
  EXPECT_EQ(read_watching(folder.path / "no-such-folder"), Watching{});
  write_file(folder.path / "watching.json", R"({"codec":"h264"})");
  EXPECT_EQ(viewing_options(read_watching(folder.path)), (Options{"--codec", "h264"}));
  write_file(folder.path / "watching.json", R"({"codec":"av1","start_full_screen":true})");
  // A result kept from the first read would still say h264 here. One read serves both checks
  // below.
  const auto changed = read_watching(folder.path);
  EXPECT_EQ(viewing_options(changed), (Options{"--codec", "av1"}));
  EXPECT_TRUE(changed.start_full_screen);
  // A folder in the file's place reads as no file.
  std::filesystem::remove(folder.path / "watching.json");
  // This works only after the removal, since a folder cannot replace an existing file.
  std::filesystem::create_directory(folder.path / "watching.json");
  EXPECT_EQ(read_watching(folder.path), Watching{});
}

}  // namespace
