// The track stream reader: naming records streams, limits per class, what each
// class forwards, and video units through the stream pool.
#include "brindlet_player/net/track_streams.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brindlet_marks/wire.hpp"
#include "brindlet_msp/record.hpp"
#include "brindlet_msp/wire.hpp"
#include "support/run_to_end.hpp"

namespace brindlet_player::net {
namespace {

namespace asio = boost::asio;
namespace mq = brindlet_msp_quic;
namespace msp = brindlet_msp;
namespace wire = brindlet_reach::wire;
using Bytes = std::vector<std::uint8_t>;

// Scripted chunks, one per read, then the end; counts reads.
class TsChunkRecv final : public mq::binding::RecvStream {
 public:
  // Held by both the stream and the test, so that once the reader has ended the test can still see
  // what was left in `chunks` and how many reads were made.
  struct Script {
    std::deque<Bytes> chunks;
    int reads = 0;
    std::function<void(int)> on_read;  ///< called with each read's count, before it
  };
  explicit TsChunkRecv(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  // Hands out bytes of the front chunk alone, so one read does not join two chunks. A chunk larger
  // than `out` leaves its rest at the front: with room for 4 bytes and a chunk of 12, 4 go out and
  // 8 stay for the next read.
  wire::Task<wire::StreamRead> read(std::span<std::uint8_t> out, wire::Clock::time_point) override {
    // The coroutine's own share of the script keeps it alive for the length of the read, whatever
    // becomes of the stream object.
    auto s = s_;
    ++s->reads;
    if (s->on_read) s->on_read(s->reads);
    if (s->chunks.empty()) co_return wire::StreamRead{wire::StreamRead::Status::End, 0, {}};
    auto& front = s->chunks.front();
    const std::size_t n = std::min(out.size(), front.size());
    std::copy_n(front.begin(), n, out.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    // An emptied chunk left in front would make the next read report Data with 0 bytes instead of
    // going on to the next chunk or the End.
    if (front.empty()) s->chunks.pop_front();
    co_return wire::StreamRead{wire::StreamRead::Status::Data, n, {}};
  }
  void stop(std::uint64_t) override {}

 private:
  std::shared_ptr<Script> s_;
};

// The track number goes low byte first: track 9 with kind 6 gives 9, 0, 6, 0. The tests send
// records under kind 6 and video under kind 5.
Bytes ts_header(std::uint16_t track, std::uint8_t kind) {
  return {static_cast<std::uint8_t>(track & 0xff), static_cast<std::uint8_t>(track >> 8), kind, 0};
}

// One plain unit on a records stream: the length, then a record.
Bytes ts_record_unit(std::uint16_t track, std::uint8_t kind, std::uint8_t schema, const Bytes& body) {
  msp::RecordHeader h;
  h.track = track;
  h.kind = kind;
  h.schema = schema;
  const Bytes record = msp::Record::to_vec(h, body);
  // The length counts the record alone, not its own 4 bytes.
  Bytes out(4);
  msp::store_u32(out.data(), static_cast<std::uint32_t>(record.size()));
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

// A unit whose length says `length` and whose bytes are `fill` (not a record
// that decodes to anything).
Bytes ts_raw_unit(std::size_t length, std::uint8_t fill = 0) {
  // The 4 length bytes come on top of `length`, so that a unit said to be exactly at a limit
  // really carries that many bytes after its prefix.
  Bytes out(4 + length, fill);
  msp::store_u32(out.data(), static_cast<std::uint32_t>(length));
  return out;
}

Bytes ts_cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The index of `T` among the main loop's message kinds.
template <class T, std::size_t I = 0>
constexpr std::size_t ts_index() {
  // Counts up from index 0 until the alternative is `T`. A type that is not among the kinds runs
  // past the last alternative and does not compile.
  if constexpr (std::is_same_v<std::variant_alternative_t<I, LoopMessage::Kind>, T>) {
    return I;
  } else {
    return ts_index<T, I + 1>();
  }
}

// The id is what tells one command from another once it has been forwarded.
Bytes ts_command_body(std::uint64_t id) {
  brindlet_model::ModelRecord r{brindlet_model::ModelRecord::Command{id, "share.set_source", {}, std::nullopt}};
  return r.encode().body;
}

// Runs readers on `io` against real counters, pool, queue and channel, with the sleep, the clock
// and the error line replaced so that a test can steer or check them. `io` is declared first and
// so destroyed last, after the channel ends made from its executor.
struct NetTrackStreams : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<StatsCounters> stats = StatsCounters::create(StreamArgs{});
  std::shared_ptr<msp::reassembly::StreamPool> pool = msp::reassembly::make_stream_pool();
  std::pair<video::VideoQueueSender, video::VideoQueueReceiver> queue = video::make_video_queue(8);
  std::shared_ptr<msp::reassembly::LostRange> lost = std::make_shared<msp::reassembly::LostRange>();
  std::optional<Rx<LoopMessage>> records_rx;
  std::vector<std::string> lines;
  int sleeps = 0;
  std::function<void(int)> on_sleep;
  std::shared_ptr<StreamReaderParts> parts;

  NetTrackStreams() {
    stats->track_video = 2;  // the session's video track, as its configuration publishes it
    auto [tx, rx] = mq::BoundedChannel<LoopMessage>::make(io.get_executor(), 64);
    records_rx.emplace(std::move(rx));
    parts = std::make_shared<StreamReaderParts>();
    parts->pool = pool;
    parts->units = queue.first;
    parts->lost = lost;
    parts->stats = stats;
    parts->records = std::move(tx);
    // Returns at once, so that waiting for a track's name costs no real time and leaves a count
    // behind. `on_sleep` runs inside the wait, which lets a test publish a track between two
    // tries.
    parts->sleep = [this](std::chrono::milliseconds) -> Task<void> {
      ++sleeps;
      if (on_sleep) on_sleep(sleeps);
      co_return;
    };
    parts->error_line = [this](std::string_view l) { lines.emplace_back(l); };
    // A fixed time, so that a unit's `began_us` can be compared exactly.
    parts->clock = [] { return std::uint64_t{1000}; };
  }

  // Runs one reader over `chunks` to its end; the script, for its reads.
  std::shared_ptr<TsChunkRecv::Script> read(std::deque<Bytes> chunks, VideoStreams video = {},
                                            wire::StreamCarriage carriage = wire::StreamCarriage::Quic,
                                            std::function<void(int)> on_read = {}) {
    // The reader gets no seal here, so the chunks are taken as plain bytes; the test of a sealed
    // unit builds its reader itself.
    auto script = std::make_shared<TsChunkRecv::Script>();
    script->chunks = std::move(chunks);
    script->on_read = std::move(on_read);
    player_test::run_to_end(
        io, read_track_stream(wire::TrackStreamReader(std::make_unique<TsChunkRecv>(script), carriage, nullptr), video,
                              parts));
    return script;
  }

  // Takes what is there without waiting, so each call gives the messages forwarded since the last
  // one.
  std::vector<LoopMessage> forwarded() {
    std::vector<LoopMessage> out;
    while (auto m = records_rx->try_recv()) out.push_back(std::move(*m));
    return out;
  }

  // The messages own their units, and a unit keeps its pool buffer, so a buffer is not free again
  // until the returned vector is dropped. The wait of zero ends the loop as soon as the queue is
  // empty.
  std::vector<video::VideoMessage> units() {
    std::vector<video::VideoMessage> out;
    for (;;) {
      auto got = queue.second.recv_for(std::chrono::nanoseconds(0));
      auto* m = std::get_if<video::VideoMessage>(&got);
      if (!m) return out;
      out.push_back(std::move(*m));
    }
  }
};

TEST_F(NetTrackStreams, ATrackPublishedThreeSecondsLateIsReadFromItsFirstRecord) {
  // With 1000 tries to 10 s, one wait stands for 10 ms and the 300th falls at 3 s. The number is
  // published during that wait and found at the next try, hence exactly 300 sleeps.
  on_sleep = [this](int n) {
    if (n == 300) stats->track_model_state = 9;
  };
  // Header and records come in one chunk, so bytes that arrive along with the header must outlast
  // the wait for the name.
  read({ts_cat({ts_header(9, 6), ts_record_unit(9, 32, 1, ts_command_body(1)), ts_record_unit(9, 32, 1, ts_command_body(2))})});
  EXPECT_EQ(sleeps, 300);
  const auto got = forwarded();
  ASSERT_EQ(got.size(), 2u);
  const auto& first = std::get<loop::ModelRecordMsg>(got[0].kind).record;
  EXPECT_EQ(first.get_if<brindlet_model::ModelRecord::Command>()->id, 1u);
  EXPECT_TRUE(lines.empty());
}

TEST_F(NetTrackStreams, ATrackNeverPublishedIsDroppedAfterAThousandTries) {
  // Another track has its number published, which must not be taken for a name of track 9.
  stats->track_marks = 4;
  auto script = read({ts_header(9, 6), ts_record_unit(9, 32, 1, ts_command_body(1))});
  EXPECT_EQ(sleeps, 1000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "brindlet-player: records stream of track 9 not named within 10 s: dropped");
  EXPECT_TRUE(forwarded().empty());
  EXPECT_EQ(script->chunks.size(), 1u);  // nothing of it was read
}

TEST_F(NetTrackStreams, EachClassHasItsLimit) {
  struct Case {
    const char* name;
    // Points to the counter that publishes the class's number, so that one loop can serve the
    // whole table.
    std::atomic<std::uint16_t> StatsCounters::*cell;
    std::size_t limit;
  };
  const Case cases[] = {
      {"model.state", &StatsCounters::track_model_state, 1048576},
      {"model.commands", &StatsCounters::track_model_commands, 1048576},
      {"marks", &StatsCounters::track_marks, 65536},
  };
  for (const auto& c : cases) {
    // Fresh counters for each case: a 5 left in the former class's cell would give the track two
    // names. `parts` holds a pointer of its own and has to be handed the new counters as well.
    stats = StatsCounters::create(StreamArgs{});
    parts->stats = stats;
    ((*stats).*(c.cell)) = 5;
    // A unit of exactly the limit is taken (and skipped: it is no record);
    // the record after it still arrives.
    const Bytes tail_record = c.limit > 65536 ? ts_record_unit(5, 32, 1, ts_command_body(7))
                                              : ts_record_unit(5, 2, 1, brindlet_marks::MarkMessage(
                                                                             brindlet_marks::Clear{5, 0, true})
                                                                             .encode());
    // For marks this is a unit of 65536 bytes, passed over as no record, with the `Clear` behind
    // it coming through. In the second run the length says 65537 and the same `Clear` is lost with
    // the stream.
    read({ts_header(5, 6), ts_raw_unit(c.limit), tail_record});
    EXPECT_EQ(forwarded().size(), 1u) << c.name;
    // One byte more ends the stream: the record after it never comes.
    read({ts_header(5, 6), ts_raw_unit(c.limit + 1), tail_record});
    EXPECT_TRUE(forwarded().empty()) << c.name;
  }
}

TEST_F(NetTrackStreams, RecordsThatDoNotQualifyAreSkippedAndTheStreamGoesOn) {
  stats->track_shapes = 6;
  // In order: a wrong kind, schema 0, a record that names track 7 on the stream of track 6, and 15
  // zero bytes that are no record. Each is passed over by its length, so the reader still finds
  // where the good one begins.
  read({ts_cat({ts_header(6, 6), ts_record_unit(6, 2, 1, {1, 2}), ts_record_unit(6, 1, 0, {3}),
                ts_record_unit(7, 1, 1, {4}), ts_raw_unit(15, 0), ts_record_unit(6, 1, 1, {5, 6})})});
  const auto got = forwarded();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<loop::CursorShape>(got[0].kind).body, (Bytes{5, 6}));
}

TEST_F(NetTrackStreams, WhatEachClassForwards) {
  // Each row: the record and what the main loop gets (nothing: skipped).
  const Bytes refusal = brindlet_marks::MarkMessage(brindlet_marks::Refused{"over_budget", 7}).encode();
  const Bytes pad_rumble = {1, 0, 0x10, 0, 0x20, 0};  // rumble for slot 0
  struct Row {
    const char* name;
    RecordClass cls;
    std::uint8_t kind;
    std::uint8_t schema;
    Bytes body;
    std::size_t variant;  // LoopMessage kind index; npos: skipped
  };
  constexpr auto none = std::variant_npos;
  const Row rows[] = {
      {"model command", RecordClass::Model, 32, 1, ts_command_body(3), ts_index<loop::ModelRecordMsg>()},
      {"model garbage", RecordClass::Model, 32, 1, {0xff}, none},
      {"marks refusal", RecordClass::Marks, 4, 1, refusal, ts_index<loop::Marks>()},
      {"marks kind 5", RecordClass::Marks, 5, 1, refusal, none},
      {"marks short", RecordClass::Marks, 2, 1, {1, 2}, none},
      {"clipboard schema 1", RecordClass::Clipboard, 3, 1, {1, 2, 3}, ts_index<loop::Clipboard>()},
      {"clipboard schema 0", RecordClass::Clipboard, 3, 0, {1, 2, 3}, none},
      {"pad feedback", RecordClass::Input, 2, 1, pad_rumble, ts_index<loop::Haptics>()},
      {"pad feedback unknown", RecordClass::Input, 2, 1, {99, 0}, none},
      {"own window input", RecordClass::Input, 3, 1, {1}, ts_index<loop::OwnWindowInput>()},
      {"kind 3 not 1", RecordClass::Input, 3, 1, {0}, none},
      {"kind 3 empty", RecordClass::Input, 3, 1, {}, none},
  };
  // Calls `record_message` directly, without a stream or a channel, so a failing row points to the
  // choice of message and not to the reading.
  for (const auto& r : rows) {
    msp::RecordView view;
    view.track = 1;
    view.kind = r.kind;
    view.schema = r.schema;
    view.body = r.body;
    const auto got = record_message(r.cls, view);
    if (r.variant == none) {
      EXPECT_FALSE(got) << r.name;
    } else {
      ASSERT_TRUE(got) << r.name;
      EXPECT_EQ(got->kind.index(), r.variant) << r.name;
    }
  }
  msp::RecordView view;
  // The variant's index says nothing of the content: a refusal has to carry its reason read out
  // and also its encoded body, byte for byte.
  view.kind = 4;
  view.body = refusal;
  const auto marks = record_message(RecordClass::Marks, view);
  const auto& host = std::get<loop::Marks>(marks->kind).message;
  EXPECT_EQ(host.kind, HostMarks::Kind::Refusal);
  EXPECT_EQ(host.refusal_reason, "over_budget");
  EXPECT_EQ(host.body, refusal);
}

TEST_F(NetTrackStreams, NamingFollowsThePublishedOrder) {
  stats->track_input = 3;
  stats->track_clipboard = 3;  // the earlier name wins
  EXPECT_EQ(name_records_track(*stats, 3), RecordClass::Input);
  // A counter whose track is closed holds 0, so a lookup of 0 must not match one of those.
  EXPECT_EQ(name_records_track(*stats, 0), std::nullopt);  // 0 names nothing
  EXPECT_EQ(name_records_track(*stats, 4), std::nullopt);
}

// A unit of a video stream: prefix (unit number), length, body.
Bytes ts_video_unit(std::uint32_t number, const Bytes& body) {
  // The length counts the body alone: number 77 with a body of three bytes makes 11 bytes in all.
  Bytes out(8);
  msp::store_u32(out.data(), number);
  msp::store_u32(out.data() + 4, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST_F(NetTrackStreams, AVideoStreamGoesThroughThePoolToTheVideoThread) {
  // Two things have to agree for the unit to get through: `VideoStreams` names track 2 for the
  // stream, and `track_video`, set to 2 by the fixture, still says so when the unit is whole.
  read({ts_header(2, 5), ts_video_unit(77, {9, 8, 7})}, VideoStreams{2, true});
  auto got = units();
  ASSERT_EQ(got.size(), 1u);
  auto& unit = std::get<video::VideoMessage::Unit>(got[0].what).unit;
  const auto& stream_unit = std::get<msp::reassembly::StreamUnit>(unit.form);
  EXPECT_EQ(stream_unit.unit, 77u);
  EXPECT_EQ(Bytes(stream_unit.data().begin(), stream_unit.data().end()), (Bytes{9, 8, 7}));
  EXPECT_EQ(stream_unit.began_us, 1000u);
  // The unit in `got` still holds one of the pool's 6 buffers; clearing the vector destroys the
  // message and gives the buffer back.
  EXPECT_EQ(pool->free_count(), 5u);
  got.clear();
  EXPECT_EQ(pool->free_count(), 6u);
}

TEST_F(NetTrackStreams, AVideoUnitSealedAsTheHostSealsItArrivesWhole) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(11 * i + 3);
  const msp::SessionSecret secret(bytes);
  // Both ends come from the same session value: what the host's `sending` half seals, the client's
  // `receiving` half opens.
  std::shared_ptr<msp::SessionSeal> host = msp::SessionSeal::create(secret);
  std::shared_ptr<msp::SessionSeal> player = msp::SessionSeal::create_client(secret);
  auto slot = std::make_shared<wire::SealSlot<msp::SealReceiver>>();
  // Points at the `receiving` part but shares ownership of the whole `player` seal, so the part
  // stays valid for as long as the slot refers to it.
  slot->seal = std::shared_ptr<msp::SealReceiver>(player, &player->receiving);
  // The host's unit on a stream of its own: unit header, unit number, length, data.
  const Bytes data = {0x18, 1, 0, 0, 1, 2, 3, 4, 5};
  const Bytes plain = ts_cat({ts_header(2, 5), ts_video_unit(31, data)});
  // Stream header, unit prefix and data are sealed together as one unit, which grows by
  // `seal_overhead`; the output has to have that size before the call.
  Bytes sealed(plain.size() + msp::seal_overhead);
  ASSERT_TRUE(host->sending.seal_prefixed_unit(plain, sealed));
  // The fixture's `read` passes no seal, so the reader is put together here with the slot.
  auto script = std::make_shared<TsChunkRecv::Script>();
  script->chunks.push_back(sealed);
  player_test::run_to_end(io, read_track_stream(wire::TrackStreamReader(std::make_unique<TsChunkRecv>(script),
                                                                         wire::StreamCarriage::Quic, slot),
                                                 VideoStreams{2, true}, parts));
  auto got = units();
  ASSERT_EQ(got.size(), 1u);
  const auto& unit = std::get<msp::reassembly::StreamUnit>(std::get<video::VideoMessage::Unit>(got[0].what).unit.form);
  EXPECT_EQ(unit.unit, 31u);
  EXPECT_EQ(Bytes(unit.data().begin(), unit.data().end()), data);
}

TEST_F(NetTrackStreams, AUnitReadWholeAfterTheSessionMovedToAnotherTrackIsDropped) {
  struct Case {
    const char* name;
    std::uint16_t published;  // the video track once the unit's first bytes came
    std::size_t units;
  };
  const Case cases[] = {
      {"moved to another track", 3, 0},
      {"the same track configured again", 2, 1},
      {"the video track closed", 0, 0},
  };
  for (const auto& c : cases) {
    // The case before may have moved the number, so each one starts again from track 2.
    stats->track_video = 2;
    // The header, the unit's prefix, then its bytes: the move comes in between.
    const Bytes unit = ts_video_unit(5, {1, 2, 3, 4});
    // The cut falls 6 bytes into the 8-byte prefix, after the number and half of the length, so
    // the unit has begun but is far from whole.
    std::deque<Bytes> chunks{ts_header(2, 5), Bytes(unit.begin(), unit.begin() + 6), Bytes(unit.begin() + 6, unit.end())};
    read(std::move(chunks), VideoStreams{2, true}, wire::StreamCarriage::Quic, [&](int n) {
      // Runs as the third read begins, before that read hands out bytes. `VideoStreams` still
      // names track 2, so the published number alone decides what becomes of the unit.
      if (n == 3) stats->track_video = c.published;
    });
    // The vector is a temporary and gone at the end of this statement, which frees a delivered
    // unit's buffer before the pool is counted.
    EXPECT_EQ(units().size(), c.units) << c.name;
    EXPECT_EQ(pool->free_count(), 6u) << c.name;  // the buffer went back either way
  }
}

TEST_F(NetTrackStreams, VideoStreamsNotForUsAreDroppedUnread) {
  struct Case {
    const char* name;
    VideoStreams video;
  };
  const Case cases[] = {
      {"another track", {3, true}},
      {"video track unknown", {std::nullopt, true}},
      {"not accepted", {2, false}},
  };
  for (const auto& c : cases) {
    // The unit is a good one in each case, so the single read shows that the header together with
    // `VideoStreams` was enough to turn the stream away.
    auto script = read({ts_header(2, 5), ts_video_unit(1, {1})}, c.video);
    EXPECT_EQ(script->reads, 1) << c.name;
    EXPECT_TRUE(units().empty()) << c.name;
  }
  // Track and acceptance fit this time; kind 7 in place of 5 is what turns the stream away.
  auto other_kind = read({ts_header(2, 7), ts_video_unit(1, {1})}, VideoStreams{2, true});
  EXPECT_EQ(other_kind->reads, 1);
}

TEST_F(NetTrackStreams, WithEveryBufferHeldAVideoStreamIsDroppedUntilOneComesBack) {
  std::vector<brindlet_media::Lease<msp::reassembly::StreamBuffer>> held;
  while (auto lease = pool->take()) held.push_back(std::move(*lease));
  ASSERT_EQ(held.size(), 6u);
  // With no buffer to be had the stream is given up after its header, and this does not count as a
  // dropped picture.
  auto script = read({ts_header(2, 5), ts_video_unit(1, {1})}, VideoStreams{2, true});
  EXPECT_EQ(script->reads, 1);
  EXPECT_TRUE(units().empty());
  EXPECT_EQ(stats->dropped_pictures.load(), 0u);
  // One returned lease is enough for the next stream. Unit 1 is gone for good: the single unit
  // that arrives is from the second stream.
  held.pop_back();
  read({ts_header(2, 5), ts_video_unit(2, {2})}, VideoStreams{2, true});
  EXPECT_EQ(units().size(), 1u);
}

TEST_F(NetTrackStreams, OneCarrierChunkWithTheHeaderAndTwoRecordsGivesBoth) {
  stats->track_clipboard = 12;
  // Header and both records share one chunk, so the borders between them have to be found by the
  // lengths and not by where a read ends.
  read({ts_cat({ts_header(12, 6), ts_record_unit(12, 1, 1, {1}), ts_record_unit(12, 3, 1, {2})})}, {},
       wire::StreamCarriage::Carrier);
  const auto got = forwarded();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<loop::Clipboard>(got[0].kind).kind, 1);
  EXPECT_EQ(std::get<loop::Clipboard>(got[1].kind).bytes, (Bytes{2}));
}

TEST_F(NetTrackStreams, AClosedRecordChannelEndsTheReader) {
  stats->track_clipboard = 12;
  // With the receiving end gone the first record cannot be forwarded, and the reader stops there
  // instead of reading on.
  records_rx.reset();
  auto script = read({ts_header(12, 6), ts_record_unit(12, 1, 1, {1}), ts_record_unit(12, 1, 1, {2})});
  EXPECT_EQ(script->chunks.size(), 1u);  // the second record was never read
}

}  // namespace
}  // namespace brindlet_player::net
