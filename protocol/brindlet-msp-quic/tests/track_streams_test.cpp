// Incoming track streams and record delivery, on a session without a network:
// the stream's header check, records cut within the track's limit, refusals,
// the unread-bytes bounds (per stream and per session), and what reaches the
// program.
#include <utility>
#include <gtest/gtest.h>

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/track_streams.hpp"
#include "support/fake_session.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::session;
using namespace brindlet_msp_quic::test_support;
using brindlet_msp::Direction;
using brindlet_msp::TrackClass;

namespace {

// A stream's 4-byte header: the track number with its low byte first, the kind, and a zero.
// `header(300)` gives 2C 01 06 00.
Bytes header(std::uint16_t track, std::uint8_t kind = 6) {
  return Bytes{static_cast<std::uint8_t>(track), static_cast<std::uint8_t>(track >> 8), kind, 0};
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// AddressSanitizer puts its own allocator in place of malloc, so glibc's figures would miss these
// allocations and the sanitizer has to be asked instead.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Runs the stream acceptor on a fake link, all on the test's thread. Each test starts with an
// unsealed session; one that needs sealing calls `TearDown` and `start(true)` itself.
class TrackStreams : public ::testing::Test {
 protected:
  void SetUp() override { start(false); }

  void start(bool sealed) {
    s_ = std::make_unique<FakeSession>(io_, sealed);
    // The tracks cover what the header check tells apart: 7, 8 and 10 are records tracks the
    // client may send on, 9 runs the other way and 1 is video. Track 8 has a limit of 100 bytes
    // and track 10 a limit of 0, for the size tests.
    s_->add_track("input", 7, TrackClass::records, Direction::client_to_host);
    s_->add_track("model", 8, TrackClass::records, Direction::both, 100);
    s_->add_track("marks", 9, TrackClass::records, Direction::host_to_client);
    s_->add_track("video", 1, TrackClass::video, Direction::host_to_client);
    s_->add_track("tiny", 10, TrackClass::records, Direction::client_to_host, 0);
    boost::asio::co_spawn(io_, stream_acceptor(s_->shared), boost::asio::detached);
  }

  void TearDown() override {
    // The link is marked as ended before the last run, which gives the coroutines time to notice
    // and finish while the session still exists.
    if (s_) s_->link->end = binding::LinkEnd::Other;
    run_for(io_, [] { return false; }, std::chrono::milliseconds(20));
  }

  // Opens a stream with `chunks`, each one read, and runs until they are read
  // and the reader has settled.
  std::shared_ptr<FakeStreamState> stream(std::vector<Bytes> chunks) {
    auto st = s_->link->incoming_stream();
    for (auto& c : chunks) st->chunks.push_back(std::move(c));
    settle(st);
    return st;
  }

  // An empty chunk list only shows that the last chunk was taken, not that it was handled, so the
  // context runs 5 ms more. A stream that was stopped or dropped may never take its chunks, hence
  // the other two conditions.
  void settle(const std::shared_ptr<FakeStreamState>& st) {
    EXPECT_TRUE(run_for(io_, [&] { return st->chunks.empty() || st->stopped || st->dropped; }));
    run_for(io_, [] { return false; }, std::chrono::milliseconds(5));
  }

  // `events()` hands over what has gathered since the last call, so each list holds just the
  // records that came after the previous check.
  std::vector<std::uint16_t> record_sequences() {
    std::vector<std::uint16_t> out;
    for (auto& e : s_->events()) {
      if (auto* r = std::get_if<event::Record>(&e)) out.push_back(r->header.sequence);
    }
    return out;
  }

  // Declared before `s_` so that it is destroyed after it: the session is built on this context.
  boost::asio::io_context io_;
  std::unique_ptr<FakeSession> s_;
};

// Kind 6 and a live records track that the client may send on are all needed; missing one stops
// the stream with code 1. The track itself is left alone, so there is neither an event nor a
// control frame.
TEST_F(TrackStreams, StreamsThatAreNotTheClientsRecordsTracksAreStoppedWithCodeOne) {
  struct Case {
    const char* what;
    Bytes head;
    std::optional<std::uint64_t> stop;
  };
  const Case cases[] = {
      {"header kind 5", header(8, 5), 1},
      {"a host-to-client records track", header(9), 1},
      {"a video track", header(1), 1},
      {"no such track", header(42), 1},
      {"the client's records track", header(8), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = stream({c.head});
    EXPECT_EQ(st->stopped, c.stop);
    EXPECT_TRUE(s_->events().empty());
    EXPECT_TRUE(s_->control_frames().empty());
  }
}

// The three records differ in what is wrong but end alike. Each round opens a new stream on track
// 8 and again gets code 2, not 1, so a refusal leaves the track acceptable to the header check.
TEST_F(TrackStreams, ARefusedRecordStopsWithCodeTwoClosesTheTrackAndUnsubscribes) {
  Bytes bad_kind = stream_record(8, 1, Bytes(4));
  // The 4 skips the length word; the kind is at offset 2 of the record itself.
  bad_kind[4 + 2] = 5;  // the record's unit kind must be 4
  Bytes too_long = stream_record(8, 1, Bytes(85));  // 101 bytes on a track of 100
  // The length word says 15, one less than the 16-byte record header. The 15 bytes are really
  // there, so the record is refused for its size and not left waiting for more data.
  Bytes fifteen = {15, 0, 0, 0};
  fifteen.resize(4 + 15);
  for (const auto& [what, record] : std::vector<std::pair<const char*, Bytes>>{
           {"length 15", fifteen}, {"kind 5", bad_kind}, {"101 bytes on a track of 100", too_long}}) {
    SCOPED_TRACE(what);
    auto st = stream({header(8), record});
    EXPECT_EQ(st->stopped, 2u);
    auto frames = s_->control_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][2], 16) << "TrackClosed";
    // The JSON body follows a 4-byte frame header, whose third byte is the kind checked above.
    const std::string body(frames[0].begin() + 4, frames[0].end());
    EXPECT_NE(body.find(R"("limit")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("model")"), std::string::npos) << body;
    EXPECT_EQ(s_->events(), (std::vector<SessionEvent>{event::Unsubscribe{"model"}}));
  }
}

TEST_F(TrackStreams, AReadLeavingMoreThanTwiceTheLimitPlusEightUnreadDropsTheStreamSilently) {
  // max_record 100: two whole records with their length words make 208 bytes,
  // twice the limit plus 8; one byte more and the read is dropped before
  // anything is cut from it.
  const Bytes two = join({stream_record(8, 1, Bytes(84), 1), stream_record(8, 1, Bytes(84), 2)});
  ASSERT_EQ(two.size(), 208u);
  auto kept = stream({header(8), two});
  EXPECT_FALSE(kept->stopped);
  EXPECT_EQ(record_sequences(), (std::vector<std::uint16_t>{1, 2}));

  // Both whole records are within the track's limit, yet neither is delivered, since the bound is
  // checked on the read as a whole. No track is closed either: this is a drop, not a refusal.
  auto dropped = stream({header(8), join({two, Bytes{1}})});
  EXPECT_EQ(dropped->stopped, stop_dropped);
  EXPECT_TRUE(s_->events().empty());
  EXPECT_TRUE(s_->control_frames().empty());
}

TEST_F(TrackStreams, RecordsInOneReadArriveInOrderAndOtherTracksRecordsAreSkipped) {
  // Track 7 is a valid client track, so its record is skipped only because it differs from the
  // track in this stream's header. The records around it still arrive.
  auto st = stream({header(8), join({stream_record(8, 1, {1}, 1), stream_record(7, 1, {2}, 2),
                                      stream_record(8, 1, {3}, 3)})});
  EXPECT_FALSE(st->stopped);
  EXPECT_EQ(record_sequences(), (std::vector<std::uint16_t>{1, 3}));
  // A record split over reads comes out once it is whole.
  const Bytes r = stream_record(8, 1, Bytes(20), 4);
  st->chunks.push_back(Bytes(r.begin(), r.begin() + 7));
  st->chunks.push_back(Bytes(r.begin() + 7, r.end()));
  settle(st);
  EXPECT_EQ(record_sequences(), (std::vector<std::uint16_t>{4}));
}

TEST_F(TrackStreams, ATrackWithMaxRecordZeroReadsSixteenByteRecordsThatDeliveryDrops) {
  auto st = stream({header(10), stream_record(10, 1, {})});
  EXPECT_FALSE(st->stopped) << "the stream's limit is raised to 16";
  EXPECT_TRUE(s_->events().empty()) << "but the track takes no record of 16 bytes";
  // One body byte makes the record 17 bytes, over the raised limit of 16, so now the stream itself
  // refuses it.
  st->chunks.push_back(stream_record(10, 1, {1}));
  settle(st);
  EXPECT_EQ(st->stopped, 2u);
}

TEST_F(TrackStreams, SealedRecordsAreOpenedAndOneThatDoesNotOpenIsRefused) {
  // `SetUp` has already started an unsealed session, and its acceptor has to end before `start`
  // replaces the session.
  TearDown();
  start(true);
  const Bytes head = header(8);
  // Seals one record, given without its length word, together with the stream's header. The buffer
  // has 28 bytes to spare and is then cut to the size that sealing reports.
  auto sealed = [&](const Bytes& record) {
    Bytes out(record.size() + 28);
    auto n = s_->client_seal->sending.seal_stream_record(std::span<const std::uint8_t, 4>(head.data(), 4), record,
                                                         out);
    EXPECT_TRUE(n.has_value());
    out.resize(n.value_or(0));
    return out;
  };
  // Elements in braces are evaluated from left to right, so the records are sealed in the order in
  // which they are sent.
  auto st = stream({head, join({sealed(record_datagram(8, 1, {9}, 5)), sealed(record_datagram(8, 1, {9}, 6))})});
  EXPECT_FALSE(st->stopped);
  EXPECT_EQ(record_sequences(), (std::vector<std::uint16_t>{5, 6}));

  Bytes spoiled = sealed(record_datagram(8, 1, {9}, 7));
  // One flipped bit is enough for the record not to open, and it is then treated like any other
  // refused record: code 2 and an unsubscribe.
  spoiled.back() ^= 1;
  st->chunks.push_back(spoiled);
  settle(st);
  EXPECT_EQ(st->stopped, 2u);
  EXPECT_EQ(s_->events(), (std::vector<SessionEvent>{event::Unsubscribe{"model"}}));
}

// A client that opens many streams and sends each the start of a huge record,
// slowly, holds at most the session's cap of buffers, however large its
// tracks' limits.
TEST_F(TrackStreams, SlowLargeRecordsOnManyStreamsStayWithinTheSessionsCap) {
  {
    std::lock_guard lock(s_->shared->tracks_mutex);
    // With this limit one stream may hold 2 × 16,000,000 + 8 unread bytes, far more than the 1 MiB
    // each is offered, so the bound per stream cannot be what drops a stream here.
    for (auto& t : s_->shared->live.entries) t.max_record = 16'000'000;
  }
  constexpr int streams = 64;
  constexpr std::size_t piece = 64 * 1024;
  std::vector<std::shared_ptr<FakeStreamState>> open;
  for (int i = 0; i < streams; ++i) {
    Bytes first = header(8);
    first.insert(first.end(), {0x00, 0x24, 0xF4, 0x00});  // a record of 16,000,000 bytes follows
    open.push_back(stream({first}));
  }
  // Measured once all streams are open, so the growth below leaves out what the streams and the
  // session take up themselves.
  const std::size_t before = heap_in_use();
  std::size_t most_held = 0;
  std::size_t most_grown = 0;
  for (int round = 0; round < 16; ++round) {  // 1 MiB offered per stream, 64 MiB in all
    for (auto& st : open) {
      if (!st->stopped) st->chunks.push_back(Bytes(piece, 0xAB));
    }
    // Waits until each stream has read its piece or was stopped; a stopped one no longer reads and
    // would hold up the round.
    EXPECT_TRUE(run_for(io_, [&] {
      for (auto& st : open) {
        if (!st->chunks.empty() && !st->stopped) return false;
      }
      return true;
    }));
    // Stopped streams may leave a piece unread. Clearing it keeps the test's own data out of the
    // heap figure.
    for (auto& st : open) st->chunks.clear();
    most_held = std::max(most_held, s_->shared->stream_bytes_held.load());
    const std::size_t now = heap_in_use();
    // The figures are unsigned, so a heap smaller than at the start counts as no growth instead of
    // wrapping to a huge number.
    most_grown = std::max(most_grown, now > before ? now - before : 0);
  }
  EXPECT_LE(most_held, max_stream_bytes_held);
  EXPECT_GT(most_held, max_stream_bytes_held / 2) << "the cap was reached, not some other bound";
  // The heap may grow 4 MiB beyond the cap, which leaves room for allocations other than the
  // buffers counted in `stream_bytes_held`.
  EXPECT_LE(most_grown, max_stream_bytes_held + 4 * 1024 * 1024);
  const auto dropped = std::count_if(open.begin(), open.end(), [](auto& st) { return st->stopped == stop_dropped; });
  EXPECT_GT(dropped, 0);
  EXPECT_LT(dropped, streams) << "streams within the cap read on";
  RecordProperty("most_grown_bytes", static_cast<int>(most_grown));
  std::cout << "heap grown at most " << most_grown << " bytes, room held at most " << most_held << "\n";
}

// Calls `deliver_record` directly, without streams or coroutines, so that the checks made at
// delivery are seen apart from those made while reading.
class Delivery : public ::testing::Test {
 protected:
  Delivery() : s_(io_, false, binding::Link::Kind::Quic, limits()) {
    s_.add_track("input", 7, TrackClass::records, Direction::client_to_host);
    s_.add_track("input.touch", 11, TrackClass::records, Direction::both);
    s_.add_track("model", 8, TrackClass::records, Direction::both, 100);
    s_.add_track("marks", 9, TrackClass::records, Direction::host_to_client);
    s_.add_track("video", 1, TrackClass::video, Direction::client_to_host);
  }
  static DoorLimits limits() {
    DoorLimits l;
    // Small numbers, so that a few batches use up the budget: 10 events by any path, and 5 more
    // for those that come on a stream.
    l.input_limit = 10;
    l.stream_allowance = 5;
    return l;
  }
  // Reading the events also empties them, so each call answers for its own record alone.
  bool delivered(std::uint16_t track, std::uint8_t kind, const Bytes& body, bool from_stream) {
    const Bytes d = record_datagram(track, kind, body);
    deliver_record(*s_.shared, *brindlet_msp::Record::decode(d), from_stream);
    return !s_.events().empty();
  }
  // An input batch: a first byte of 1, the number of events, then the client's time stamp in bytes
  // 2 to 5. The default of 14 bytes is the smallest body that counts as a batch.
  static Bytes batch(std::uint8_t events, std::uint32_t stamp, std::size_t size = 14) {
    Bytes b(size);
    b[0] = 1;
    b[1] = events;
    brindlet_msp::store_u32(b.data() + 2, stamp);
    return b;
  }

  boost::asio::io_context io_;
  FakeSession s_;
};

TEST_F(Delivery, RecordsReachOnlyTheClientsRecordsTracksWithinTheirSize) {
  EXPECT_TRUE(delivered(8, 3, Bytes(84), true)) << "16 + 84 = max_record";
  EXPECT_FALSE(delivered(8, 3, Bytes(85), true));
  EXPECT_FALSE(delivered(9, 3, {1}, true)) << "host to client";
  EXPECT_FALSE(delivered(1, 3, {1}, true)) << "not a records track";
  EXPECT_FALSE(delivered(99, 3, {1}, true)) << "not live";

  const Bytes d = record_datagram(8, 3, {4, 5}, 77);
  deliver_record(*s_.shared, *brindlet_msp::Record::decode(d), false);
  auto events = s_.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& r = std::get<event::Record>(events[0]);
  EXPECT_EQ(r.track, "model");
  EXPECT_EQ(r.number, 8u);
  EXPECT_EQ(r.header.sequence, 77u);
  EXPECT_EQ(r.header.kind, 3u);
  EXPECT_EQ(r.header.time_us, 1234u);
  EXPECT_EQ(r.body, (Bytes{4, 5}));
}

// The budget is shared by both input tracks. 12 events on a stream use the limit of 10 and 2 of
// the allowance, leaving 3. The datagram with 3 is refused and spends nothing, so the next 3 on a
// stream just fit, and after them even 1 is too many.
TEST_F(Delivery, InputBatchesSpendTheBudgetAndNoteTheirTimeStamps) {
  // Input limit 10, stream allowance 5 in this second.
  EXPECT_TRUE(delivered(7, 1, batch(12, 500), true)) << "10 + 2 from the allowance";
  EXPECT_FALSE(delivered(7, 1, batch(3, 501), false)) << "a datagram has no allowance";
  EXPECT_TRUE(delivered(11, 1, batch(3, 502), true)) << "input.touch is an input track too";
  EXPECT_FALSE(delivered(7, 1, batch(1, 503), true));
  // Not a batch: a 13-byte body, another kind, another first byte, another track.
  Bytes short_body = batch(255, 504, 13);
  // The budget is spent by now and these bodies claim 255 events, so one that was counted as a
  // batch would be refused. Being delivered shows that they are not counted.
  EXPECT_TRUE(delivered(7, 1, short_body, false));
  EXPECT_TRUE(delivered(7, 2, batch(255, 505), false));
  Bytes not_one = batch(255, 506);
  not_one[0] = 2;
  EXPECT_TRUE(delivered(7, 1, not_one, false));
  EXPECT_TRUE(delivered(8, 1, batch(255, 507), false));

  std::lock_guard lock(s_.shared->input_times_mutex);
  const auto& ring = s_.shared->input_times;
  EXPECT_EQ(ring.next(), 2u) << "only the admitted batches";
  EXPECT_EQ(ring.entries()[0].client_stamp, 500u);
  EXPECT_EQ(ring.entries()[1].client_stamp, 502u);
  EXPECT_GT(ring.entries()[1].host_us, 0u);
  EXPECT_GE(ring.entries()[1].host_us, ring.entries()[0].host_us);
}

// The ring has 32 places. The 33rd push, number 32, wraps to place 0 and leaves `next` at 1, where
// the oldest entry left, number 1, will be overwritten next.
TEST(InputTimeRing, TheNewestEntryOverwritesTheOldest) {
  InputTimeRing ring;
  for (std::uint32_t i = 0; i < 33; ++i) ring.push(i, 1000 + i);
  EXPECT_EQ(ring.next(), 1u);
  EXPECT_EQ(ring.entries()[0], (InputTimeRing::Entry{32, 1032}));
  EXPECT_EQ(ring.entries()[1], (InputTimeRing::Entry{1, 1001}));
  EXPECT_EQ(ring.entries()[31], (InputTimeRing::Entry{31, 1031}));
}

}  // namespace
