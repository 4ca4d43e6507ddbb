// The records sink: size check, byte budget, refusals and the two ways out
// (the track's stream, or a datagram).
#include <gtest/gtest.h>

#include "brindlet_msp/record.hpp"
#include "brindlet_msp_quic/records_sink.hpp"
#include "support/session_parts.hpp"

namespace brindlet_msp_quic::sink {
namespace {

using brindlet_msp::Direction;
using brindlet_msp::Reliability;
using test_support::records_offer;
using test_support::SessionParts;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// One live records track with its sender, reliable and host to client unless told otherwise. The
// stream task runs on the session's io context, so nothing reaches a stream until a test calls
// s.run.
struct Track {
  explicit Track(Reliability reliability = Reliability::reliable_ordered,
                 Direction direction = Direction::host_to_client, bool sealed = false,
                 DatagramPrefix prefix = {})
      : s(sealed, prefix) {
    number = s.live(records_offer("marks", 0, reliability, direction));
    sender = session::records_outlet(s.shared, *s.shared->live.find(number), s.io.get_executor());
    // A schema number that can be recognised later in the framed bytes and in the decoded
    // datagram.
    sender->schema = 3;
    // The records map is shared state and is changed under tracks_mutex. Its entry is a second
    // owner of the sender.
    std::lock_guard lock(s.shared->tracks_mutex);
    s.shared->records[number] = sender;
  }
  // The sink's clock reads now through this, so a test moves time by changing t.now, in
  // microseconds. The Track must stay in place for as long as the sink is used.
  RecordsSink sink() { return RecordsSink(s.shared, sender, [this] { return now; }); }

  SessionParts s;
  std::uint16_t number = 0;
  std::shared_ptr<session::RecordsSender> sender;
  std::uint64_t now = 1'000'000;
};

// Callers pass the result to send within the same statement, so a temporary payload is still alive
// while send reads it.
OutRecord record_of(const Bytes& payload, std::uint8_t kind = 2, std::uint8_t flags = 1, std::uint64_t t = 99) {
  return OutRecord{payload, kind, flags, t};
}

// Turns a result into text, so that one comparison covers both success and the exact reason for a
// refusal.
std::string refusal(const std::expected<void, SendError>& r) { return r ? "ok" : r.error().display(); }

// max_record counts the 16-byte header as well. With a limit of 16 only an empty body fits, and
// one byte makes 17; with 1000 the largest body is 984.
TEST(RecordsSink, RecordsLargerThanMaxRecordAreRefusedWithTheirSize) {
  struct Case {
    std::uint32_t max_record;
    std::size_t payload;
    std::string answer;
  };
  for (const auto& c : {Case{16, 0, "ok"}, Case{16, 1, "record of 17 bytes exceeds the track's max_record"},
                        Case{1000, 984, "ok"}, Case{1000, 985, "record of 1001 bytes exceeds the track's max_record"}}) {
    Track t;
    t.sender->max_record = c.max_record;
    EXPECT_EQ(refusal(t.sink().send(record_of(Bytes(c.payload, 7)))), c.answer) << c.max_record << "/" << c.payload;
  }
}

TEST(RecordsSink, ABudgetOf64KbpsLetsAFullCapThroughThenOneThousandBytesEvery125Ms) {
  Track t;
  // 64 kbit/s is 8000 bytes a second, or 0.008 bytes per microsecond. The burst of 16 KiB is
  // 16,384 bytes, and the budget starts full.
  set_budget(t.sender->budget, 64, 16, t.now);
  EXPECT_DOUBLE_EQ(t.sender->budget.rate, 0.008);
  EXPECT_DOUBLE_EQ(t.sender->budget.cap, 16'384);
  auto sink = t.sink();
  // Each record costs its body plus the header, 1008 + 16 = 1024 bytes, so sixteen of them use up
  // the cap exactly. An empty body is then refused too, since its header still costs 16.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(refusal(sink.send(record_of(Bytes(1024 - 16, 1)))), "ok") << i;
  EXPECT_EQ(refusal(sink.send(record_of(Bytes(0)))), "send queue full, frame dropped");
  for (int step = 1; step <= 4; ++step) {
    // 124,999 µs bring 999.992 bytes, just short of the 1000 that a body of 984 needs. The
    // microsecond after that completes it, so the refused attempt has not lost the tokens gathered
    // so far. The second send at the same moment finds the budget empty again.
    t.now += 124'999;
    EXPECT_EQ(refusal(sink.send(record_of(Bytes(984, 1)))), "send queue full, frame dropped") << step;
    t.now += 1;
    EXPECT_EQ(refusal(sink.send(record_of(Bytes(984, 1)))), "ok") << step;
    EXPECT_EQ(refusal(sink.send(record_of(Bytes(984, 1)))), "send queue full, frame dropped") << step;
  }
  EXPECT_EQ(t.sender->sent.load(), 16u + 4u);
  // One drop comes from the empty record after the burst, and two from each of the four steps.
  EXPECT_EQ(t.sender->dropped.load(), 1u + 8u);
}

TEST(RecordsSink, ATimeGivenWithTheRecordGovernsTheBudgetInsteadOfTheClock) {
  // The sink's own clock stays at the budget's start throughout: only the
  // times given refill it.
  Track t;
  set_budget(t.sender->budget, 64, 16, t.now);
  auto sink = t.sink();
  const std::uint64_t start = t.now;
  for (int i = 0; i < 16; ++i) ASSERT_EQ(refusal(sink.send(record_of(Bytes(1024 - 16, 1)), start)), "ok") << i;
  struct Case {
    std::uint64_t at;
    std::string answer;
  };
  // 125,000 µs × 0.008 refill exactly one record, so a second at the same time is refused. The
  // time that lies before the last refill adds nothing and does not pull the budget's time back;
  // the last case then has 125,000 µs of its own to draw on.
  for (const auto& c : {Case{start + 124'999, "send queue full, frame dropped"}, Case{start + 125'000, "ok"},
                        Case{start + 125'000, "send queue full, frame dropped"},
                        Case{start + 100'000, "send queue full, frame dropped"},  // before the last refill
                        Case{start + 250'000, "ok"}}) {
    EXPECT_EQ(refusal(sink.send(record_of(Bytes(984, 1)), c.at)), c.answer) << c.at - start;
  }
  EXPECT_EQ(t.sender->budget.last, start + 250'000);
  EXPECT_EQ(t.sender->sent.load(), 16u + 2u);
}

// The four numbers of a budget are its rate, its cap, the tokens left and the time of the last
// refill. A rate of zero means no limit, so a million bytes pass without any tokens.
TEST(RecordsSink, TheBudgetNeverRefillsBackwardsNorPastItsCap) {
  struct Case {
    const char* name;
    session::RecordsBudget budget;
    std::uint64_t now;
    std::size_t size;
    bool passes;
    double tokens_after;
  };
  for (const auto& c : {
           // In the second row the clock is 1000 µs behind, so the 100 tokens stay 100 and 101
           // bytes do not pass. In the third, 16,000 + 80,000 is cut to the cap of 16,384, all of
           // which is spent. In the last, 50 µs at 1 byte each pay for exactly 50 bytes.
           Case{"no limit", {0, 0, 0, 0}, 5, 1'000'000, true, 0},
           Case{"clock behind the last refill", {0.008, 16'384, 100, 2'000}, 1'000, 101, false, 100},
           Case{"refill up to the cap only", {0.008, 16'384, 16'000, 0}, 10'000'000, 16'384, true, 0},
           Case{"exactly enough", {1, 100, 0, 0}, 50, 50, true, 0},
       }) {
    // Works on a copy, because the case is const and its original refill time is needed for the
    // last check.
    auto b = c.budget;
    EXPECT_EQ(spend_budget(b, c.now, c.size), c.passes) << c.name;
    EXPECT_DOUBLE_EQ(b.tokens, c.tokens_after) << c.name;
    EXPECT_GE(b.last, c.budget.last) << c.name;
  }
}

// The closing, closed-track and size checks come before the budget. A record refused there must
// leave the tokens, the refill time, the sequence number and both counters alone; in particular it
// does not count as dropped.
TEST(RecordsSink, RefusalsBeforeTheBudgetSpendNothing) {
  struct Case {
    const char* name;
    std::function<void(Track&)> arrange;
    std::string answer;
  };
  for (const auto& c : {
           Case{"closing session", [](Track& t) { t.s.shared->closing = true; }, "peer gone"},
           Case{"closed track",
                [](Track& t) {
                  // The table of live tracks is changed under the same mutex as the records map.
                  std::lock_guard lock(t.s.shared->tracks_mutex);
                  t.s.shared->live.remove(t.number);
                },
                "peer gone"},
           Case{"too large", [](Track& t) { t.sender->max_record = 20; }, "record of 116 bytes exceeds the track's max_record"},
       }) {
    Track t;
    // The budget starts at 1,000,000 µs, before the clock moves on. Its last refill still showing
    // that time proves that it was not consulted at all.
    set_budget(t.sender->budget, 64, 16, t.now);
    c.arrange(t);
    t.now += 1'000'000;  // would refill, were it asked
    EXPECT_EQ(refusal(t.sink().send(record_of(Bytes(100, 1)))), c.answer) << c.name;
    EXPECT_DOUBLE_EQ(t.sender->budget.tokens, 16'384) << c.name;
    EXPECT_EQ(t.sender->budget.last, 1'000'000u) << c.name;
    // An unused sequence number matters to the receiver: a refusal here leaves no gap in the
    // numbering.
    EXPECT_EQ(t.sender->sequence.load(), 0u) << c.name;
    EXPECT_EQ(t.sender->sent.load() + t.sender->dropped.load(), 0u) << c.name;
  }
}

// The host may not send on a track that runs from client to host, and the refusal names the
// direction as the reason.
TEST(RecordsSink, AClientToHostTrackRefusesEveryRecord) {
  Track t(Reliability::reliable_ordered, Direction::client_to_host);
  EXPECT_EQ(refusal(t.sink().send(record_of(Bytes(3)))), "not supported by this transport: client→host track");
}

TEST(RecordsSink, StreamRecordsAreFramedInOrderAndAFullOrClosedChannelDrops) {
  Track t;
  auto sink = t.sink();
  ASSERT_EQ(refusal(sink.send(record_of(Bytes{0xaa, 0xbb}, 7, 1, 0x0102030405060708))), "ok");
  ASSERT_EQ(refusal(sink.send(record_of(Bytes{}, 8, 0, 5))), "ok");
  // Sending only put the records into the channel. Running the io context lets the stream task
  // open the stream and write them.
  t.s.run(1s);
  ASSERT_EQ(t.s.link->streams.size(), 1u);
  // Each record starts with its length, header included and the length word itself not: 16 + 2 =
  // 18, then 16 for the empty body. In the header come the track, later the flags, kind and
  // schema, then the sequence number, 0 and 1 here, and the time in eight bytes, low byte first.
  const Bytes expected = {1, 0, 6, 0,                                            // stream header
                          18, 0, 0, 0, 1, 0, 4, 1, 7, 3, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0xaa, 0xbb,
                          16, 0, 0, 0, 1, 0, 4, 0, 8, 3, 1, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(t.s.link->streams[0]->bytes, expected);

  // The stream task is not run from here on: the channel fills up.
  for (std::size_t i = 0; i < session::records_channel_bound; ++i) ASSERT_EQ(refusal(sink.send(record_of({}))), "ok");
  // The run above emptied the channel, so it takes exactly records_channel_bound records before
  // the next one is refused and counted.
  EXPECT_EQ(refusal(sink.send(record_of({}))), "send queue full, frame dropped");
  EXPECT_EQ(t.sender->dropped.load(), 1u);
}

// The track is still live, so the record passes the early checks and is turned away only at the
// closed channel. By then it has its sequence number, which is why the sequence stands at 1 and
// the drop is counted.
TEST(RecordsSink, ATrackWhoseStreamHasEndedGivesPeerGoneAndCountsTheDrop) {
  Track t;
  auto sink = t.sink();
  t.s.link->close(0, "");  // the stream task ends quietly; the track stays open
  t.s.run(1s);
  EXPECT_EQ(refusal(sink.send(record_of({}))), "peer gone");
  EXPECT_EQ(t.sender->dropped.load(), 1u);
  EXPECT_EQ(t.sender->sequence.load(), 1u);
}

TEST(RecordsSink, OtherTracksSendOneDatagramEachBehindThePrefixSealedWhenTheSessionIs) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    Track t(Reliability::lossy_latest, Direction::host_to_client, sealed, DatagramPrefix::quarter_stream_id(4 * 70));
    auto sink = t.sink();
    const Bytes payload = {1, 2, 3, 4, 5};
    ASSERT_EQ(refusal(sink.send(record_of(payload, 9, 0, 77))), "ok");
    // No run is needed: send hands the datagram to the link itself.
    ASSERT_EQ(t.s.link->datagrams.size(), 1u);
    const Bytes& d = t.s.link->datagrams[0];
    const auto prefix = DatagramPrefix::quarter_stream_id(4 * 70);
    // The body is 16 + 5 = 21 bytes, and sealing adds 24 to make 45. The prefix comes on top of
    // that.
    ASSERT_EQ(d.size(), prefix.length + 16 + payload.size() + (sealed ? 24 : 0));
    EXPECT_EQ(Bytes(d.begin(), d.begin() + prefix.length), Bytes(prefix.view().begin(), prefix.view().end()));
    // The prefix lies outside the seal, so it has to be cut off before the rest can be opened or
    // decoded.
    Bytes body(d.begin() + prefix.length, d.end());
    if (sealed) {
      // The buffer has the sealed size, which is more than the plain record needs, and is cut to
      // the returned length afterwards.
      Bytes opened(body.size());
      auto n = test_support::client_seal()->receiving.open_datagram(body, opened);
      ASSERT_TRUE(n) << n.error().message();
      opened.resize(*n);
      body = opened;
    }
    auto view = brindlet_msp::Record::decode(body);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->track, t.number);
    EXPECT_EQ(view->kind, 9);
    EXPECT_EQ(view->schema, 3);
    EXPECT_EQ(view->time_us, 77u);
    EXPECT_EQ(Bytes(view->body.begin(), view->body.end()), payload);
    EXPECT_EQ(t.sender->sent.load(), 1u);
  }
}

// Each answer of the link has its own text for the caller, but all four count as one drop and none
// as sent.
TEST(RecordsSink, DatagramRefusalsAreCountedAsDropped) {
  struct Case {
    binding::DatagramSent answer;
    std::string text;
  };
  for (const auto& c : {Case{binding::DatagramSent::Closed, "peer gone"},
                        Case{binding::DatagramSent::QueueFull, "send queue full, frame dropped"},
                        Case{binding::DatagramSent::TooLarge, "datagram too large for the path"},
                        Case{binding::DatagramSent::NotSupported, "the peer takes no datagrams"}}) {
    Track t(Reliability::lossy_latest);
    t.s.link->datagram_answer = c.answer;
    EXPECT_EQ(refusal(t.sink().send(record_of(Bytes(4)))), c.text);
    EXPECT_EQ(t.sender->dropped.load(), 1u);
    EXPECT_EQ(t.sender->sent.load(), 0u);
  }
}

}  // namespace
}  // namespace brindlet_msp_quic::sink
