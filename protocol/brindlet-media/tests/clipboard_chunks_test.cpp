// Chunk bodies, the sending side's cutting and the assembler's every step and reason.
#include <gtest/gtest.h>

#include <numeric>

#include "brindlet_media/clipboard.hpp"

namespace brindlet_media::clipboard {
namespace {

using namespace std::chrono_literals;
using Clock = ClipAssembler::Clock;

// The i >> 8 term shifts the pattern in each 256-byte block. Without it the bytes would repeat
// every 256, and chunks joined at a wrong offset could still compare equal.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  return v;
}

// Every chunk body of an item, as the sending side cuts it.
std::vector<std::vector<std::uint8_t>> cut(const ClipItem& item, std::uint64_t id) {
  ClipOutgoing out{std::make_shared<const ClipItem>(item), id, 0};
  std::vector<std::vector<std::uint8_t>> bodies;
  for (;;) {
    ClipChunk c = out.next_chunk();
    bodies.push_back(std::move(c.body));
    // next_chunk leaves the advance to the caller: without storing the end back, the same chunk
    // would be cut again.
    out.offset = c.end;
    if (c.last) return bodies;
  }
}

// The header fields are independent of the data length, so a test can build chunks whose total or
// offset does not match their data.
std::vector<std::uint8_t> chunk(std::uint64_t id, std::uint8_t format, std::uint32_t total, std::uint32_t offset,
                                std::size_t data_len) {
  return write_chunk({id, format, total, offset}, std::vector<std::uint8_t>(data_len, 'd'));
}

TEST(ClipOutgoing, CutsAtFortyEightKiB) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> bodies;  // body lengths
    std::vector<std::uint32_t> offsets;
  };
  // A body is a 17-byte header (id 8, format 1, total 4, offset 4) and up to 49152 bytes of data.
  // One byte more than that makes a second body of 18, and 3 * 49152 + 5 ends in a body of 5 + 17
  // = 22.
  const Case cases[] = {
      {1, {18}, {0}},
      {49152, {49169}, {0}},
      {49153, {49169, 18}, {0, 49152}},
      {3 * 49152 + 5, {49169, 49169, 49169, 22}, {0, 49152, 98304, 147456}},
  };
  for (const Case& c : cases) {
    const ClipItem item{ClipFormat::Png, pattern(c.size)};
    const auto bodies = cut(item, 9);
    ASSERT_EQ(bodies.size(), c.bodies.size()) << c.size;
    std::vector<std::uint8_t> joined;
    for (std::size_t k = 0; k < bodies.size(); ++k) {
      EXPECT_EQ(bodies[k].size(), c.bodies[k]);
      const auto h = read_chunk_header(bodies[k]);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->id, 9u);
      EXPECT_EQ(h->format, 4);
      EXPECT_EQ(h->total, c.size);
      EXPECT_EQ(h->offset, c.offsets[k]);
      joined.insert(joined.end(), bodies[k].begin() + chunk_header, bodies[k].end());
    }
    EXPECT_EQ(joined, item.data);
  }
}

TEST(ClipOutgoing, HeaderIsLittleEndian) {
  const auto body = write_chunk({0x0102030405060708, 2, 0x0a0b0c0d, 0x11121314}, std::vector<std::uint8_t>{0xee});
  const std::vector<std::uint8_t> want{8, 7, 6, 5, 4, 3, 2, 1, 2, 0x0d, 0x0c, 0x0b, 0x0a, 0x14, 0x13, 0x12, 0x11, 0xee};
  EXPECT_EQ(body, want);
}

TEST(ClipAssembler, SendAndAssembleRoundTrip) {
  for (std::size_t size : {std::size_t{1}, std::size_t{49152}, std::size_t{49153}, std::size_t{200000}}) {
    const ClipItem item{ClipFormat::Text, pattern(size)};
    ClipAssembler a;
    const auto bodies = cut(item, 1);
    // ClipAccept{} is success without an item, the answer to each chunk but the last. A one-chunk
    // item skips this loop.
    for (std::size_t k = 0; k + 1 < bodies.size(); ++k) EXPECT_EQ(a.accept(bodies[k], Clock::now()), ClipAccept{});
    auto done = a.accept(bodies.back(), Clock::now());
    // Two layers are checked: the chunk was accepted, and it completed an item.
    ASSERT_TRUE(done && *done) << size;
    EXPECT_EQ(**done, item);
    EXPECT_FALSE(a.in_progress());
  }
}

// One step of a scripted exchange: a body, its arrival (ms after the start) and what
// the assembler answers (none: incomplete; "done": a finished item; else a reason).
struct Step {
  std::vector<std::uint8_t> body;
  int at_ms;
  std::optional<ClipReject> reason;
  // Looked at just when no reason is set.
  bool done = false;
};

// Plays the steps against one assembler, so each answer also depends on the steps before it.
// Arrival times are passed in, which tests the rate limit without waiting. A failed ASSERT leaves
// this function alone, and the caller goes on with its next script.
void run(const char* name, const std::vector<Step>& steps) {
  ClipAssembler a;
  const Clock::time_point t0{};
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const Step& s = steps[k];
    auto out = a.accept(s.body, t0 + std::chrono::milliseconds(s.at_ms));
    if (s.reason) {
      ASSERT_FALSE(out) << name << " step " << k;
      EXPECT_EQ(out.error(), *s.reason) << name << " step " << k << ": " << reject_name(out.error());
    } else {
      ASSERT_TRUE(out) << name << " step " << k << ": " << reject_name(out.error());
      EXPECT_EQ(out->has_value(), s.done) << name << " step " << k;
    }
  }
}

TEST(ClipAssembler, StepsAndReasons) {
  const auto M = ClipReject::Malformed, F = ClipReject::Format, S = ClipReject::Size, R = ClipReject::Rate,
             St = ClipReject::Stale, O = ClipReject::Order;
  // The total of an item that fills exactly two chunks, 98304 bytes.
  const std::uint32_t two = 2 * 49152;
  // A header without data is refused, so the smallest valid body is 18 bytes.
  run("body of 17", {{chunk(1, 1, 1, 0, 0), 0, M}});
  run("body of 49,170", {{chunk(1, 1, 49153, 0, 49153), 0, M}});
  run("body of 49,169", {{chunk(1, 1, 49152, 0, 49152), 0, {}, true}});
  run("format 0", {{chunk(1, 0, 1, 0, 1), 0, F}});
  run("format 6", {{chunk(1, 6, 1, 0, 1), 0, F}});
  run("total 16 MiB", {{chunk(1, 4, 16777216, 0, 49152), 0, {}}});
  // A refused start uses up its id: the following chunk is Stale and is not judged by its size
  // again.
  run("total 16 MiB + 1", {{chunk(1, 4, 16777217, 0, 49152), 0, S}, {chunk(1, 4, 16777217, 49152, 1), 1, St}});
  run("total 0", {{chunk(1, 4, 0, 0, 1), 0, S}});
  // One millisecond short of the 250 between starts. The refusal also finishes id 2, so its second
  // chunk is Stale even at 300 ms.
  run("rate 249 ms",
      {{chunk(1, 1, 1, 0, 1), 0, {}, true}, {chunk(2, 1, two, 0, 49152), 249, R}, {chunk(2, 1, two, 49152, 49152), 300, St}});
  run("rate 250 ms", {{chunk(1, 1, 1, 0, 1), 0, {}, true}, {chunk(2, 1, 1, 0, 1), 250, {}, true}});
  // A refused start does not move the last start: 250 ms after the first still counts.
  run("rate from the accepted start",
      {{chunk(1, 1, 1, 0, 1), 0, {}, true}, {chunk(2, 1, 1, 0, 1), 100, R}, {chunk(3, 1, 1, 0, 1), 250, {}, true}});
  run("repeated last chunk",
      {{chunk(1, 1, two, 0, 49152), 0, {}}, {chunk(1, 1, two, 49152, 49152), 1, {}, true},
       {chunk(1, 1, two, 49152, 49152), 2, St}});
  // Sent at 300 ms, past the rate limit, so that the refusal can come from the id alone.
  run("lower id", {{chunk(5, 1, two, 0, 49152), 0, {}}, {chunk(4, 1, 1, 0, 1), 300, St}});
  run("higher id mid-item starts over",
      {{chunk(5, 1, two, 0, 49152), 0, {}}, {chunk(6, 1, 1, 0, 1), 300, {}, true},
       {chunk(5, 1, two, 49152, 49152), 301, St}});
  // The bad start of id 6 is refused for its offset and finishes that id, so even a correct start
  // with the same id is Stale afterwards.
  run("higher id mid-item not at 0",
      {{chunk(5, 1, two, 0, 49152), 0, {}}, {chunk(6, 1, two, 49152, 1), 300, O}, {chunk(6, 1, two, 0, 1), 301, St}});
  // A mismatch drops the whole item: the chunk that would have completed it properly now gets
  // Stale.
  run("another total", {{chunk(1, 1, two, 0, 49152), 0, {}}, {chunk(1, 1, two + 1, 49152, 1), 1, O},
                        {chunk(1, 1, two, 49152, 49152), 2, St}});
  run("another format", {{chunk(1, 1, two, 0, 49152), 0, {}}, {chunk(1, 2, two, 49152, 49152), 1, O}});
  run("gap", {{chunk(1, 1, two, 0, 100), 0, {}}, {chunk(1, 1, two, 101, 10), 1, O}});
  run("overlap", {{chunk(1, 1, two, 0, 100), 0, {}}, {chunk(1, 1, two, 99, 10), 1, O}});
  // 100 bytes held and 51 more make 151, one over the total of 150.
  run("past the total", {{chunk(1, 1, 150, 0, 100), 0, {}}, {chunk(1, 1, 150, 100, 51), 1, O}});
  run("first chunk not at 0", {{chunk(1, 1, 150, 1, 10), 0, O}});
  run("first chunk over its total", {{chunk(1, 1, 5, 0, 6), 0, O}});
}

TEST(ClipAssembler, RichItemsAreCheckedWhenFinished) {
  // Wraps the bytes as a complete one-chunk item of format 5 with id 1. The strings below carry
  // explicit lengths because they contain zero bytes, at which a plain literal would end.
  auto rich = [](std::string bytes) {
    return write_chunk({1, 5, static_cast<std::uint32_t>(bytes.size()), 0},
                       std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  };
  run("rich of 5", {{rich(std::string("\x02\0\0\0\0", 5)), 0, ClipReject::Malformed}});
  run("rich inner 4", {{rich(std::string("\x04\x01\0\0\0ab", 7)), 0, ClipReject::Format}});
  run("rich empty rest", {{rich(std::string("\x02\x02\0\0\0ab", 7)), 0, ClipReject::Malformed}});
  // The layout is an inner format byte, a little-endian u32 length, that many bytes, then the
  // rest. Here that is format 2, length 2, "ab" and "<"; the case above stops after "ab" and so
  // has an empty rest.
  run("rich good", {{rich(std::string("\x02\x02\0\0\0ab<", 8)), 0, {}, true}});
  // The refused item is gone: its id is finished.
  run("rich refused then again",
      {{rich(std::string("\x02\0\0\0\0", 5)), 0, ClipReject::Malformed}, {rich(std::string("\x02\0\0\0\0", 5)), 1, ClipReject::Stale}});
}

TEST(ClipAssembler, ResetDropsTheItemButKeepsIdAndStart) {
  ClipAssembler a;
  const Clock::time_point t0{};
  ASSERT_EQ(a.accept(chunk(3, 1, 200, 0, 100), t0), ClipAccept{});
  a.reset();
  EXPECT_FALSE(a.in_progress());
  // The right next offset does not help after a reset: the item is gone and its id counts as
  // finished.
  EXPECT_EQ(a.accept(chunk(3, 1, 200, 100, 100), t0 + 1ms), ClipAccept(std::unexpected(ClipReject::Stale)));
  EXPECT_EQ(a.accept(chunk(2, 1, 1, 0, 1), t0 + 300ms), ClipAccept(std::unexpected(ClipReject::Stale)));
  // Id 4 is new, so the start at t0 must be what refuses it, 249 ms later; a reset that cleared
  // that time would let it through.
  EXPECT_EQ(a.accept(chunk(4, 1, 1, 0, 1), t0 + 249ms), ClipAccept(std::unexpected(ClipReject::Rate)));
}

TEST(ClipAssembler, FinishedItemTakesTheReservedBuffer) {
  ClipAssembler a;
  // 100000 bytes travel in three chunks (49152, 49152 and 1696), so a buffer growing by appends
  // would usually end with a capacity other than the total.
  const ClipItem item{ClipFormat::Html, pattern(100000)};
  const auto bodies = cut(item, 1);
  ClipAccept out;
  for (const auto& b : bodies) out = a.accept(b, Clock::now());
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->data.capacity(), 100000u);  // reserved once, at the exact total
}

}  // namespace
}  // namespace brindlet_media::clipboard
