// The session's outgoing records: waiting for configuration, the shared
// sequence counters, failed opens and writes, and the marks' two routes.
#include "brindlet_player/net/outgoing_records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brindlet_msp/record.hpp"
#include "brindlet_msp/wire.hpp"
#include "support/quiet_link.hpp"
#include "support/run_to_end.hpp"

namespace brindlet_player::net {
namespace {

namespace asio = boost::asio;
namespace mq = brindlet_msp_quic;
namespace msp = brindlet_msp;
using Bytes = std::vector<std::uint8_t>;
using Model = brindlet_model::ModelRecord;

// Everything one outgoing stream was given.
struct OrStreamLog {
  Bytes bytes;
  int writes = 0;
  int fail_from_write = -1;  // this write and later ones fail (-1: none)
};

// Shares its log with the link, so a test can still read the bytes after the sender has given up
// the stream.
class OrSend final : public mq::binding::SendStream {
 public:
  explicit OrSend(std::shared_ptr<OrStreamLog> log) : log_(std::move(log)) {}
  mq::binding::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    auto log = log_;
    // Writes count from 0 and a failing one is counted too, but its bytes are not kept. With
    // fail_from_write at 2, writes 0 and 1 succeed.
    const int n = log->writes++;
    if (log->fail_from_write >= 0 && n >= log->fail_from_write) co_return std::unexpected(std::string("stream reset"));
    log->bytes.insert(log->bytes.end(), bytes.begin(), bytes.end());
    co_return std::expected<void, std::string>{};
  }
  mq::binding::Task<void> finish() override { co_return; }
  mq::binding::Task<void> finish_acknowledged() override { co_return; }
  void set_priority(std::int32_t) override {}
  void reset(std::uint64_t) override {}

 private:
  std::shared_ptr<OrStreamLog> log_;
};

// Opens streams that log what they get; the next opens can be made to fail,
// and the next stream's writes to fail from a given write on.
class OrLink final : public mq::test_support::QuietLink {
 public:
  mq::binding::Task<std::unique_ptr<mq::binding::SendStream>> open_uni() override {
    // A failed open returns a null stream and leaves no entry in streams, so the indexes there
    // count only the opens that worked.
    if (failing_opens > 0) {
      --failing_opens;
      co_return nullptr;
    }
    auto log = std::make_shared<OrStreamLog>();
    log->fail_from_write = next_fail_from_write;
    // Cleared once used, so the stream opened after a failing one writes normally again.
    next_fail_from_write = -1;
    streams.push_back(log);
    co_return std::make_unique<OrSend>(log);
  }
  mq::binding::DatagramSent send_datagram(std::span<const std::uint8_t> d) override {
    datagrams.emplace_back(d.begin(), d.end());
    return mq::binding::DatagramSent::Queued;
  }

  int failing_opens = 0;
  int next_fail_from_write = -1;
  std::vector<std::shared_ptr<OrStreamLog>> streams;
  std::vector<Bytes> datagrams;
};

// The records of one stream's bytes: header first, then plain units.
struct OrStream {
  std::uint16_t track = 0;
  std::vector<msp::Record> records;
};

// Reads a 4-byte stream header, the track and two fixed bytes, and then units made of a 4-byte
// length and a record. A 20-byte record at offset 4 puts the next length at 28. Only unsealed
// streams can be read this way.
OrStream or_parse(const Bytes& bytes) {
  OrStream out;
  EXPECT_GE(bytes.size(), 4u);
  // EXPECT_GE records a failure but lets the function go on, so this return is what keeps the
  // header reads below inside the buffer.
  if (bytes.size() < 4) return out;
  out.track = msp::load_u16(bytes.data());
  EXPECT_EQ(bytes[2], 6);
  EXPECT_EQ(bytes[3], 0);
  std::size_t at = 4;
  while (at + 4 <= bytes.size()) {
    const std::size_t len = msp::load_u32(bytes.data() + at);
    auto view = msp::Record::decode(std::span(bytes).subspan(at + 4, len));
    EXPECT_TRUE(view);
    if (!view) break;
    msp::Record r;
    // The header fields are copied through the base class and the body separately, so the parsed
    // records own their contents.
    static_cast<msp::RecordHeader&>(r) = *view;
    r.body.assign(view->body.begin(), view->body.end());
    out.records.push_back(std::move(r));
    at += 4 + len;
  }
  return out;
}

Model or_command(std::uint64_t id) { return Model::Command{id, "share.pause", {}, std::nullopt}; }
Model or_open(const std::string& domain) { return Model::Open{domain, {"*"}, std::nullopt, std::nullopt, false}; }

// One OutgoingRecords lives through a whole test, so waiting records, counters and open streams
// carry over from one send to the next. The session is rebuilt for every send, which is how a
// track configured in between is picked up. A null seal slot keeps the bytes plain.
struct NetOutgoingRecords : ::testing::Test {
  asio::io_context io;
  // Declared before datagrams, whose initializer uses it; members are initialized in declaration
  // order.
  std::shared_ptr<OrLink> link = std::make_shared<OrLink>();
  DatagramOut datagrams{link, nullptr};
  OutgoingRecords out;
  OwnRecordTracks tracks;

  void run(Task<void> task) { player_test::run_to_end(io, std::move(task)); }
  void send_model() { run(out.send_model(RecordSession{*link, nullptr, datagrams, tracks})); }
  void send_marks(std::optional<std::uint64_t> time) {
    run(out.send_marks(RecordSession{*link, nullptr, datagrams, tracks}, time));
  }
};

// One queue serves both model tracks and is sent strictly from the front. Letting the Open
// overtake the command would change the order in which the shared sequence numbers are given out:
// command 0, Open 1.
TEST_F(NetOutgoingRecords, ACommandWaitingForItsTrackHoldsBackWhatIsBehindIt) {
  tracks.model_state = 7;
  out.queue_model(or_command(1));
  send_model();
  out.queue_model(or_open("host"));
  send_model();  // model.state is configured, but the command in front is not
  EXPECT_TRUE(link->streams.empty());
  EXPECT_EQ(out.model_waiting(), 2u);

  // The sender run right after model.commands is configured sends both.
  tracks.model_commands = 8;
  send_model();
  EXPECT_EQ(out.model_waiting(), 0u);
  ASSERT_EQ(link->streams.size(), 2u);
  const auto commands = or_parse(link->streams[0]->bytes);
  const auto state = or_parse(link->streams[1]->bytes);
  EXPECT_EQ(commands.track, 8);
  ASSERT_EQ(commands.records.size(), 1u);
  EXPECT_EQ(commands.records[0].kind, 32);
  EXPECT_EQ(commands.records[0].sequence, 0);
  EXPECT_EQ(state.track, 7);
  ASSERT_EQ(state.records.size(), 1u);
  EXPECT_EQ(state.records[0].kind, 16);
  EXPECT_EQ(state.records[0].sequence, 1);
  // Each record: the Player's own header and the record's CBOR.
  const auto& r = commands.records[0];
  EXPECT_EQ(r.track, 8);
  EXPECT_EQ(r.flags, 0);
  EXPECT_EQ(r.schema, 1);
  EXPECT_EQ(r.time_us, 0u);
  EXPECT_EQ(Model::decode(r.kind, r.body).value(), or_command(1));
}

// The four records take the numbers 0 to 3 in queue order. The Open loses its stream and uses up
// 0, the commands carry 1 and 3 on one stream, and the Ack carries 2 on the other. The next number
// is then 4, and the host sees a gap where the Open was.
TEST_F(NetOutgoingRecords, OneSequenceCounterForBothModelTracksAndADroppedRecordUsesItsNumber) {
  tracks.model_state = 7;
  tracks.model_commands = 8;
  link->failing_opens = 1;  // the first record's stream cannot be opened
  out.queue_model(or_open("host"));
  out.queue_model(or_command(1));
  out.queue_model(Model::Ack{"m1"});
  out.queue_model(or_command(2));
  send_model();
  ASSERT_EQ(link->streams.size(), 2u);
  const auto commands = or_parse(link->streams[0]->bytes);
  const auto state = or_parse(link->streams[1]->bytes);
  ASSERT_EQ(commands.records.size(), 2u);
  EXPECT_EQ(commands.records[0].sequence, 1);
  EXPECT_EQ(commands.records[1].sequence, 3);
  ASSERT_EQ(state.records.size(), 1u);  // the Open was dropped; the Ack opened a stream of its own
  EXPECT_EQ(state.records[0].kind, 18);
  EXPECT_EQ(state.records[0].sequence, 2);
  EXPECT_EQ(out.model_sequence(), 4);
}

TEST_F(NetOutgoingRecords, AFailedWriteDropsTheRecordAndTheNextOpensANewStream) {
  tracks.model_state = 7;
  // The stream header is write 0, "host" is write 1, and "session" is write 2, which fails.
  link->next_fail_from_write = 2;  // the header and the first record get through
  out.queue_model(or_open("host"));
  out.queue_model(or_open("session"));
  send_model();
  out.queue_model(or_open("device"));
  send_model();
  ASSERT_EQ(link->streams.size(), 2u);
  const auto first = or_parse(link->streams[0]->bytes);
  const auto second = or_parse(link->streams[1]->bytes);
  ASSERT_EQ(first.records.size(), 1u);
  ASSERT_EQ(second.records.size(), 1u);  // "session" is not sent again
  EXPECT_EQ(Model::decode(16, second.records[0].body).value(), or_open("device"));
  // "host" took 0 and the lost "session" took 1, so "device" carries 2 on the new stream.
  EXPECT_EQ(second.records[0].sequence, 2);
}

// Without its track a lossy mark is thrown away, since it would be stale later, while a reliable
// one stays queued.
TEST_F(NetOutgoingRecords, LossyMarksWithoutPointersGoReliableOnesWait) {
  out.queue_marks(MarksRecord{1, {0xaa}, false});
  out.queue_marks(MarksRecord{2, {0xbb}, true});
  send_marks(std::nullopt);
  EXPECT_TRUE(link->datagrams.empty());
  EXPECT_TRUE(link->streams.empty());
  EXPECT_EQ(out.marks_waiting(), 1u);
  // The discarded mark used no number, unlike a model record whose stream fails to open: numbers
  // are taken only once there is a track to send on.
  EXPECT_EQ(out.marks_sequence(), 0);

  // The sender run after `marks` is configured sends the one that waited.
  tracks.marks = 11;
  send_marks(std::nullopt);
  EXPECT_EQ(out.marks_waiting(), 0u);
  ASSERT_EQ(link->streams.size(), 1u);
  const auto marks = or_parse(link->streams[0]->bytes);
  EXPECT_EQ(marks.track, 11);
  ASSERT_EQ(marks.records.size(), 1u);
  EXPECT_EQ(marks.records[0].kind, 2);
  EXPECT_EQ(marks.records[0].body, (Bytes{0xbb}));
}

// Lossy marks go as datagrams on the pointers track, reliable ones on the marks stream, and both
// draw on one counter. The first round uses 0 and 1, the second 2 and 3. Flag 1 says that the time
// field holds a host time; without one both fields are 0.
TEST_F(NetOutgoingRecords, MarksCarryTheHostTimeWhenGivenAndShareOneSequence) {
  tracks.marks = 11;
  tracks.pointers = 12;
  struct Case {
    std::optional<std::uint64_t> time;
    std::uint8_t flags;
    std::uint64_t time_us;
  };
  const Case cases[] = {{123456789, 1, 123456789}, {std::nullopt, 0, 0}};
  std::uint16_t sequence = 0;
  for (const auto& c : cases) {
    link->datagrams.clear();
    out.queue_marks(MarksRecord{1, {1, 2}, false});
    out.queue_marks(MarksRecord{3, {3}, true});
    send_marks(c.time);
    ASSERT_EQ(link->datagrams.size(), 1u);
    // A datagram holds just the record, with neither the stream header nor a length in front, so
    // it is decoded directly.
    const auto lossy = msp::Record::decode(link->datagrams[0]).value();
    EXPECT_EQ(lossy.track, 12);
    EXPECT_EQ(lossy.kind, 1);
    EXPECT_EQ(lossy.flags, c.flags);
    EXPECT_EQ(lossy.time_us, c.time_us);
    EXPECT_EQ(lossy.sequence, sequence++);
    // The stream stays open across rounds and its log keeps growing, so the newest record is the
    // last one.
    const auto reliable = or_parse(link->streams.at(0)->bytes).records.back();
    EXPECT_EQ(reliable.flags, c.flags);
    EXPECT_EQ(reliable.time_us, c.time_us);
    EXPECT_EQ(reliable.sequence, sequence++);
  }
  EXPECT_EQ(link->streams.size(), 1u);  // one `marks` stream for all of them
}

// An offset is ignored until it is marked as known. Afterwards it is added to the player's time
// and the sum is held at 0: 1000 - 1500 gives 0, while 2000 - 1500 gives 500.
TEST(NetOutgoingRecordsClock, TheHostTimeNeedsAKnownOffsetAndStaysAtOrAboveZero) {
  auto shared = StatsCounters::create(StreamArgs{});
  shared->clock_offset_us = 500;
  EXPECT_EQ(marks_host_time(*shared, 1000), std::nullopt);
  shared->clock_known = true;
  EXPECT_EQ(marks_host_time(*shared, 1000), 1500u);
  shared->clock_offset_us = -1500;
  EXPECT_EQ(marks_host_time(*shared, 1000), 0u);
  EXPECT_EQ(marks_host_time(*shared, 2000), 500u);
  shared->clock_offset_us = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(marks_host_time(*shared, 2000), 0u);
}

TEST_F(NetOutgoingRecords, SealedRecordsOpenOnTheHostsSide) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(5 * i + 2);
  const msp::SessionSecret secret(bytes);
  // Both ends derive from the same secret, one as the client and one as the host, so what the
  // player seals the host can open.
  std::shared_ptr<msp::SessionSeal> player = msp::SessionSeal::create_client(secret);
  std::shared_ptr<msp::SessionSeal> host = msp::SessionSeal::create(secret);
  auto slot = std::make_shared<brindlet_reach::wire::SealSlot<msp::SealSender>>();
  // This pointer refers to the sending half but shares ownership of the whole seal, so the half
  // cannot outlive the object it belongs to.
  slot->seal = std::shared_ptr<msp::SealSender>(player, &player->sending);
  tracks.model_commands = 8;
  out.queue_model(or_command(5));
  out.queue_model(or_command(6));
  run(out.send_model(RecordSession{*link, slot, datagrams, tracks}));
  ASSERT_EQ(link->streams.size(), 1u);
  const Bytes& wire = link->streams[0]->bytes;
  // The stream header travels unsealed, and the host has to supply these same four bytes to open
  // each unit.
  const std::span<const std::uint8_t, 4> head(wire.data(), 4);
  std::size_t at = 4;
  for (std::uint64_t id : {5, 6}) {
    const std::size_t len = msp::load_u32(wire.data() + at);
    // The sealed length is used as the room for the plain record; the buffer is then cut to the
    // size actually opened, because decoding must not see leftover bytes.
    Bytes plain(len);
    auto n = host->receiving.open_stream_unit(head, std::span(wire).subspan(at + 4, len), plain);
    ASSERT_TRUE(n) << n.error();
    plain.resize(*n);
    const auto record = msp::Record::decode(plain).value();
    EXPECT_EQ(Model::decode(record.kind, record.body).value(), or_command(id));
    at += 4 + len;
  }
  // The two units end exactly where the stream does, so nothing is written after the last record.
  EXPECT_EQ(at, wire.size());
}

}  // namespace
}  // namespace brindlet_player::net
