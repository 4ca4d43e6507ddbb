// Carrier frames and the outgoing queues, without a connection.
#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/io_context.hpp>

#include "brindlet_reach/ws.hpp"
#include "support/run.hpp"

namespace ws = brindlet_reach::ws;
using reach_test::run_task;
using reach_test::settle;

namespace {

// Checks how stream bytes and datagrams are wrapped in carrier frames, and how CarrierQueues
// orders, limits and finally drains those frames. Frames made by stream_frames or datagram_frame
// are pushed into the queues and come out through take_next, or through drain_for_close at
// shutdown. Full datagram queues drop their oldest entries, while a full stream queue makes the
// writer wait, so those calls run as coroutines on the fixture's io_context. Closing is final:
// waiting writers fail and new datagrams are refused.
std::vector<std::uint8_t> ws_queues_datagram(std::uint16_t track, std::uint8_t kind, std::size_t size) {
  std::vector<std::uint8_t> d(size, 0xAB);
  // The four header bytes are written without a check, so size must be at least 4.
  d[0] = static_cast<std::uint8_t>(track);
  d[1] = static_cast<std::uint8_t>(track >> 8);
  d[2] = kind;
  d[3] = 0;
  return d;
}

// The 6-byte frame header holds the id in bytes 0 and 1, the kind in byte 2, a zero in byte 3 for
// stream frames, and the payload length in bytes 4 and 5, low byte first.
std::size_t payload_len(const ws::Frame& f) { return f[4] | (f[5] << 8); }

TEST(CarrierFrames, StreamBytesAreCutInto1200ByteChunks) {
  std::vector<std::uint8_t> bytes(3000);
  // The pattern repeats every 256 bytes, which does not divide 1200, so chunks joined in the wrong
  // order would not match: byte 0 is 0, byte 1200 is 208.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  struct Case {
    bool primary;
    std::uint16_t id;
    std::uint8_t kind;
  };
  for (const Case c : {Case{true, 0, 0}, Case{false, 7, 6}}) {
    const auto frames = ws::stream_frames(c.primary, c.id, bytes);
    ASSERT_EQ(frames.size(), 3u);
    const std::size_t sizes[] = {1200, 1200, 600};
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(frames[i][0] | (frames[i][1] << 8), c.id);
      EXPECT_EQ(frames[i][2], c.kind);
      EXPECT_EQ(frames[i][3], 0);
      EXPECT_EQ(payload_len(frames[i]), sizes[i]);
      EXPECT_EQ(frames[i].size(), sizes[i] + 6);
      joined.insert(joined.end(), frames[i].begin() + 6, frames[i].end());
    }
    EXPECT_EQ(joined, bytes);
  }
  // Empty input gives no frames at all, not one empty frame.
  EXPECT_TRUE(ws::stream_frames(true, 0, {}).empty());
}

TEST(CarrierFrames, DatagramLimits) {
  struct Case {
    std::size_t size;
    const char* error;  // nullptr: framed
  };
  const Case cases[] = {
      {3, "bad frame from the peer: datagram shorter than its header"},
      {4, nullptr},
      {16384, nullptr},
      {16385, "bad frame from the peer: message too large: 16385 bytes"},
  };
  for (const auto& c : cases) {
    // The builder needs room for four header bytes, so the 3-byte case is built at 4 and then cut
    // down.
    auto d = ws_queues_datagram(0x0102, 3, std::max<std::size_t>(c.size, 4));
    d.resize(c.size);
    auto f = ws::datagram_frame(d);
    if (c.error) {
      ASSERT_FALSE(f) << c.size;
      EXPECT_EQ(f.error().message(), c.error);
    } else {
      ASSERT_TRUE(f) << c.size;
      EXPECT_EQ((*f)[0], 0x02);
      EXPECT_EQ((*f)[1], 0x01);
      EXPECT_EQ((*f)[2], 3);
      // The payload is the whole datagram, its own header included; track and kind are copied into
      // the frame header as well.
      EXPECT_EQ(payload_len(*f), c.size);
    }
  }
}

TEST(CarrierFrames, ReaderChecksEveryMessage) {
  auto frame = [](std::size_t len_field, std::size_t payload) {
    std::vector<std::uint8_t> m(6 + payload, 0);
    m[2] = 0;
    m[4] = static_cast<std::uint8_t>(len_field);
    m[5] = static_cast<std::uint8_t>(len_field >> 8);
    return m;
  };
  struct Case {
    std::vector<std::uint8_t> message;
    const char* error;
  };
  // The length field must equal the payload size exactly, so both extra and missing bytes are
  // refused. The 16385 case has a matching length, which leaves size as its one fault, and an
  // empty payload is valid.
  const Case cases[] = {
      {std::vector<std::uint8_t>(5, 0),
       "bad frame from the peer: message of 5 bytes is shorter than the 6-byte frame header"},
      {frame(16385, 16385), "bad frame from the peer: message too large: 16385 bytes"},
      {frame(10, 17), "bad frame from the peer: frame length 10 but 17 payload bytes"},
      {frame(10, 9), "bad frame from the peer: frame length 10 but 9 payload bytes"},
      {frame(0, 0), nullptr},
      {frame(16384, 16384), nullptr},
  };
  for (const auto& c : cases) {
    auto got = ws::parse_frame(c.message);
    if (c.error) {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->payload.size(), c.message.size() - 6);
    }
  }
}

TEST(CarrierErrors, Texts) {
  EXPECT_EQ(ws::CarrierError::subprotocol_refused().message(), "the server did not accept subprotocol msp-tcp.1");
  EXPECT_EQ(ws::CarrierError::closed().message(), "the carrier is closed");
  EXPECT_EQ(ws::CarrierError::websocket("x").message(), "websocket: x");
  EXPECT_EQ(ws::CarrierError::tls("y").message(), "tls: y");
}

struct QueuesTest : ::testing::Test {
  boost::asio::io_context io;
  // Declared after io because it is built from that context's executor.
  ws::CarrierQueues q{io.get_executor()};

  // Returns how many older datagrams were dropped to make room. value() throws once the queues are
  // closed, so this is for open queues. The tag is datagram byte 3, found at byte 6 + 3 of the
  // frame.
  std::size_t push(std::uint8_t kind, std::size_t size, std::uint8_t tag = 0) {
    auto d = ws_queues_datagram(1, kind, size);
    d[3] = tag;
    return q.push_datagram(*ws::datagram_frame(d)).value();
  }
};

TEST_F(QueuesTest, PriorityQueueKeepsTheNewestDatagrams) {
  std::size_t dropped = 0;
  // 65 frames of 8 + 6 = 14 bytes make 910 bytes, far below the byte limit, so the count of 64 is
  // what forces the drop.
  for (int i = 0; i < 65; ++i) dropped += push(3, 8, static_cast<std::uint8_t>(i));
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(q.priority_size(), 64u);
  // The oldest went: the first frame now is the second one queued.
  EXPECT_EQ((*q.take_next())[6 + 3], 1);
}

TEST_F(QueuesTest, PriorityQueueByteLimit) {
  std::size_t dropped = 0;
  // The limit counts frame headers too: a 64th frame would bring the total to 77,184, over 76,800,
  // so 80 - 63 = 17 are dropped.
  for (int i = 0; i < 80; ++i) dropped += push(3, 1200);
  EXPECT_EQ(q.priority_size(), 63u);  // 63 × 1206 = 75,978 ≤ 76,800
  EXPECT_EQ(q.priority_byte_count(), 63u * 1206);
  EXPECT_EQ(dropped, 17u);
}

TEST_F(QueuesTest, BulkQueueLimits) {
  // Kinds 1 and 2 share the bulk queue. At 106 bytes a frame the count limit of 192 applies first;
  // with the 1206-byte frames below, the byte limit does.
  for (int i = 0; i < 200; ++i) push(i % 2 ? 1 : 2, 100);
  EXPECT_EQ(q.bulk_size(), 192u);
  EXPECT_EQ(q.priority_size(), 0u);
  for (int i = 0; i < 200; ++i) push(1, 1200);
  EXPECT_EQ(q.bulk_size(), 163u);  // 163 × 1206 = 196,578 ≤ 196,608
  EXPECT_LE(q.bulk_byte_count(), ws::CarrierQueues::bulk_bytes);
}

TEST_F(QueuesTest, FramesLeaveInPriorityOrder) {
  auto primary = ws::stream_frames(true, 0, std::vector<std::uint8_t>(10, 1));
  auto numbered = ws::stream_frames(false, 9, std::vector<std::uint8_t>(10, 2));
  // Queued in the reverse of the expected order, so leaving in order of arrival would fail the
  // test.
  run_task(io, [&]() -> boost::asio::awaitable<bool> {
    EXPECT_TRUE(co_await q.enqueue_stream_frame(numbered[0], ws::StreamQueue::Numbered));
    EXPECT_TRUE(co_await q.enqueue_stream_frame(primary[0], ws::StreamQueue::Primary));
    co_return true;
  }());
  push(1, 8);  // bulk
  push(3, 8);  // priority, queued last, leaves first
  std::vector<std::uint8_t> kinds;
  while (auto f = q.take_next()) kinds.push_back((*f)[2]);
  EXPECT_EQ(kinds, (std::vector<std::uint8_t>{3, 0, 6, 1}));
}

TEST_F(QueuesTest, The257thStreamFrameWaitsForRoomAndFailsOnClose) {
  const auto frame = ws::stream_frames(true, 0, std::vector<std::uint8_t>(4, 1))[0];
  run_task(io, [&]() -> boost::asio::awaitable<bool> {
    for (int i = 0; i < 256; ++i) EXPECT_TRUE(co_await q.enqueue_stream_frame(frame, ws::StreamQueue::Primary));
    co_return true;
  }());
  // The outer optional stays empty while the writer is suspended; the inner value then tells
  // success from failure.
  std::optional<std::expected<void, ws::CarrierError>> result;
  boost::asio::co_spawn(io, q.enqueue_stream_frame(frame, ws::StreamQueue::Primary),
                        [&](std::exception_ptr, std::expected<void, ws::CarrierError> r) { result = r; });
  // The numbered queue is not held up by the full primary queue.
  std::optional<std::expected<void, ws::CarrierError>> numbered;
  boost::asio::co_spawn(io, q.enqueue_stream_frame(frame, ws::StreamQueue::Numbered),
                        [&](std::exception_ptr, std::expected<void, ws::CarrierError> r) { numbered = r; });
  settle(io);
  EXPECT_FALSE(result.has_value());
  ASSERT_TRUE(numbered.has_value());
  EXPECT_TRUE(*numbered);
  EXPECT_EQ(q.primary_size(), 256u);

  // Primary frames leave before numbered ones, so this frees a primary place. The waiting writer
  // takes it, which brings the size back to 256.
  ASSERT_TRUE(q.take_next());  // room for one
  settle(io);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  EXPECT_EQ(q.primary_size(), 256u);

  result.reset();
  boost::asio::co_spawn(io, q.enqueue_stream_frame(frame, ws::StreamQueue::Primary),
                        [&](std::exception_ptr, std::expected<void, ws::CarrierError> r) { result = r; });
  settle(io);
  EXPECT_FALSE(result.has_value());
  (void)q.drain_for_close();
  // Lets the writer that drain_for_close woke finish, now with an error, since its frame was never
  // queued.
  settle(io);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "the carrier is closed");
  EXPECT_FALSE(q.push_datagram(*ws::datagram_frame(ws_queues_datagram(1, 3, 4))).has_value());
}

TEST_F(QueuesTest, DrainForCloseGivesPrimaryThenNumberedAndDropsDatagrams) {
  // 2500 bytes make three frames (1200, 1200, 100) and the 1300 below make two, which gives the
  // five expected. Numbered frames are queued first, yet primary ones must come out ahead of them.
  auto numbered = ws::stream_frames(false, 5, std::vector<std::uint8_t>(2500, 2));
  auto primary = ws::stream_frames(true, 0, std::vector<std::uint8_t>(1300, 1));
  run_task(io, [&]() -> boost::asio::awaitable<bool> {
    for (auto& f : numbered) EXPECT_TRUE(co_await q.enqueue_stream_frame(f, ws::StreamQueue::Numbered));
    for (auto& f : primary) EXPECT_TRUE(co_await q.enqueue_stream_frame(f, ws::StreamQueue::Primary));
    co_return true;
  }());
  push(3, 50);
  push(2, 50);
  const auto frames = q.drain_for_close();
  ASSERT_EQ(frames.size(), 5u);
  const std::uint8_t kinds[] = {0, 0, 6, 6, 6};
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i][2], kinds[i]);
  EXPECT_TRUE(q.closed());
  EXPECT_EQ(q.priority_size() + q.bulk_size() + q.priority_byte_count() + q.bulk_byte_count(), 0u);
  EXPECT_FALSE(q.take_next());
}

}  // namespace
