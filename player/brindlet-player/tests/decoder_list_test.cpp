// `decoders.json`: its exact text, the write through a temporary of this
// process, and failures that leave an earlier file as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "brindlet_player/decoder_list.hpp"

namespace brindlet_player {
namespace {

namespace fs = std::filesystem;

const DecodableCodec h264{"h264", {"main", "high"}, false};
const DecodableCodec hevc{"hevc", {"main", "main10"}, true};
const DecodableCodec av1{"av1", {"main"}, false};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DecoderListFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("decoders-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    fs::permissions(folder_, fs::perms::owner_all);
    fs::remove_all(folder_);
  }
  fs::path temporary() const { return folder_ / (".decoders.json." + std::to_string(::getpid()) + ".tmp"); }

  fs::path folder_;
};

TEST(DecoderListText, ListsDecodableCodecsInTheFixedOrder) {
  EXPECT_EQ(DecoderList::text(std::vector{h264, hevc, av1}), R"({"codecs":["h264","hevc","av1"]})");
  EXPECT_EQ(DecoderList::text(std::vector{av1, h264}), R"({"codecs":["h264","av1"]})");
  EXPECT_EQ(DecoderList::text(std::vector{h264, hevc}), R"({"codecs":["h264","hevc"]})");
  EXPECT_EQ(DecoderList::text(std::vector{h264, DecodableCodec{"hevc", {}, false}}), R"({"codecs":["h264"]})");
  EXPECT_EQ(DecoderList::text(std::vector{h264, h264, DecodableCodec{"vp9", {"0"}, false}}), R"({"codecs":["h264"]})");
}

TEST_F(DecoderListFile, WritesTheWholeListAndReplacesAnEarlierFile) {
  std::ofstream(folder_ / "decoders.json") << R"({"codecs":["h264"],"stale":true})";
  DecoderList::write(folder_, std::vector{h264, hevc, av1});
  EXPECT_EQ(read(folder_ / "decoders.json"), R"({"codecs":["h264","hevc","av1"]})");
  EXPECT_FALSE(fs::exists(temporary()));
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
  EXPECT_EQ(read(temporary()), R"({"codecs":["h264"]})");
}

TEST_F(DecoderListFile, AReadOnlyFolderKeepsTheEarlierFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root; the failures above cover the path";
  const std::string earlier = R"({"codecs":["h264"]})";
  std::ofstream(folder_ / "decoders.json") << earlier;
  fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
  ::testing::internal::CaptureStderr();
  DecoderList::write(folder_, std::vector{h264, hevc});
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::MatchesRegex("brindlet-player: decoders\\.json: Permission denied\n"));
  EXPECT_EQ(read(folder_ / "decoders.json"), earlier);
}

}  // namespace
}  // namespace brindlet_player
