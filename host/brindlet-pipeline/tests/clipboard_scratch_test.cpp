// The scratch-file clipboard store and the packed rich item.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "brindlet_pipeline/clipboard.hpp"

namespace brindlet_pipeline {
namespace {

namespace fs = std::filesystem;

// Tests ScratchStore, which exchanges clipboard items through files in a folder, and the packed
// form of a rich item. Each test gets a fresh temporary folder and plays the other side by writing
// the file copy: a 10-byte header, then the payload. changed looks at that file and must come
// before read, which hands the item out once. In the other direction, write produces the file
// received.
struct Scratch : ::testing::Test {
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/scratch-clip-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    folder = root / "clip";
    fs::create_directory(folder);
  }
  void TearDown() override { fs::remove_all(root); }

  // Writes "copy": serial, cleared byte, format, payload.
  void copy(std::uint64_t serial, std::uint8_t cleared, std::uint8_t format, const std::string& payload) {
    std::string bytes;
    // The serial goes out lowest byte first: 7 becomes 07 and seven zero bytes.
    for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<char>(serial >> (8 * k)));
    bytes.push_back(static_cast<char>(cleared));
    bytes.push_back(static_cast<char>(format));
    bytes += payload;
    raw(bytes);
  }
  void raw(const std::string& bytes) {
    // Truncating means each call replaces the file, so no tail of a longer earlier payload
    // remains.
    std::ofstream(folder / "copy", std::ios::binary | std::ios::trunc) << bytes;
  }

  fs::path root, folder;
};

TEST_F(Scratch, HeaderAndFormatCases) {
  struct Case {
    std::string bytes;
    std::optional<ClipItem> item;      // when it changes
    std::optional<std::string> error;  // when it fails
  };
  auto head = [](std::uint8_t cleared, std::uint8_t format) {
    // The length is passed because the zero bytes would otherwise end the string after the first
    // character. The serial here is 1.
    return std::string("\x01\0\0\0\0\0\0\0", 8) + static_cast<char>(cleared) + static_cast<char>(format);
  };
  const std::string bad_rich = std::string("\x02\x09\0\0\0", 5) + "ab";  // text length past the end
  // The layout is one byte for the second format, four for the text length with the lowest first,
  // the text, then the second format's bytes. Here the length 2 covers hi and the rest is HTML.
  const std::string good_rich = std::string("\x02\x02\0\0\0", 5) + "hi<b>hi</b>";
  // The cases sit at the edges: 9 bytes is one short of the header, and formats 0 and 6 lie just
  // outside the accepted 1 and 5. A text item without payload still counts as an item.
  const std::vector<Case> cases = {
      {std::string(9, '\0'), std::nullopt, "The scratch clipboard file is shorter than its header."},
      {head(0, 1), ClipItem{ClipFormat::text, {}}, std::nullopt},
      {head(0, 1) + "hello", ClipItem{ClipFormat::text, {'h', 'e', 'l', 'l', 'o'}}, std::nullopt},
      {head(0, 0), std::nullopt, "Scratch clipboard format is invalid."},
      {head(0, 6), std::nullopt, "Scratch clipboard format is invalid."},
      {head(0, 5) + bad_rich, std::nullopt, "Invalid scratch rich text: Malformed"},
      {head(0, 5) + good_rich, ClipItem{ClipFormat::rich, std::vector<std::uint8_t>(good_rich.begin(), good_rich.end())},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Every case with a full header uses serial 1, so a store kept from an earlier case would see
    // nothing new.
    ScratchStore store(folder);
    raw(c.bytes);
    auto out = store.changed();
    if (c.error) {
      ASSERT_FALSE(out) << *c.error;
      EXPECT_EQ(out.error(), *c.error);
      EXPECT_FALSE(store.read());
    } else {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(*out, ClipChange::changed);
      EXPECT_EQ(store.read(), c.item);
      EXPECT_FALSE(store.read());  // handed out once
    }
  }
}

TEST_F(Scratch, SerialsDecideWhatIsNew) {
  ScratchStore store(folder);
  EXPECT_EQ(store.changed(), ClipChange::unchanged);  // no file yet
  copy(7, 0, 1, "one");
  EXPECT_EQ(store.changed(), ClipChange::changed);
  copy(7, 0, 1, "two");  // same serial: not noticed
  EXPECT_EQ(store.changed(), ClipChange::unchanged);
  copy(8, 1, 1, "ignored");  // a new serial, cleared
  EXPECT_EQ(store.changed(), ClipChange::changed);
  // The item of serial 7 was never read, yet it is gone: clearing drops what was waiting, and the
  // payload written along with it is ignored.
  EXPECT_FALSE(store.read());
  copy(9, 0, 6, "");  // a failure after a new serial
  EXPECT_FALSE(store.changed());
  // Serial 9 was remembered although its format was refused.
  EXPECT_EQ(store.changed(), ClipChange::unchanged);  // not offered again until the serial changes
}

TEST_F(Scratch, APayloadOver16MiBIsRefused) {
  ScratchStore store(folder);
  copy(1, 0, 4, std::string(clip_item_limit + 1, 'x'));
  auto out = store.changed();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Scratch clipboard size is invalid.");
  ScratchStore exact(folder);
  // The limit itself is still allowed, and it counts the payload without the 10 header bytes.
  copy(2, 0, 4, std::string(clip_item_limit, 'x'));
  ASSERT_EQ(exact.changed(), ClipChange::changed);
  EXPECT_EQ(exact.read()->bytes.size(), clip_item_limit);
}

TEST_F(Scratch, ReceivedItemsArePrivate) {
  // The folder does not exist yet, so write has to create it, and its mode can be checked too.
  const fs::path fresh = root / "fresh";
  ScratchStore store(fresh);
  // With a mask of 0 the modes seen below are those the store asked for; a strict mask would hide
  // a loose one. The old mask is put back before the first assertion can leave the test.
  const mode_t old = ::umask(0);
  auto written = store.write(ClipItem{ClipFormat::html, {'<', 'p', '>'}});
  ::umask(old);
  ASSERT_TRUE(written) << written.error();
  struct stat folder_st{}, file_st{};
  ASSERT_EQ(::stat(fresh.c_str(), &folder_st), 0);
  ASSERT_EQ(::stat((fresh / "received").c_str(), &file_st), 0);
  // The mask removes the file type bits and keeps the permission and special bits.
  EXPECT_EQ(folder_st.st_mode & 07777, 0700u);
  EXPECT_EQ(file_st.st_mode & 07777, 0600u);
  std::ifstream in(fresh / "received", std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A received file has just the format byte before the payload, with no serial and no cleared
  // byte.
  EXPECT_EQ(body, std::string("\x02<p>"));
  // No half-finished file may stay beside the final one.
  EXPECT_FALSE(fs::exists(fresh / "received.pending"));
}

TEST(RichItem, PackAndUnpack) {
  const std::vector<std::uint8_t> html{'<', 'b', '>'};
  const auto packed = pack_rich("héllo", ClipFormat::html, html);
  auto parts = unpack_rich(packed);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->text, "héllo");
  EXPECT_EQ(parts->other, ClipFormat::html);
  EXPECT_EQ(parts->other_bytes, html);

  struct Case {
    std::string bytes;
    ClipErrorKind kind;
  };
  // In turn: one byte short of the 5-byte header, a second format of 4, a text length of 5 with 4
  // bytes left, a lead byte c3 without its continuation, and ff, which never occurs in UTF-8.
  const Case cases[] = {
      {std::string("\x02\0\0\0", 4), ClipErrorKind::Malformed},
      {std::string("\x04\0\0\0\0", 5), ClipErrorKind::Format},
      {std::string("\x03\x05\0\0\0abcd", 9), ClipErrorKind::Malformed},
      {std::string("\x02\x02\0\0\0\xc3\x28", 7), ClipErrorKind::Malformed},  // not UTF-8
      {std::string("\x02\x02\0\0\0\xff\xff\0\0\0", 10), ClipErrorKind::Malformed},
  };
  for (const Case& c : cases) {
    auto out = unpack_rich(std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
    // The sizes differ from case to case, so the printed size tells which one failed.
    ASSERT_FALSE(out) << c.bytes.size();
    EXPECT_EQ(out.error(), c.kind);
  }
}

}  // namespace
}  // namespace brindlet_pipeline
