// Pictures of the source list and app icons: what is kept, how it is cut into
// parts and how much goes out in one pass.
#include "pump/doubles.hpp"

#include <gtest/gtest.h>

namespace brindlet_app_host::pump {
namespace {

using test_doubles::Bench;

// Step 7 shares no factor with 256, so the pattern repeats only after 256 bytes. Parts of 900
// bytes therefore start on different values: with seed 1 the first part starts with 1 and the
// second with 157. Parts that are swapped or doubled show up when the data is joined. Another seed
// changes every byte.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

PictureResult picture(std::string key, std::vector<std::uint8_t> data) {
  return {PictureResult::Tag::picture, std::move(key), std::move(data)};
}

// Lists display:1 up to display:N plus one window, which is there even with zero displays. The one
// entry is reused, so its kind is set to 1 only after the displays have been copied out.
platform::SourceListing listing(std::size_t displays) {
  platform::SourceListing l;
  platform::SourceEntry entry;
  for (std::size_t i = 1; i <= displays; ++i) {
    entry.id = "display:" + std::to_string(i);
    l.displays.push_back(entry);
  }
  entry.id = "window:9";
  entry.kind = 1;
  l.windows.push_back(entry);
  return l;
}

// The source is listed in each case, so the size alone decides. The limit of 49,152 bytes is
// inclusive, and an empty picture is not kept.
TEST(SourcePictures, PicturesUpToTheLimitAreKept) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{49'152, true}, Case{49'153, false}}) {
    Bench b;
    b.model.facts_.sources = listing(1);
    b.results.push_back(picture("display:1", bytes(c.size)));
    Pass pass(b.context());
    pass.run_pass();
    EXPECT_EQ(b.model.facts_.pictures.pictures.contains("display:1"), c.kept) << c.size;
  }
}

// A picture that arrives with no list open is dropped and not held until a list appears.
TEST(SourcePictures, OnlyListedSourcesWhileTheListIsOpenAndResultsUpToTheEnd) {
  Bench b;
  b.results.push_back(picture("display:1", bytes(10)));
  Pass pass(b.context());
  pass.run_pass();  // no list: dropped
  EXPECT_TRUE(b.model.facts_.pictures.pictures.empty());

  b.model.facts_.sources = listing(1);
  // One result for each rule: display:2 is not in a list of one display, window:9 is kept, and the
  // display:1 after the end mark is not taken in this pass although it is listed.
  b.results = {picture("display:2", bytes(10)), picture("window:9", bytes(10)),
               {PictureResult::Tag::end, "", std::nullopt}, picture("display:1", bytes(10))};
  pass.run_pass();
  ASSERT_EQ(b.model.facts_.pictures.pictures.size(), 1u);
  EXPECT_TRUE(b.model.facts_.pictures.pictures.contains("window:9"));
}

// An icon needs both a key of allowed length and an earlier request for that key. The empty key is
// refused even though it was asked for, and a fine key of 5 bytes is refused because it was not.
// The icon data is the same 30 bytes throughout.
TEST(SourcePictures, IconKeysOfOneTo16384BytesThatWereAskedFor) {
  struct Case {
    std::size_t key_size;
    bool asked;
    bool kept;
  };
  for (const Case& c : {Case{0, true, false}, Case{1, true, true}, Case{16'384, true, true},
                        Case{16'385, true, false}, Case{5, false, false}}) {
    Bench b;
    b.model.facts_.sources = listing(1);
    const std::string key(c.key_size, 'k');
    if (c.asked) b.model.facts_.pictures.icons_asked.insert(key);
    b.results.push_back({PictureResult::Tag::icon, key, bytes(30)});
    Pass pass(b.context());
    pass.run_pass();
    EXPECT_EQ(b.model.facts_.pictures.icons.contains(key), c.kept) << c.key_size;
  }
}

// Parts are filled to 900 bytes and only the last may be shorter: 901 bytes go out as 900 and 1,
// and 1,801 as 900, 900 and 1. Part numbers start at 0, and each part repeats the total and the
// picture's number, so a receiver can tell when it has them all.
TEST(SourcePictures, PartsOfNineHundredBytes) {
  struct Case {
    std::size_t size;
    std::uint32_t parts;
  };
  for (const Case& c : {Case{1, 1}, Case{900, 1}, Case{901, 2}, Case{1'800, 2}, Case{1'801, 3}}) {
    Bench b;
    b.model.facts_.sources = listing(1);
    b.model.watchers = {4};
    const auto data = bytes(c.size);
    b.results.push_back(picture("display:1", data));
    Pass pass(b.context());
    pass.run_pass();
    ASSERT_EQ(b.model.sent.size(), c.parts) << c.size;
    std::vector<std::uint8_t> joined;
    for (std::uint32_t i = 0; i < c.parts; ++i) {
      const auto& [to, fact] = b.model.sent[i];
      EXPECT_EQ(to, 4u);
      EXPECT_EQ(fact.kind, "source.picture");
      EXPECT_EQ(fact.key, "display:1");
      EXPECT_EQ(fact.n, 1u);
      EXPECT_EQ(fact.part, i);
      EXPECT_EQ(fact.parts, c.parts);
      EXPECT_LE(fact.bytes.size(), 900u);
      joined.insert(joined.end(), fact.bytes.begin(), fact.bytes.end());
    }
    EXPECT_EQ(joined, data);
  }
}

// The budget is checked when a picture begins and a picture once begun is sent whole, so a pass
// may go over it: four pictures of 4,000 bytes make 16,000.
TEST(SourcePictures, AtMost12288BytesBeginAPassAndTheRestFollowsLater) {
  Bench b;
  b.model.facts_.sources = listing(5);
  b.model.watchers = {1};
  for (int i = 1; i <= 5; ++i) b.results.push_back(picture("display:" + std::to_string(i), bytes(4'000, i)));
  Pass pass(b.context());
  pass.run_pass();
  // 0, 4000, 8000 and 12000 bytes sent before each of the first four pictures:
  // the fourth begins under the budget, the fifth waits.
  auto pictures_sent = [&] {
    // Counts distinct keys, since each picture of 4,000 bytes is sent as five facts.
    std::set<std::string> keys;
    for (const auto& [to, fact] : b.model.sent) keys.insert(fact.key);
    return keys.size();
  };
  EXPECT_EQ(pictures_sent(), 4u);
  pass.run_pass();
  EXPECT_EQ(pictures_sent(), 5u);
  const auto total = b.model.sent.size();
  pass.run_pass();
  EXPECT_EQ(b.model.sent.size(), total);  // nothing is sent twice
}

// What counts is the content, not the arrival of a result. Equal bytes leave the counter at 1 and
// send nothing; changed bytes of the same length take number 2 and go out again.
TEST(SourcePictures, TheSameBytesTwiceKeepTheirNumberAndAreNotSentAgain) {
  Bench b;
  b.model.facts_.sources = listing(1);
  b.model.watchers = {1};
  b.results.push_back(picture("display:1", bytes(100)));
  Pass pass(b.context());
  pass.run_pass();
  b.results.push_back(picture("display:1", bytes(100)));
  pass.run_pass();
  EXPECT_EQ(b.model.facts_.pictures.counter, 1u);
  EXPECT_EQ(b.model.sent.size(), 1u);

  b.results.push_back(picture("display:1", bytes(100, 9)));
  pass.run_pass();
  EXPECT_EQ(b.model.facts_.pictures.counter, 2u);
  ASSERT_EQ(b.model.sent.size(), 2u);
  EXPECT_EQ(b.model.sent[1].second.n, 2u);
}

// Icons are cut like pictures: 1,000 bytes make parts of 900 and 100. Without the entry in
// icons_asked the icon would not be kept and nothing would be sent.
TEST(SourcePictures, IconsGoOutAsIconFacts) {
  Bench b;
  b.model.facts_.sources = listing(1);
  b.model.watchers = {3};
  b.model.facts_.pictures.icons_asked.insert("app:1");
  b.results.push_back({PictureResult::Tag::icon, "app:1", bytes(1'000)});
  Pass pass(b.context());
  pass.run_pass();
  ASSERT_EQ(b.model.sent.size(), 2u);
  EXPECT_EQ(b.model.sent[0].second.kind, "source.icon");
  EXPECT_EQ(b.model.sent[0].second.key, "app:1");
  EXPECT_EQ(b.model.sent[1].second.parts, 2u);
}

}  // namespace
}  // namespace brindlet_app_host::pump
