// The data-file reader against what may stand in a data file's place: each
// case answers at once (a FIFO with no writer would hold an open for ever, a
// link to /dev/zero a read), with the file's bytes or the refusal's kind and
// text; and put-aside names that never replace an earlier one.
#include "brindlet_host/data_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace brindlet_host::data_files {
namespace {

namespace fs = std::filesystem;
using Kind = Refusal::Kind;

class DataFiles : public ::testing::Test {
 protected:
  // The X's are replaced in the array itself by mkdtemp, so the template must be a writable array
  // and not a literal. The `elsewhere` folder lies beside `data`, not under it, so a link to it
  // leaves the folder that the tests hand to the reader.
  void SetUp() override {
    char templ[] = "/tmp/brindlet-data-files-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    root_ = templ;
    folder_ = root_ / "data";
    fs::create_directories(folder_);
    fs::create_directories(root_ / "elsewhere");
  }
  // The error_code form keeps a failed cleanup from throwing out of the fixture. Links are removed
  // as links: remove_all does not follow them to their targets.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The stream is a temporary, flushed and closed at the end of the statement, so the bytes are on
  // file before the reader opens it.
  static void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path root_, folder_;
};

TEST_F(DataFiles, ReadsOnlyRegularFilesWithinTheBoundAndTheFolder) {
  struct Case {
    // Rows that expect bytes leave `kind` and `text` at their defaults; the loop compares those
    // two only when `bytes` is absent.
    const char* name;
    std::function<void(const fs::path& at, const fs::path& folder, const fs::path& elsewhere)> make;
    std::optional<std::string> bytes;
    Kind kind = Kind::absent;
    std::string text{};
  };
  const Case cases[] = {
      {"a file", [](auto at, auto, auto) { put(at, "{\"v\":1}"); }, "{\"v\":1}"},
      {"an empty file", [](auto at, auto, auto) { put(at, ""); }, ""},
      {"at the bound", [](auto at, auto, auto) { put(at, std::string(64, 'x')); }, std::string(64, 'x')},
      {"over the bound", [](auto at, auto, auto) { put(at, std::string(65, 'x')); }, std::nullopt, Kind::too_large,
       "larger than 64 bytes"},
      {"nothing", [](auto, auto, auto) {}, std::nullopt, Kind::absent, "absent"},
      {"a FIFO", [](auto at, auto, auto) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, std::nullopt,
       Kind::not_regular, "a FIFO"},
      {"a folder", [](auto at, auto, auto) { fs::create_directory(at); }, std::nullopt, Kind::folder, "a folder"},
      {"a link to /dev/zero", [](auto at, auto, auto) { fs::create_symlink("/dev/zero", at); }, std::nullopt,
       Kind::outside, "a link out of the data folder"},
      {"a link to a file elsewhere",
       [](auto at, auto, auto elsewhere) {
         put(elsewhere / "secret", "theirs");
         fs::create_symlink(elsewhere / "secret", at);
       },
       std::nullopt, Kind::outside, "a link out of the data folder"},
      {"a link that leads nowhere", [](auto at, auto folder, auto) { fs::create_symlink(folder / "gone", at); },
       std::nullopt, Kind::outside, "a link that leads nowhere"},
      {"a link within the folder",
       [](auto at, auto folder, auto) {
         put(folder / "kept", "ours");
         // A relative target is resolved from the link's own folder, so "kept" means the file just
         // written beside it. The other links here have absolute targets.
         fs::create_symlink("kept", at);
       },
       "ours"},
      {"a link within the folder to a FIFO",
       [](auto at, auto folder, auto) {
         ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
         fs::create_symlink(folder / "pipe", at);
       },
       std::nullopt, Kind::not_regular, "a FIFO"},
  };
  int n = 0;
  // All rows share one data folder, so each gets a numbered path (file1, file2 and so on) and the
  // helper files that rows add need distinct names. A failed ASSERT in this loop ends the whole
  // test, and later rows do not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = folder_ / ("file" + std::to_string(++n));
    c.make(at, folder_, root_ / "elsewhere");
    // The bound is inclusive: with 64 given here, 64 bytes are read whole and 65 are refused.
    const auto read = data_files::read(at, 64, folder_);
    if (c.bytes) {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_EQ(*read, *c.bytes);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, c.kind);
      EXPECT_EQ(read.error().text, c.text);
    }
  }
}

// With nullopt for the folder there is no boundary for a link to cross, so the first link reads
// its target. The kind of the target is still checked, which turns /dev/zero from `outside` in the
// table above into `not_regular` here.
TEST_F(DataFiles, WithoutAFolderALinkIsFollowedButADeviceStillRefused) {
  put(root_ / "elsewhere" / "file", "there");
  fs::create_symlink(root_ / "elsewhere" / "file", folder_ / "link");
  fs::create_symlink("/dev/zero", folder_ / "zero");
  EXPECT_EQ(data_files::read(folder_ / "link", 64, std::nullopt), "there");
  const auto zero = data_files::read(folder_ / "zero", 64, std::nullopt);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind, Kind::not_regular);
  EXPECT_EQ(zero.error().text, "a character device");
}

// Putting aside is a rename to the first unused name: "account.json.unreadable", then the same
// with ".2". Reading both back shows that the second move left the first file's bytes alone.
TEST_F(DataFiles, PutAsideTakesTheFirstFreeNameAndMovesALinkNotItsTarget) {
  const fs::path path = folder_ / "account.json";
  put(path, "first");
  ASSERT_EQ(put_aside(path).outcome, PutAside::Outcome::moved);
  put(path, "second");
  const auto second = put_aside(path);
  ASSERT_EQ(second.outcome, PutAside::Outcome::moved);
  EXPECT_EQ(second.name, folder_ / "account.json.unreadable.2");
  EXPECT_EQ(slurp(folder_ / "account.json.unreadable"), "first");
  EXPECT_EQ(slurp(folder_ / "account.json.unreadable.2"), "second");

  fs::create_symlink("/dev/zero", path);
  const auto link = put_aside(path);
  ASSERT_EQ(link.outcome, PutAside::Outcome::moved);
  EXPECT_TRUE(fs::is_symlink(link.name));
  // symlink_status looks at the entry itself, where a plain exists would follow a link. The old
  // name must hold nothing at all, not even a link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::exists("/dev/zero"));

  EXPECT_EQ(put_aside(folder_ / "missing").outcome, PutAside::Outcome::failed);
}

}  // namespace
}  // namespace brindlet_host::data_files
