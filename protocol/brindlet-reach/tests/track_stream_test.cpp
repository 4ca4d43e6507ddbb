// Units on track streams: chunking, ends, limits, prefixes and the sealed form.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brindlet_msp/record.hpp"
#include "brindlet_msp/seal.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_reach/track_stream.hpp"
#include "support/run.hpp"
#include "support/streams.hpp"

namespace asio = boost::asio;
namespace wire = brindlet_reach::wire;
using reach_test::run_task;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Hands out scripted chunks one per read (split when the read is smaller) and
// counts the reads; then ends, or fails with `fail`.
class TrackChunkRecv : public wire::RecvStream {
 public:
  // Shared between the test and the stream, so a test can look at the counters and the remaining
  // chunks while the reader owns the stream. `reads` also counts the calls that end in End or
  // Failed; `largest_read` is the most room offered in one call, not the bytes delivered.
  struct Script {
    std::deque<Bytes> chunks;
    std::string fail;
    int reads = 0;
    std::size_t largest_read = 0;
  };
  explicit TrackChunkRecv(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  // The deadline has no name because nothing here waits: each path returns at once.
  wire::Task<wire::StreamRead> read(std::span<std::uint8_t> out, wire::Clock::time_point) override {
    auto s = s_;
    ++s->reads;
    s->largest_read = std::max(s->largest_read, out.size());
    if (!s->chunks.empty()) {
      auto& front = s->chunks.front();
      const std::size_t n = std::min(out.size(), front.size());
      std::copy_n(front.begin(), n, out.begin());
      // What did not fit stays at the front for the next read: a chunk of 12 bytes read with room
      // for 8 gives 8 and then 4.
      front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
      // A used-up chunk is removed at once, so the size of `chunks` tells which ones the reader
      // never finished. The test of the size limit relies on this.
      if (front.empty()) s->chunks.pop_front();
      co_return wire::StreamRead{wire::StreamRead::Status::Data, n, {}};
    }
    // Checked after the chunks, so a scripted failure strikes only when all the data has been
    // delivered.
    if (!s->fail.empty()) co_return wire::StreamRead{wire::StreamRead::Status::Failed, 0, s->fail};
    co_return wire::StreamRead{wire::StreamRead::Status::End, 0, {}};
  }

 private:
  std::shared_ptr<Script> s_;
};

// Fails every write, including the header that TrackStreamWriter::start sends.
class TrackFailingSend : public wire::SendStream {
 public:
  wire::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t>) override {
    co_return std::unexpected(std::string("stream reset by peer"));
  }
};

// The four bytes that open a track stream: the track number in little-endian order, the kind and a
// zero. Track 0x0102 with kind 6 gives 02 01 06 00.
Bytes track_header_bytes(std::uint16_t track, std::uint8_t kind) {
  return {static_cast<std::uint8_t>(track & 0xff), static_cast<std::uint8_t>(track >> 8), kind, 0};
}

// Lays out an unsealed unit: the prefix, a four-byte little-endian length, the body. The length
// counts the body alone, so the prefix 2a 00 00 01 with the body de ad gives 2a 00 00 01 02 00 00
// 00 de ad.
Bytes track_plain_unit(const Bytes& body, const Bytes& prefix = {}) {
  Bytes out(prefix);
  out.resize(prefix.size() + 4);
  brindlet_msp::store_u32(out.data() + prefix.size(), static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes track_join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Both ends of one sealed session: what the host seals, the Player opens.
struct TrackSealPair {
  std::shared_ptr<brindlet_msp::SessionSeal> host;
  std::shared_ptr<brindlet_msp::SessionSeal> player;
  // Both sides come from the same fixed secret, so each can open what the other seals. `create`
  // makes the host's side and `create_client` the player's.
  TrackSealPair() {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const brindlet_msp::SessionSecret secret(bytes);
    host = brindlet_msp::SessionSeal::create(secret);
    player = brindlet_msp::SessionSeal::create_client(secret);
  }
  std::shared_ptr<wire::SealSlot<brindlet_msp::SealReceiver>> player_receiving() const {
    auto slot = std::make_shared<wire::SealSlot<brindlet_msp::SealReceiver>>();
    // An aliasing shared_ptr: it points at the `receiving` member but shares ownership of the
    // whole session, so the session lives as long as the slot does. player_sending does the same
    // with the other half.
    slot->seal = std::shared_ptr<brindlet_msp::SealReceiver>(player, &player->receiving);
    return slot;
  }
  std::shared_ptr<wire::SealSlot<brindlet_msp::SealSender>> player_sending() const {
    auto slot = std::make_shared<wire::SealSlot<brindlet_msp::SealSender>>();
    slot->seal = std::shared_ptr<brindlet_msp::SealSender>(player, &player->sending);
    return slot;
  }
  // One sealed unit of a host stream with `header`, its length word first.
  Bytes host_unit(const Bytes& header, const Bytes& body) const {
    // A sealed unit is 28 bytes longer than its body: 4 for the length word and 24 for the seal. A
    // body of one byte makes 29 bytes whose length word says 25.
    Bytes out(body.size() + 28);
    // Each call uses up the next counter of the host's sending half, so units must be made in the
    // order in which the stream is to carry them.
    auto n = host->sending.seal_stream_record(std::span<const std::uint8_t, 4>(header.data(), 4), body, out);
    EXPECT_TRUE(n.has_value());
    return out;
  }
};

struct TrackStreamTest : ::testing::Test {
  asio::io_context io;
  // A reader keeps the script that was current when it was made. A test that wants a second stream
  // therefore puts a new script here before it calls reader() again.
  std::shared_ptr<TrackChunkRecv::Script> script = std::make_shared<TrackChunkRecv::Script>();

  // Without a slot the stream is read as plain; with one, its units are opened with the seal
  // inside the slot.
  wire::TrackStreamReader reader(wire::StreamCarriage carriage = wire::StreamCarriage::Carrier,
                                 std::shared_ptr<wire::SealSlot<brindlet_msp::SealReceiver>> seal = nullptr) {
    return wire::TrackStreamReader(std::make_unique<TrackChunkRecv>(script), carriage, std::move(seal));
  }
  std::expected<void, std::string> header(wire::TrackStreamReader& r) { return run_task(io, r.read_header()); }
  // A writer is not default-constructible, so the task hands it over wrapped.
  std::expected<wire::TrackStreamWriter, std::string> start(
      std::unique_ptr<wire::SendStream> stream, std::uint16_t track,
      std::shared_ptr<wire::SealSlot<brindlet_msp::SealSender>> seal) {
    using Started = std::expected<wire::TrackStreamWriter, std::string>;
    // The coroutine reaches its captures through the lambda object, a temporary that lives until
    // the end of this full expression. run_task therefore has to finish within the same statement;
    // keeping the awaitable for later would leave it with dangling references.
    auto got = run_task(io, [&]() -> asio::awaitable<std::optional<Started>> {
      co_return co_await wire::TrackStreamWriter::start(std::move(stream), track, std::move(seal));
    }());
    return std::move(*got);
  }
  std::expected<wire::UnitRead, std::string> unit(wire::TrackStreamReader& r, Bytes& body, std::size_t limit = 65536,
                                                  std::size_t prefix = 0, Bytes* prefix_out = nullptr) {
    // `scratch` has exactly the prefix size, and it is copied out even when the read fails.
    Bytes scratch(prefix);
    auto got = run_task(io, wire::read_unit(r, prefix, limit, scratch, body));
    if (prefix_out) *prefix_out = scratch;
    return got;
  }
};

TEST_F(TrackStreamTest, AUnitSplitOverOneByteChunksIsReadWhole) {
  const Bytes body = {'h', 'e', 'l', 'l', 'o', 0, 1, 2, 3};
  // Makes 17 chunks: 4 bytes of header, 4 of length and 9 of body. The header and the length word
  // must therefore be put together over several reads too, not just the body.
  for (auto b : track_join({track_header_bytes(9, 6), track_plain_unit(body)})) script->chunks.push_back({b});
  auto r = reader();
  ASSERT_TRUE(header(r));
  EXPECT_EQ(r.track(), 9);
  EXPECT_EQ(r.kind(), 6);
  Bytes got;
  ASSERT_EQ(unit(r, got).value(), wire::UnitRead::Unit);
  EXPECT_EQ(got, body);
  EXPECT_EQ(unit(r, got).value(), wire::UnitRead::End);
}

TEST_F(TrackStreamTest, TwoUnitsInOneChunkAreTwoCallsWithoutAnotherRead) {
  script->chunks.push_back(
      track_join({track_header_bytes(3, 6), track_plain_unit({1, 2, 3}), track_plain_unit({4, 5})}));
  auto r = reader();
  ASSERT_TRUE(header(r));
  Bytes got;
  ASSERT_EQ(unit(r, got).value(), wire::UnitRead::Unit);
  EXPECT_EQ(got, (Bytes{1, 2, 3}));
  // Taken after the first unit. The second one is already in the reader's buffer, so the count
  // must not move while it is read.
  const int reads = script->reads;
  ASSERT_EQ(unit(r, got).value(), wire::UnitRead::Unit);
  EXPECT_EQ(got, (Bytes{4, 5}));
  EXPECT_EQ(script->reads, reads);
}

TEST_F(TrackStreamTest, EndsAreCleanOnlyAtAUnitBoundary) {
  struct Case {
    const char* name;
    Bytes tail;         // after the header and one whole unit
    std::string error;  // empty: a clean end
  };
  // In the second case the length word itself is cut off; in the third the length promises 5 bytes
  // and only 2 follow. Both must be told apart from an end that falls between units.
  const Case cases[] = {
      {"right after a unit", {}, ""},
      {"two bytes of a length", {7, 0}, "stream ended inside a unit"},
      {"inside a body", {5, 0, 0, 0, 1, 2}, "stream ended inside a unit"},
  };
  for (const auto& c : cases) {
    // A new script for each case, since the one before has been read to its end.
    script = std::make_shared<TrackChunkRecv::Script>();
    script->chunks.push_back(track_join({track_header_bytes(3, 6), track_plain_unit({9}), c.tail}));
    auto r = reader();
    ASSERT_TRUE(header(r));
    Bytes got;
    ASSERT_EQ(unit(r, got).value(), wire::UnitRead::Unit) << c.name;
    auto next = unit(r, got);
    if (c.error.empty()) {
      ASSERT_TRUE(next) << c.name << ": " << next.error();
      EXPECT_EQ(*next, wire::UnitRead::End) << c.name;
    } else {
      ASSERT_FALSE(next) << c.name;
      EXPECT_EQ(next.error(), c.error) << c.name;
    }
  }
}

TEST_F(TrackStreamTest, AZeroLengthUnitIsAnEmptyBody) {
  script->chunks.push_back(track_join({track_header_bytes(3, 6), track_plain_unit({}), track_plain_unit({4})}));
  auto r = reader();
  ASSERT_TRUE(header(r));
  // Starts with bytes in it, to show that an empty unit clears the body and does not leave old
  // content behind.
  Bytes got = {1, 2};
  ASSERT_EQ(unit(r, got).value(), wire::UnitRead::Unit);
  EXPECT_TRUE(got.empty());
  // The unit after the empty one must still be found: a length of zero does not mean the end of
  // the stream.
  ASSERT_EQ(unit(r, got).value(), wire::UnitRead::Unit);
  EXPECT_EQ(got, (Bytes{4}));
}

TEST_F(TrackStreamTest, AStreamEndingInsideItsHeaderOrFailingSaysSo) {
  // Three of the four header bytes, so the stream ends before a header is complete.
  script->chunks.push_back({1, 0, 6});
  auto r = reader();
  EXPECT_EQ(header(r).error(), "stream ended");

  script = std::make_shared<TrackChunkRecv::Script>();
  // Two bytes of a length and then a failure. The stream's own error text must come through, not
  // the message for an end inside a unit.
  script->chunks.push_back(track_join({track_header_bytes(1, 6), {3, 0}}));
  script->fail = "stream reset (code 5)";
  auto f = reader(wire::StreamCarriage::Quic);
  ASSERT_TRUE(header(f));
  Bytes got;
  EXPECT_EQ(unit(f, got).error(), "stream reset (code 5)");
}

TEST_F(TrackStreamTest, TheLimitAllowsItsOwnSizeAndRefusesBeforeGrowing) {
  constexpr std::size_t mib = 1048576;
  const Bytes exact(mib, 0x5a);
  // A body of exactly the limit, which must still be accepted.
  script->chunks.push_back(track_join({track_header_bytes(7, 6), track_plain_unit(exact)}));
  auto r = reader(wire::StreamCarriage::Quic);
  ASSERT_TRUE(header(r));
  Bytes got;
  ASSERT_EQ(unit(r, got, mib).value(), wire::UnitRead::Unit);
  EXPECT_EQ(got.size(), mib);
  // QUIC reads are at most 8 KiB.
  EXPECT_EQ(script->largest_read, wire::track_fill_size);

  // One byte more: refused from the length alone, before the body is read.
  script = std::make_shared<TrackChunkRecv::Script>();
  // The length word 01 00 10 00 is 0x00100001, or 1048577, one more than the limit.
  Bytes big = track_join({track_header_bytes(7, 6), {0x01, 0x00, 0x10, 0x00}});
  script->chunks.push_back(big);
  // The body is a separate chunk, so the check below can tell whether the reader ever asked for
  // it.
  script->chunks.push_back(Bytes(64 * 1024, 0));
  auto o = reader(wire::StreamCarriage::Quic);
  ASSERT_TRUE(header(o));
  EXPECT_EQ(unit(o, got, mib).error(), "unit of 1048577 bytes exceeds 1048576");
  EXPECT_EQ(script->chunks.size(), 1u);  // the body's bytes were never asked for
  // At most the 4 header bytes and the 4 length bytes may have been taken in.
  EXPECT_LE(o.buffered(), 8u);
}

TEST_F(TrackStreamTest, ASealedStreamAllowsTheLimitPlusTheSeal) {
  constexpr std::size_t mib = 1048576;
  TrackSealPair seal;
  const Bytes head = track_header_bytes(7, 6);
  const Bytes body(mib, 0x33);
  // The length word of this unit is 1048576 + 24 = 1048600, the greatest that a sealed stream
  // accepts under this limit.
  script->chunks.push_back(track_join({head, seal.host_unit(head, body)}));
  auto r = reader(wire::StreamCarriage::Quic, seal.player_receiving());
  ASSERT_TRUE(header(r));
  Bytes got;
  ASSERT_EQ(unit(r, got, mib).value(), wire::UnitRead::Unit);
  EXPECT_EQ(got, body);

  script = std::make_shared<TrackChunkRecv::Script>();
  // One above that. No sealed bytes follow, so the error can come only from the length.
  Bytes over = track_join({head, {0x19, 0x00, 0x10, 0x00}});  // 1,048,601
  script->chunks.push_back(over);
  auto o = reader(wire::StreamCarriage::Quic, seal.player_receiving());
  ASSERT_TRUE(header(o));
  EXPECT_EQ(unit(o, got, mib).error(), "unit of 1048601 bytes exceeds 1048600");
}

TEST_F(TrackStreamTest, PrefixBytesGoToTheHeaderNotTheBody) {
  const Bytes prefix = {0x2a, 0x00, 0x00, 0x01};
  const Bytes body = {0xde, 0xad};
  // The prefix stands in front of the length word on the wire. Asking read_unit for 4 prefix bytes
  // makes it split them off before it reads the length.
  script->chunks.push_back(track_join({track_header_bytes(2, 5), track_plain_unit(body, prefix)}));
  auto r = reader();
  ASSERT_TRUE(header(r));
  Bytes got;
  Bytes got_prefix;
  ASSERT_EQ(unit(r, got, 1 << 23, 4, &got_prefix).value(), wire::UnitRead::Unit);
  EXPECT_EQ(got_prefix, prefix);
  EXPECT_EQ(got, body);
}

TEST_F(TrackStreamTest, ReadingIntoAFixedRoomGivesTheLength) {
  const Bytes body = {1, 2, 3, 4, 5};
  script->chunks.push_back(track_join({track_header_bytes(2, 5), track_plain_unit(body, {9, 0, 0, 0})}));
  auto r = reader();
  ASSERT_TRUE(header(r));
  Bytes room(16, 0);
  std::array<std::uint8_t, 4> prefix{};
  // The result has two layers: the outer one holds an error, the inner one is empty at a clean end
  // of the stream. That is why the length is read with two dereferences and why the last check
  // expects a value without content.
  auto n = run_task(io, wire::read_unit_into(r, 4, 16, prefix, room));
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 5u);
  EXPECT_EQ(Bytes(room.begin(), room.begin() + 5), body);
  EXPECT_EQ(prefix[0], 9);
  auto end = run_task(io, wire::read_unit_into(r, 4, 16, prefix, room));
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST_F(TrackStreamTest, ASkippedCounterEndsASealedRecordsStream) {
  TrackSealPair seal;
  const Bytes head = track_header_bytes(11, 6);
  const Bytes first = seal.host_unit(head, {1});
  (void)seal.host_unit(head, {2});  // counter 1, never delivered
  // Sealed with counter 2, directly after counter 0 as far as the player can see.
  const Bytes third = seal.host_unit(head, {3});
  script->chunks.push_back(track_join({head, first, third}));
  auto r = reader(wire::StreamCarriage::Carrier, seal.player_receiving());
  ASSERT_TRUE(header(r));
  Bytes got;
  ASSERT_EQ(unit(r, got).value(), wire::UnitRead::Unit);
  EXPECT_EQ(got, (Bytes{1}));
  // Counter 2 is new to this player and its seal is intact. It is refused because units must
  // arrive without a gap, and 1 is missing.
  EXPECT_EQ(unit(r, got).error(), "counter 2 already seen or too old");
}

TEST_F(TrackStreamTest, ASealedReaderWithoutItsSealIsAnInvariantBreach) {
  TrackSealPair seal;
  const Bytes head = track_header_bytes(11, 6);
  script->chunks.push_back(track_join({head, seal.host_unit(head, {1})}));
  // The slot exists but holds no seal, unlike a null slot, which means a plain stream. The reader
  // must report an error here and not hand out sealed bytes as a body.
  auto r = reader(wire::StreamCarriage::Carrier, std::make_shared<wire::SealSlot<brindlet_msp::SealReceiver>>());
  ASSERT_TRUE(header(r));
  Bytes got;
  EXPECT_EQ(unit(r, got).error(), "sealed");
}

TEST_F(TrackStreamTest, WrittenUnitsReadBackPlainAndSealed) {
  TrackSealPair seal;
  for (bool sealed : {false, true}) {
    auto sent = std::make_shared<Bytes>();
    auto started =
        start(std::make_unique<reach_test::CollectingSend>(sent), 0x0102, sealed ? seal.player_sending() : nullptr);
    ASSERT_TRUE(started) << started.error();
    // The header is written by start() itself, and in clear in both rounds.
    EXPECT_EQ(*sent, (Bytes{0x02, 0x01, 6, 0}));
    const Bytes one = {7, 7, 7};
    const Bytes two = {};
    ASSERT_TRUE(run_task(io, wire::write_unit(*started, {}, one)));
    ASSERT_TRUE(run_task(io, wire::write_unit(*started, {}, two)));
    if (!sealed) {
      EXPECT_EQ(*sent, track_join({{0x02, 0x01, 6, 0}, track_plain_unit(one), track_plain_unit(two)}));
      continue;
    }
    // 4 for the header, 31 for the body of three bytes and 28 for the empty one, 63 in all: an
    // empty body still carries its length word and its seal.
    EXPECT_EQ(sent->size(), 4u + (4 + 3 + 24) + (4 + 24));
    // The host opens them in order with its own receiving half.
    const Bytes head(sent->begin(), sent->begin() + 4);
    // Steps over the header first. The units then begin at 4 and 35, and `at` ends at 63.
    std::size_t at = 4;
    for (const Bytes& want : {one, two}) {
      const std::size_t len = brindlet_msp::load_u32(sent->data() + at);
      EXPECT_EQ(len, want.size() + 24);
      // Room for the sealed size; the plain text is 24 bytes shorter, so `n` and not the size of
      // `out` gives its length.
      Bytes out(len);
      // The stream's header goes into opening each unit, and the units have to be opened in the
      // order of writing because the counters follow it.
      auto n = seal.host->receiving.open_stream_unit(std::span<const std::uint8_t, 4>(head.data(), 4),
                                                     std::span(*sent).subspan(at + 4, len), out);
      ASSERT_TRUE(n) << n.error();
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), want);
      at += 4 + len;
    }
  }
}

TEST_F(TrackStreamTest, TheHostsRecordReaderReadsRecordsWrittenAsUnits) {
  auto sent = std::make_shared<Bytes>();
  auto w = start(std::make_unique<reach_test::CollectingSend>(sent), 9, nullptr);
  ASSERT_TRUE(w);
  std::vector<brindlet_msp::Record> records;
  for (std::uint16_t seq = 0; seq < 3; ++seq) {
    brindlet_msp::Record r;
    static_cast<brindlet_msp::RecordHeader&>(r) = {.track = 9, .sequence = seq, .flags = 0, .kind = 32, .schema = 1};
    // Gives bodies of 0, 5 and 10 bytes, so a record with an empty body is covered as well.
    r.body = Bytes(seq * 5u, static_cast<std::uint8_t>(seq));
    // The record's bytes become the body of a plain unit, so write_unit supplies the length word
    // in front of them.
    ASSERT_TRUE(run_task(io, wire::write_unit(*w, {}, brindlet_msp::Record::to_vec(r, r.body))));
    records.push_back(std::move(r));
  }
  brindlet_msp::RecordStreamReader host(9, 1024);
  // The whole stream goes in with one push, the four header bytes included, and all three records
  // must come back in order.
  auto got = host.push(*sent);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, records);
}

TEST_F(TrackStreamTest, AFailedWriteIsItsText) {
  // start() sends the header at once, so a broken stream shows here and no writer is handed out.
  auto started = start(std::make_unique<TrackFailingSend>(), 4, nullptr);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "stream reset by peer");
  // Built directly with a ready header for track 4, because start() cannot succeed on this stream
  // and write_unit would otherwise not be reached.
  wire::TrackStreamWriter w(std::make_unique<TrackFailingSend>(), {4, 0, 6, 0}, nullptr);
  auto written = run_task(io, wire::write_unit(w, {}, Bytes{1}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "stream reset by peer");
}

}  // namespace
