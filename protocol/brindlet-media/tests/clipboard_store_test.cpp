// The clipboard stores (scratch and memory), the test store choice and the packed
// rich item.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "brindlet_media/clipboard.hpp"

namespace brindlet_media::clipboard {
namespace {

namespace fs = std::filesystem;

struct Scratch : ::testing::Test {
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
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
    // The serial goes out low byte first: 7 becomes 07 and then seven zero bytes. With the cleared
    // and format bytes after it, the header is 10 bytes long.
    for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<char>(serial >> (8 * k)));
    bytes.push_back(static_cast<char>(cleared));
    bytes.push_back(static_cast<char>(format));
    bytes += payload;
    raw(bytes);
  }
  void raw(const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed when this statement ends and the
    // store then reads a complete file. Truncation keeps the tail of a longer earlier copy from
    // surviving behind a shorter one.
    std::ofstream(folder / "copy", std::ios::binary | std::ios::trunc) << bytes;
  }

  fs::path root, folder;
};

TEST_F(Scratch, HeaderAndFormatCases) {
  struct Case {
    std::string bytes;
    std::optional<ClipItem> item;      // read after the change
    std::optional<std::string> error;  // when it fails
  };
  // Builds a header with serial 1. The explicit length 8 is needed because the literal holds zero
  // bytes, which would otherwise end the string after its first byte.
  auto head = [](std::uint8_t cleared, std::uint8_t format) {
    return std::string("\x01\0\0\0\0\0\0\0", 8) + static_cast<char>(cleared) + static_cast<char>(format);
  };
  // The rich payload is one inner format byte, a four-byte little-endian text length, the text,
  // then the formatted rest. Here the length says 9 but two bytes follow. In the good one the
  // length 2 takes "hi" and leaves the markup as the rest.
  const std::string bad_rich = std::string("\x02\x09\0\0\0", 5) + "ab";  // text length past the end
  const std::string good_rich = std::string("\x02\x02\0\0\0", 5) + "hi<b>hi</b>";
  const std::vector<Case> cases = {
      {std::string(9, '\0'), std::nullopt, "The scratch clipboard file is shorter than its header."},
      {head(0, 1), std::nullopt, std::nullopt},  // a copy of nothing: a change, no item
      {head(0, 1) + "hello", ClipItem{ClipFormat::Text, {'h', 'e', 'l', 'l', 'o'}}, std::nullopt},
      {head(0, 0), std::nullopt, "Scratch clipboard format is invalid."},
      {head(0, 6), std::nullopt, "Scratch clipboard format is invalid."},
      {head(0, 5) + bad_rich, std::nullopt, "Invalid scratch rich text: Malformed"},
      {head(0, 5) + good_rich, ClipItem{ClipFormat::Rich, std::vector<std::uint8_t>(good_rich.begin(), good_rich.end())},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case needs its own store. The headers after the first case all carry serial 1, so a
    // store kept across cases would report no change. A directly built store does not count the
    // file left by the previous case as seen.
    ScratchStore store(folder);
    raw(c.bytes);
    auto out = store.changed();
    if (c.error) {
      ASSERT_FALSE(out) << *c.error;
      EXPECT_EQ(out.error(), *c.error);
      // A failed change leaves nothing behind to read: the result is a success holding no item,
      // not a second error.
      EXPECT_EQ(store.read().value(), std::optional<ClipItem>{});
    } else {
      ASSERT_TRUE(out) << out.error();
      EXPECT_TRUE(*out);
      EXPECT_EQ(store.read().value(), c.item);
      EXPECT_EQ(store.read().value(), std::optional<ClipItem>{});  // handed out once
    }
  }
}

TEST_F(Scratch, SerialsDecideWhatIsNew) {
  ScratchStore store(folder);
  EXPECT_EQ(store.changed(), false);  // no file yet
  copy(7, 0, 1, "one");
  EXPECT_EQ(store.changed(), true);
  copy(7, 0, 1, "two");  // same serial: not noticed
  EXPECT_EQ(store.changed(), false);
  // The cleared byte wins over the payload: the change is reported, but the seven bytes that
  // follow are not offered as an item.
  copy(8, 1, 1, "ignored");  // a new serial, cleared
  EXPECT_EQ(store.changed(), true);
  EXPECT_EQ(store.read().value(), std::optional<ClipItem>{});
  // Format 6 is out of range, so the call fails, yet serial 9 is remembered. Without that, the
  // same bad file would raise the error on each poll.
  copy(9, 0, 6, "");  // a failure after a new serial
  EXPECT_FALSE(store.changed());
  EXPECT_EQ(store.changed(), false);  // not offered again until the serial changes
}

TEST_F(Scratch, APayloadOver16MiBIsRefused) {
  ScratchStore store(folder);
  // The limit counts the payload alone. One byte over max_item is refused, while a payload of
  // exactly max_item passes although the file is 10 header bytes longer.
  copy(1, 0, 4, std::string(max_item + 1, 'x'));
  auto out = store.changed();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Scratch clipboard size is invalid.");
  ScratchStore exact(folder);
  copy(2, 0, 4, std::string(max_item, 'x'));
  ASSERT_EQ(exact.changed(), true);
  EXPECT_EQ((*exact.read())->data.size(), max_item);
}

TEST_F(Scratch, ReceivedItemsArePrivate) {
  const fs::path fresh = root / "fresh" / "nested";  // made with its parents
  ScratchStore store(fresh);
  // With the process mask at 0, the modes checked below are the ones the store itself asks for. A
  // strict mask such as 077 would make a file created with 0666 look private and hide a mistake.
  const mode_t old = ::umask(0);
  auto written = store.write(ClipItem{ClipFormat::Html, {'<', 'p', '>'}});
  ::umask(old);
  // The mask is restored before this check because a failed ASSERT returns from the test, which
  // would leave mask 0 in force for the tests that follow.
  ASSERT_TRUE(written) << written.error();
  struct stat folder_st{}, file_st{};
  ASSERT_EQ(::stat(fresh.c_str(), &folder_st), 0);
  ASSERT_EQ(::stat((fresh / "received").c_str(), &file_st), 0);
  // The 07777 mask drops the file type bits from st_mode but keeps setuid, setgid and sticky, so
  // an unexpected special bit fails the test too.
  EXPECT_EQ(folder_st.st_mode & 07777, 0700u);
  EXPECT_EQ(file_st.st_mode & 07777, 0600u);
  std::ifstream in(fresh / "received", std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A received file has a single format byte, 2 for HTML, before the payload. Unlike "copy" it
  // carries no serial and no cleared byte.
  EXPECT_EQ(body, std::string("\x02<p>"));
  EXPECT_FALSE(fs::exists(fresh / "received.pending"));
}

// The span only borrows the characters, so the string behind the view must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(RichItem, PackAndUnpack) {
  const std::vector<std::uint8_t> html{'<', 'b', '>'};
  // The accented letter takes two bytes in UTF-8, so the text counts as 6 bytes and not 5. After
  // the 5-byte head the rest therefore starts at offset 11.
  const auto packed = ClipItem::pack_rich(ClipFormat::Html, "héllo", html);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->format, ClipFormat::Rich);
  auto parts = packed->unpack_rich();
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->text, "héllo");
  EXPECT_EQ(parts->inner, ClipFormat::Html);
  EXPECT_EQ(std::vector<std::uint8_t>(parts->rest.begin(), parts->rest.end()), html);
  // The views point into the item: nothing was copied.
  EXPECT_EQ(parts->rest.data(), packed->data.data() + 5 + 6);

  struct Case {
    std::string bytes;
    std::optional<ClipReject> kind;  // none: valid
  };
  // The shortest valid item is 6 bytes: format, four length bytes and one byte of rest. The length
  // of four ff bytes guards the bounds check against wrapping: 4,294,967,295 + 5 is 4 in 32 bits,
  // which would seem to fit in 8 bytes.
  const Case cases[] = {
      {std::string("\x02\0\0\0\0", 5), ClipReject::Malformed},            // 5 bytes: too short
      {std::string("\x04\0\0\0\0x", 6), ClipReject::Format},              // inner format 4
      {std::string("\x03\x04\0\0\0abcd", 9), ClipReject::Malformed},      // empty rest
      {std::string("\x03\x05\0\0\0abcd", 9), ClipReject::Malformed},      // text past the end
      {std::string("\x02\x02\0\0\0\xc3\x28x", 8), ClipReject::Malformed},  // not UTF-8
      {std::string("\x02\xff\xff\xff\xff\0\0\0", 8), ClipReject::Malformed},
      {std::string("\x02\0\0\0\0x", 6), std::nullopt},                    // empty text is fine
      {std::string("\x03\x01\0\0\0ab", 7), std::nullopt},
  };
  for (const Case& c : cases) {
    auto out = unpack_rich(bytes_of(c.bytes));
    if (!c.kind) {
      EXPECT_TRUE(out) << c.bytes.size();
      continue;
    }
    ASSERT_FALSE(out) << c.bytes.size();
    EXPECT_EQ(out.error(), *c.kind);
  }
}

TEST(RichItem, PackLimits) {
  const std::vector<std::uint8_t> one{'x'};
  // HTML of 16,777,200 bytes with 11 bytes of text makes exactly 16 MiB.
  const std::vector<std::uint8_t> big(16'777'200, 'h');
  auto exact = ClipItem::pack_rich(ClipFormat::Html, std::string(11, 't'), big);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->data.size(), max_item);
  // One more byte of text gives 5 + 12 + 16,777,200 = 16,777,217, one past the limit.
  EXPECT_EQ(ClipItem::pack_rich(ClipFormat::Html, std::string(12, 't'), big).error(), ClipReject::Size);
  // An empty rest is reported as Size when packing, whereas unpacking the same shape reports
  // Malformed.
  EXPECT_EQ(ClipItem::pack_rich(ClipFormat::Html, "text", {}).error(), ClipReject::Size);
  EXPECT_EQ(ClipItem::pack_rich(ClipFormat::Rtf, "\xc3\x28", one).error(), ClipReject::Malformed);
  auto empty_text = ClipItem::pack_rich(ClipFormat::Rtf, "", one);
  ASSERT_TRUE(empty_text);
  EXPECT_EQ(empty_text->data, (std::vector<std::uint8_t>{3, 0, 0, 0, 0, 'x'}));
}

TEST(RichItem, TextRoomKeepsTheItemWithin16MiB) {
  EXPECT_EQ(rich_text_room(16'777'211), 0u);  // any text then fails the read
  EXPECT_EQ(rich_text_room(16'777'200), 11u);
  // Here the 5 head bytes alone exceed the limit, so the room must stop at 0 and not wrap to a
  // huge unsigned number.
  EXPECT_EQ(rich_text_room(max_item), 0u);
  EXPECT_EQ(rich_text_room(1), max_item - 6);
  // The room is an exact bound: text that fills it completely still packs, here 5 + (max_item - 6)
  // + 1 = max_item.
  EXPECT_TRUE(ClipItem::pack_rich(ClipFormat::Html, std::string(rich_text_room(1), 't'), std::vector<std::uint8_t>{1}));
}

TEST(MemoryStore, KeepsTheLastItemAndNeverChanges) {
  MemoryStore store;
  EXPECT_EQ(store.changed(), false);
  EXPECT_EQ(store.read().value(), std::optional<ClipItem>{});
  ASSERT_TRUE(store.write(ClipItem{ClipFormat::Text, {'a'}}));
  ASSERT_TRUE(store.write(ClipItem{ClipFormat::Png, {'b'}}));
  EXPECT_EQ(store.changed(), false);
  EXPECT_EQ(store.read().value(), std::optional<ClipItem>(ClipItem{ClipFormat::Png, {'b'}}));
  EXPECT_EQ(store.read().value(), std::optional<ClipItem>(ClipItem{ClipFormat::Png, {'b'}}));  // a copy, kept
}

TEST_F(Scratch, OpenStoreChoosesByTheEnvironment) {
  ::unsetenv("BRINDLET_CLIPBOARD_SCRATCH");
  // The store returned by open_store is a temporary that lives until the end of this statement, so
  // the raw pointer is only compared here and not kept.
  EXPECT_NE(dynamic_cast<MemoryStore*>(open_store().get()), nullptr);

  // A copy already there counts as seen; a new sequence is a change.
  copy(4, 0, 1, "before");
  ::setenv("BRINDLET_CLIPBOARD_SCRATCH", folder.c_str(), 1);
  // The variable is set only around this call, because the environment belongs to the whole
  // process. Opening the store this way takes serial 4 as seen, unlike a ScratchStore built
  // directly, which reports an existing file as a change.
  auto store = open_store();
  ::unsetenv("BRINDLET_CLIPBOARD_SCRATCH");
  ASSERT_NE(dynamic_cast<ScratchStore*>(store.get()), nullptr);
  EXPECT_EQ(store->changed(), false);
  copy(5, 0, 1, "after");
  EXPECT_EQ(store->changed(), true);
  EXPECT_EQ(store->read().value(), std::optional<ClipItem>(ClipItem{ClipFormat::Text, {'a', 'f', 't', 'e', 'r'}}));
}

}  // namespace
}  // namespace brindlet_media::clipboard
