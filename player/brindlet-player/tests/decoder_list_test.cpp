// `decoders.json`: its exact text, the write through a temporary of this
// process, and failures that leave an earlier file as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "brindlet_player/decoder_list.hpp"

namespace brindlet_player {
namespace {

namespace fs = std::filesystem;

// The expected texts below show only codec names, so the middle list and the flag matter only for
// whether a codec is listed.
const DecodableCodec h264{"h264", {"main", "high"}, false};
const DecodableCodec hevc{"hevc", {"main", "main10"}, true};
const DecodableCodec av1{"av1", {"main"}, false};

// A file that cannot be opened reads as an empty string, which matches none of the expected texts,
// so a missing file fails the comparison.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DecoderListFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes running at the same time out of each other's
    // folders; what an earlier run left under the same name is cleared first.
    folder_ = fs::temp_directory_path() / ("decoders-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // The read-only test takes away the owner's write permission, and without it back `remove_all`
    // could not delete the entries.
    fs::permissions(folder_, fs::perms::owner_all);
    fs::remove_all(folder_);
  }
  // Must match the name `DecoderList::write` uses. The id is that of the calling process, so in a
  // forked child this names the child's temporary.
  fs::path temporary() const { return folder_ / (".decoders.json." + std::to_string(::getpid()) + ".tmp"); }

  fs::path folder_;
};

// The order given does not matter: av1 before h264 still lists h264 first. An hevc with an empty
// middle list is dropped, a repeated h264 appears once, and vp9 is left out.
TEST(DecoderListText, ListsDecodableCodecsInTheFixedOrder) {
  EXPECT_EQ(DecoderList::text(std::vector{h264, hevc, av1}), R"({"codecs":["h264","hevc","av1"]})");
  EXPECT_EQ(DecoderList::text(std::vector{av1, h264}), R"({"codecs":["h264","av1"]})");
  EXPECT_EQ(DecoderList::text(std::vector{h264, hevc}), R"({"codecs":["h264","hevc"]})");
  EXPECT_EQ(DecoderList::text(std::vector{h264, DecodableCodec{"hevc", {}, false}}), R"({"codecs":["h264"]})");
  EXPECT_EQ(DecoderList::text(std::vector{h264, h264, DecodableCodec{"vp9", {"0"}, false}}), R"({"codecs":["h264"]})");
}

TEST_F(DecoderListFile, WritesTheWholeListAndReplacesAnEarlierFile) {
  // The stream is a temporary object, so the file is flushed and closed before the write starts.
  // The extra key would show if old content were kept.
  std::ofstream(folder_ / "decoders.json") << R"({"codecs":["h264"],"stale":true})";
  DecoderList::write(folder_, std::vector{h264, hevc, av1});
  EXPECT_EQ(read(folder_ / "decoders.json"), R"({"codecs":["h264","hevc","av1"]})");
  EXPECT_FALSE(fs::exists(temporary()));
  // Counting entries also catches a leftover under a name other than `temporary()`.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator{}), 1);
}

TEST_F(DecoderListFile, AFailedWriteSaysSoOnceAndKeepsTheEarlierFile) {
  const std::string earlier = R"({"codecs":["h264"]})";
  std::ofstream(folder_ / "decoders.json") << earlier;
  // The temporary's name is taken by a folder: the write cannot open it.
  fs::create_directory(temporary());
  ::testing::internal::CaptureStderr();
  DecoderList::write(folder_, std::vector{h264, hevc, av1});
  const auto err = ::testing::internal::GetCapturedStderr();
  // The pattern must match the whole output and allows one newline, at the end, so a second
  // message would fail.
  EXPECT_THAT(err, ::testing::MatchesRegex("brindlet-player: decoders\\.json: [^\n]+\n"));
  EXPECT_EQ(read(folder_ / "decoders.json"), earlier);
}

TEST_F(DecoderListFile, AFailedRenameLeavesTheTemporaryBehind) {
  // A folder in the file's place cannot be replaced by a file.
  fs::create_directories(folder_ / "decoders.json" / "inside");
  ::testing::internal::CaptureStderr();
  DecoderList::write(folder_, std::vector{h264});
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::MatchesRegex("brindlet-player: decoders\\.json: [^\n]+\n"));
  // The full text is already in the temporary, so the failure came after the writing, at the
  // rename.
  EXPECT_EQ(read(temporary()), R"({"codecs":["h264"]})");
}

TEST_F(DecoderListFile, TwoPlayersWritingAtOnceNeverMix) {
  const std::vector<std::vector<DecodableCodec>> lists = {{h264, hevc, av1}, {h264}};
  std::vector<pid_t> writers;
  for (const auto& list : lists) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child has its own process id and so its own temporary; the two meet only at the
      // rename onto `decoders.json`.
      for (int i = 0; i < 300; ++i) DecoderList::write(folder_, list);
      // Leaving here keeps the child from running the rest of the test and `TearDown`, which would
      // delete the folder under the other writer.
      std::_Exit(0);
    }
    writers.push_back(pid);
  }
  const std::string all = R"({"codecs":["h264","hevc","av1"]})";
  const std::string one = R"({"codecs":["h264"]})";
  int reads = 0;
  // Must equal the number of lists, as the loop ends only when that many children are reaped.
  int running = 2;
  while (running > 0) {
    // Before the first rename there is no file, and reading it would give an empty text that fails
    // the assertion.
    if (fs::exists(folder_ / "decoders.json")) {
      const auto text = read(folder_ / "decoders.json");
      ASSERT_TRUE(text == all || text == one) << text;
      ++reads;
    }
    // `WNOHANG` returns at once while a child runs, so the reads overlap the writes. A reaped
    // child's entry becomes 0 and is skipped afterwards.
    for (auto& pid : writers)
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = 0;
        --running;
      }
  }
  // Guards against a pass in which no content was ever checked.
  EXPECT_GT(reads, 0);
  const auto last = read(folder_ / "decoders.json");
  EXPECT_TRUE(last == all || last == one) << last;
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator{}), 1) << "a temporary was left";
}

TEST_F(DecoderListFile, AReadOnlyFolderKeepsTheEarlierFile) {
  const std::string earlier = R"({"codecs":["h264"]})";
  std::ofstream(folder_ / "decoders.json") << earlier;
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  // Permissions do not bind root: as root the write runs as nobody, for whom
  // the folder is read-only; otherwise the folder itself is made read-only.
  const bool as_root = ::geteuid() == 0;
  // Read and search permission stay, so the earlier file can still be read back; only creating
  // entries is refused.
  if (!as_root) fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
  // The block runs in a child process, so giving up root does not touch the test itself. The group
  // changes first, because after `setuid` the right to change it is gone. Exit code 3 means the
  // switch to nobody failed, 1 that the file changed or a temporary was left.
  EXPECT_EXIT(
      {
        if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        DecoderList::write(folder_, std::vector{h264, hevc});
        std::_Exit(read(folder_ / "decoders.json") == earlier && !fs::exists(temporary()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^brindlet-player: decoders\\.json: Permission denied\n$");
}

}  // namespace
}  // namespace brindlet_player
