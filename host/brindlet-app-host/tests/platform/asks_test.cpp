/*
 * Checks the record of permissions already asked for, kept as a JSON array of names, and the
 * comparison of a child's grants with this process's own. The record tests load Asks from a path,
 * call ask and compare the text left on disk. The preflight tests pass a lambda in place of the
 * child, so its answer is fixed and its calls can be counted.
 */
#include "brindlet_app_host/platform/asks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace brindlet_app_host::platform;
namespace fs = std::filesystem;

namespace {

// The path is built from the process id and the running test's name, so it needs a running test
// and allows one live instance per test: a second one would empty the first one's folder. Clearing
// it first removes leftovers of an earlier process with the same id.
struct AsksTempDir {
  fs::path path;
  AsksTempDir() {
    path = fs::temp_directory_path() / ("brindlet-asks-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~AsksTempDir() { fs::remove_all(path); }
};

// A missing file also reads as empty text, so presence is checked with fs::exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(Asks, FirstAskWritesTheSortedArrayAndLaterAsksDoNot) {
  AsksTempDir dir;
  auto file = dir.path / "asked.json";
  auto asks = Asks::load(file, std::nullopt);
  EXPECT_FALSE(asks->was_asked(Permission::ScreenRecording));
  EXPECT_TRUE(asks->ask(Permission::ScreenRecording, false));
  EXPECT_EQ(slurp(file), R"(["screen_recording"])");
  EXPECT_TRUE(asks->was_asked(Permission::ScreenRecording));
  // Asked second but written first: the array is ordered by name, not by time of asking.
  EXPECT_TRUE(asks->ask(Permission::Accessibility, true));
  EXPECT_EQ(slurp(file), R"(["accessibility","screen_recording"])");
  // A repeat returns false whichever flag it is given, and the file keeps its text.
  EXPECT_FALSE(asks->ask(Permission::ScreenRecording, false));
  EXPECT_FALSE(asks->ask(Permission::ScreenRecording, true));
  EXPECT_EQ(slurp(file), R"(["accessibility","screen_recording"])");
  EXPECT_FALSE(fs::exists(dir.path / ".asked.json.tmp"));

  // A second object on the same file shows that the record survives through the disk.
  auto again = Asks::load(file, std::nullopt);
  EXPECT_TRUE(again->was_asked(Permission::Accessibility));
  EXPECT_FALSE(again->was_asked(Permission::Microphone));
}

TEST(Asks, AFileThatIsNotAnArrayOfTextsCountsAsEmptyAndIsReplacedOnTheNextAsk) {
  // A number, an object, an array with one non-text member, a cut-off array, and a valid array
  // with more JSON after it.
  for (const char* content : {"42", R"({"a":1})", R"(["x", 1])", "[", R"(["microphone"] [])"}) {
    AsksTempDir dir;
    auto file = dir.path / "asked.json";
    std::ofstream(file) << content;
    auto asks = Asks::load(file, std::nullopt);
    EXPECT_TRUE(asks->asked().empty()) << content;
    // Loading leaves the unusable file as it was; only the next ask overwrites it.
    EXPECT_EQ(slurp(file), content);
    EXPECT_TRUE(asks->ask(Permission::Microphone, true));
    EXPECT_EQ(slurp(file), R"(["microphone"])");
  }
  AsksTempDir dir;
  // Blank space around the array is accepted, unlike the second array in the loop above.
  std::ofstream(dir.path / "asked.json") << "  [\"system_audio\"]\n";
  EXPECT_TRUE(Asks::load(dir.path / "asked.json", std::nullopt)->was_asked(Permission::SystemAudio));
}

TEST(Asks, ATestBuildNeverAsksNeverWritesAndNeverStartsTheChild) {
  AsksTempDir dir;
  auto file = dir.path / "asked.json";
  auto asks = Asks::load(file, std::string("--input log"));
  EXPECT_FALSE(asks->ask(Permission::ScreenRecording, false));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(asks->was_asked(Permission::ScreenRecording));
  int started = 0;
  // Both own grants are false and this child would report both as true, so an ordinary build would
  // return two permissions here.
  auto got = preflight_with(*asks, false, false, [&]() -> std::optional<std::string> {
    ++started;
    return R"({"screen_recording":true,"accessibility":true})";
  });
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(started, 0);
}

TEST(Asks, AFailedWriteKeepsTheNameAskedInMemory) {
  // The folder does not exist, so the write cannot succeed, yet the ask still counts.
  auto asks = Asks::load(fs::path("/nonexistent-folder-brindlet/asked.json"), std::nullopt);
  EXPECT_TRUE(asks->ask(Permission::Accessibility, false));
  EXPECT_TRUE(asks->was_asked(Permission::Accessibility));
}

// In the pair form screen recording comes first, so [false,true] means accessibility only. The
// object form needs both keys, each once and boolean; other keys are ignored.
TEST(Grants, ObjectOrPairOfBooleans) {
  struct Case {
    const char* text;
    std::optional<Grants> want;
  } cases[] = {
      {R"({"screen_recording":true,"accessibility":false})", Grants{true, false}},
      {R"({"accessibility":true,"screen_recording":true,"extra":[1]})", Grants{true, true}},
      {R"([false,true])", Grants{false, true}},
      {R"({"screen_recording":true,"screen_recording":true,"accessibility":true})", std::nullopt},
      {R"({"screen_recording":true})", std::nullopt},
      {R"({"screen_recording":1,"accessibility":true})", std::nullopt},
      {R"([true])", std::nullopt},
      {R"([true,false,true])", std::nullopt},
      {"", std::nullopt},
      {"true", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parse_grants(c.text), c.want) << c.text;
}

TEST(Preflight, ReportsGrantsTheChildHasAndThisProcessLacks) {
  auto asks = Asks::load(std::nullopt, std::nullopt);
  auto child = [] { return std::optional<std::string>(R"({"screen_recording":true,"accessibility":true})"); };
  // The flags are this process's own screen recording and accessibility grants. The child has
  // both, so only the lacking accessibility is reported.
  EXPECT_EQ(preflight_with(*asks, true, false, child), (std::vector<Permission>{Permission::Accessibility}));
  EXPECT_EQ(preflight_with(*asks, false, false, child),
            (std::vector<Permission>{Permission::ScreenRecording, Permission::Accessibility}));
  // An unreadable answer and no answer both report nothing.
  EXPECT_TRUE(preflight_with(*asks, false, false, [] { return std::optional<std::string>("nonsense"); }).empty());
  EXPECT_TRUE(preflight_with(*asks, false, false, [] { return std::optional<std::string>(); }).empty());
}
