// The pacer: its smooth and burst parameters, catching up with a late frame,
// backpressure from the transport, and its loop over a recording path.
#include "brindlet_msp_quic/pacer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "support/scripted_link.hpp"

namespace brindlet_msp_quic::pacer {
namespace {

using namespace std::chrono_literals;

PacedBatch batch_of(std::uint64_t count, std::uint64_t stride, std::uint64_t frame_bytes, bool first, bool last,
                    ring::PacketRing* ring = nullptr) {
  PacedBatch b;
  b.enqueued = Clock::now();
  b.count = count;
  b.stride = stride;
  b.frame_bytes = frame_bytes;
  b.first = first;
  b.last = last;
  if (ring != nullptr) {
    auto lease = ring->lease(count * stride);
    EXPECT_TRUE(lease);
    b.bytes = std::move(*lease).into_bytes();
  }
  return b;
}

session::Decision smooth(std::uint32_t kbps, std::uint8_t fec, double gain = 3.0) {
  session::Decision d;
  d.gain = gain;
  d.bitrate_kbps = kbps;
  d.fec_percent = fec;
  d.flags = 1;
  return d;
}

TEST(PacerState, SmoothFrameAt60FpsKeepsItsSpreadAndBurstsOfFour) {
  PacerState s;
  const auto now = Clock::now();
  // A 60,000-byte frame at 8,000 kbps, FEC 20 %, gain 3: 3,600,000 B/s would
  // not get it out within 12.5 ms, so the rate is 4,800,000 B/s.
  s.begin_frame(smooth(8000, 20), 16'666'667, batch_of(10, 1200, 60'000, true, false), now);
  EXPECT_NEAR(s.target, 4'800'000, 1);
  EXPECT_EQ(s.burst, 4u);
  EXPECT_EQ(s.cap, 4 * 1200);
  ASSERT_TRUE(s.deadline);
  const double spread_ms = std::chrono::duration<double, std::milli>(*s.deadline - now).count();
  EXPECT_NEAR(spread_ms, 12.5, 0.001);

  PacerState small;
  small.begin_frame(smooth(8000, 20), 16'666'667, batch_of(2, 1200, 2400, true, true), now);
  EXPECT_NEAR(small.target, 3'600'000, 1);
}

TEST(PacerState, BurstModeUsesTheFixedRateAndCredit) {
  PacerState s;
  s.tokens = 100'000;
  session::Decision burst;
  burst.bitrate_kbps = 8000;
  s.begin_frame(burst, 16'666'667, batch_of(10, 1200, 12'000, true, false), Clock::now());
  EXPECT_EQ(s.rate, 40'000'000);
  EXPECT_EQ(s.cap, 40'000);
  EXPECT_LE(s.tokens, 40'000);
  EXPECT_EQ(s.burst, 64u);
  EXPECT_FALSE(s.deadline);
}

TEST(PacerState, AGroupAfterItsFramesDeadlineCatchesUpAtTheLimit) {
  PacerState s;
  const auto start = Clock::now();
  s.begin_frame(smooth(8000, 20), 16'666'667, batch_of(4, 1200, 9600, true, false), start);
  s.catch_up(batch_of(100, 1200, 9600, false, true), start + 20ms);
  EXPECT_EQ(s.target, 100'000'000);
  EXPECT_EQ(s.rate, 100'000'000);
  EXPECT_EQ(s.burst, 64u);
}

TEST(CheckTransport, AllowanceAndRoom) {
  struct Case {
    DatagramPath::Kind kind;
    std::uint64_t queued;
    double target;
    std::uint64_t chunk;
    std::uint64_t room;
    bool may_go;
  };
  const Case cases[] = {
      // 195,000 bytes in the carrier: 1,608 bytes of room, too little for 4 × 1,200.
      {DatagramPath::Kind::Carrier, 195'000, 4'800'000, 4800, 1608, false},
      // 100,000 bytes: room enough, but above the 38,400-byte allowance.
      {DatagramPath::Kind::Carrier, 100'000, 4'800'000, 4800, 96'608, false},
      {DatagramPath::Kind::Carrier, 38'400, 4'800'000, 4800, 158'208, true},
      {DatagramPath::Kind::Carrier, 200'000, 4'800'000, 4800, 0, false},
      // Two chunks' worth may always wait, whatever the rate.
      {DatagramPath::Kind::Quic, 9'600, 1'000, 4800, 2'097'152 - 9'600, true},
      {DatagramPath::Kind::Quic, 9'601, 1'000, 4800, 2'097'152 - 9'601, false},
  };
  for (const auto& c : cases) {
    const auto r = check_transport(c.kind, c.queued, c.target, c.chunk);
    EXPECT_EQ(r.room, c.room) << c.queued;
    EXPECT_EQ(r.may_go, c.may_go) << c.queued;
  }
}

// Records every datagram with its time; `queued` is what the transport holds.
class RecordingPath final : public DatagramPath {
 public:
  explicit RecordingPath(Kind kind) : kind_(kind) {}
  Kind kind() const override { return kind_; }
  std::uint64_t queued_bytes() const override { return queued.load(); }
  binding::DatagramSent send(const ring::SharedBytes&, std::size_t, std::size_t length) override {
    std::lock_guard lock(mutex);
    times.push_back(Clock::now());
    lengths.push_back(length);
    return closed.load() ? binding::DatagramSent::Closed : binding::DatagramSent::Queued;
  }
  std::atomic<std::uint64_t> queued{0};
  std::atomic<bool> closed{false};
  std::mutex mutex;
  std::vector<Clock::time_point> times;
  std::vector<std::size_t> lengths;

 private:
  Kind kind_;
};

TEST(PacerLoop, ACarrierTooFullWaitsThenDropsTheChunkAndGoesOn) {
  auto track = std::make_shared<session::VideoTrackState>("video.main", 1);
  track->decision.publish(smooth(8000, 20));
  auto path = std::make_shared<RecordingPath>(DatagramPath::Kind::Carrier);
  path->queued = 195'000;
  auto queue = std::make_shared<PacerQueue>();
  ring::PacketRing ring(1 << 20, 16);
  ASSERT_EQ(queue->try_put(batch_of(4, 1200, 4800, true, true, &ring)), PacerQueue::Put::Queued);
  queue->close();
  const auto start = Clock::now();
  run(track, path, queue);
  const auto took = Clock::now() - start;
  EXPECT_EQ(track->stats.backpressure_waits.load(), 1u);
  EXPECT_EQ(track->stats.buffer_full.load(), 1u);
  EXPECT_EQ(track->stats.dropped_packets.load(), 4u);
  EXPECT_EQ(track->stats.packets_sent.load(), 0u);
  EXPECT_TRUE(path->times.empty());
  // It waited about one frame interval (16.7 ms) before giving up.
  EXPECT_GE(took, 16ms);
  EXPECT_TRUE(ring.lease(1 << 20)) << "the batch's ring space came back";
}

TEST(PacerLoop, AQueueClosedWithBatchesLeftSendsThemAllPacedOverTheSpread) {
  auto track = std::make_shared<session::VideoTrackState>("video.main", 1);
  track->decision.publish(smooth(8000, 20));
  auto path = std::make_shared<RecordingPath>(DatagramPath::Kind::Quic);
  auto queue = std::make_shared<PacerQueue>();
  ring::PacketRing ring(1 << 20, 16);
  // One 60,000-byte frame in five groups of ten 1,200-byte packets.
  for (int g = 0; g < 5; ++g)
    ASSERT_EQ(queue->try_put(batch_of(10, 1200, 60'000, g == 0, g == 4, &ring)), PacerQueue::Put::Queued);
  queue->close();
  int first_frames = 0;
  PacerHooks hooks;
  hooks.on_first_frame_sent = [&] { ++first_frames; };
  const auto started = Clock::now();
  run(track, path, queue, hooks);
  ASSERT_EQ(path->times.size(), 50u);
  EXPECT_EQ(track->stats.packets_sent.load(), 50u);
  EXPECT_EQ(track->stats.bytes_sent.load(), 60'000u);
  EXPECT_EQ(track->stats.send_span.count.load(), 1u);
  EXPECT_EQ(track->stats.first_send.count.load(), 1u);
  EXPECT_EQ(first_frames, 1);
  // At 4,800,000 B/s the frame takes about 12.5 ms from the moment the pacer
  // took it, less one burst of credit. A pacer held up on a loaded machine
  // catches up towards that same deadline, so the gap between its first and
  // last packet may shrink, but the last packet never goes out much earlier.
  EXPECT_GE(path->times.back() - started, 10ms);
  EXPECT_LT(path->times.back() - path->times.front(), 2s);
}

TEST(PacerLoop, AClosedPathStopsThePacer) {
  auto track = std::make_shared<session::VideoTrackState>("video.main", 1);
  auto path = std::make_shared<RecordingPath>(DatagramPath::Kind::Quic);
  path->closed = true;
  auto queue = std::make_shared<PacerQueue>();
  ring::PacketRing ring(1 << 20, 16);
  ASSERT_EQ(queue->try_put(batch_of(4, 100, 400, true, false, &ring)), PacerQueue::Put::Queued);
  ASSERT_EQ(queue->try_put(batch_of(4, 100, 400, false, true, &ring)), PacerQueue::Put::Queued);
  run(track, path, queue);  // returns although the queue was still open
  EXPECT_EQ(path->times.size(), 1u);
  EXPECT_EQ(queue->try_put(PacedBatch{}), PacerQueue::Put::Closed) << "the sink learns it at its next put";
}

// The session's path counts what its link still holds unsent. Behind a small
// congestion window the link's queue can hold seconds of picture; a pacer
// blind to it keeps filling it, and the viewer watches the past.
TEST(PacerLoop, WhatTheLinkStillHoldsUnsentHoldsThePacerBack) {
  struct Case {
    std::uint64_t unsent;
    std::size_t sent;
  };
  for (const auto c : {Case{0, 4}, Case{1'000'000, 0}}) {
    auto link = std::make_shared<test_support::ScriptedLink>();
    link->unsent_datagram_bytes = c.unsent;
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto track = std::make_shared<session::VideoTrackState>("video.main", 1);
    track->decision.publish(smooth(8000, 20));
    auto path = binding_path(test_support::fake_binding(link), io.get_executor(), track);
    EXPECT_EQ(path->queued_bytes(), c.unsent);
    auto queue = std::make_shared<PacerQueue>();
    ring::PacketRing ring(1 << 20, 16);
    ASSERT_EQ(queue->try_put(batch_of(4, 1200, 4800, true, true, &ring)), PacerQueue::Put::Queued);
    queue->close();
    run(track, path, queue);
    work.reset();
    runner.join();
    EXPECT_EQ(link->datagrams.size(), c.sent) << c.unsent;
    EXPECT_EQ(track->stats.dropped_packets.load(), 4 - c.sent) << c.unsent;
  }
}

TEST(PacerQueue, HoldsTwoHundredFiftySixAndRefusesAfterClose) {
  PacerQueue q;
  for (std::size_t i = 0; i < PacerQueue::capacity; ++i) ASSERT_EQ(q.try_put(PacedBatch{}), PacerQueue::Put::Queued);
  EXPECT_EQ(q.try_put(PacedBatch{}), PacerQueue::Put::Full);
  q.close();
  EXPECT_EQ(q.try_put(PacedBatch{}), PacerQueue::Put::Closed);
  std::size_t taken = 0;
  while (q.take()) ++taken;
  EXPECT_EQ(taken, PacerQueue::capacity);
}

// The queue as letters, oldest first: 'K' the first group of a key frame, 'k'
// a later group of one, 'D' the first group of another frame, 'd' a later
// group of one. Each batch's `encoded_us` is its position, so what is left can
// be told apart.
void fill(PacerQueue& q, const std::string& marks) {
  for (std::size_t i = 0; i < marks.size(); ++i) {
    PacedBatch b;
    b.count = 3;
    b.encoded_us = i;
    b.keyframe = marks[i] == 'K' || marks[i] == 'k';
    b.first = marks[i] == 'K' || marks[i] == 'D';
    ASSERT_EQ(q.try_put(std::move(b)), PacerQueue::Put::Queued);
  }
}

std::string left(PacerQueue& q, const std::string& marks) {
  std::string out;
  while (auto b = q.try_take()) out += marks.at(b->encoded_us);
  return out;
}

// When a burst has waited out its backpressure wait, other frames go before a
// key frame: the key frame being sent keeps waiting while groups of other
// frames queued behind it go; a key frame waiting in the queue makes everything
// before it go, the batch being sent included (only key frames: the older one
// goes); a key frame's burst is dropped only once it has waited its longest.
TEST(PacerQueue, ShedsOtherFramesBeforeAKeyFrame) {
  using S = PacerQueue::Shed::Sending;
  struct Case {
    const char* name;
    bool sending_key;
    bool key_may_wait;
    std::string queued;
    S sending;
    std::string remaining;
  };
  const Case cases[] = {
      {"key frame sending, other frames behind: they go", true, true, "kkDdD", S::keep, "kk"},
      {"key frame sending, nothing else queued: it waits", true, true, "", S::keep, ""},
      {"key frame sending, only its own groups: it waits", true, true, "kk", S::keep, "kk"},
      {"only key frames: the older goes", true, true, "kKk", S::rest, "Kk"},
      {"key frame sending, others then a newer key frame", true, true, "DdKkD", S::rest, "KkD"},
      {"other frame sending, key frame waits: frames before it go", false, true, "dDKkD", S::rest, "KkD"},
      {"other frame sending, no key frame: the burst goes", false, true, "dD", S::burst, "dD"},
      {"key frame waited its longest, no newer one: the burst goes", true, false, "kD", S::burst, "kD"},
      {"key frame waited its longest, a newer one waits", true, false, "kDK", S::rest, "K"},
  };
  for (const auto& c : cases) {
    PacerQueue q;
    fill(q, c.queued);
    const auto shed = q.shed(c.sending_key, c.key_may_wait);
    EXPECT_EQ(shed.sending, c.sending) << c.name;
    EXPECT_EQ(shed.batches, c.queued.size() - c.remaining.size()) << c.name;
    EXPECT_EQ(shed.packets, 3 * shed.batches) << c.name;
    EXPECT_EQ(left(q, c.queued), c.remaining) << c.name;
  }
}

// A key frame meets a full carrier for longer than a frame interval, with
// another frame queued behind it: the other frame is dropped, and the key
// frame goes out once the carrier has room.
TEST(PacerLoop, AKeyFrameOutwaitsAFullCarrierAndTheFrameBehindItGoesInstead) {
  auto track = std::make_shared<session::VideoTrackState>("video.main", 1);
  track->decision.publish(smooth(8000, 20));
  auto path = std::make_shared<RecordingPath>(DatagramPath::Kind::Carrier);
  path->queued = 195'000;
  auto queue = std::make_shared<PacerQueue>();
  ring::PacketRing ring(1 << 20, 16);
  auto key = batch_of(4, 1200, 4800, true, true, &ring);
  key.keyframe = true;
  ASSERT_EQ(queue->try_put(std::move(key)), PacerQueue::Put::Queued);
  ASSERT_EQ(queue->try_put(batch_of(2, 1200, 2400, true, true, &ring)), PacerQueue::Put::Queued);
  queue->close();
  std::thread drains([&] {
    std::this_thread::sleep_for(60ms);  // more than three frame intervals
    path->queued = 0;
  });
  run(track, path, queue);
  drains.join();
  EXPECT_EQ(track->stats.packets_sent.load(), 4u) << "the key frame went";
  EXPECT_EQ(track->stats.dropped_packets.load(), 2u) << "the frame behind it did not";
  EXPECT_EQ(path->times.size(), 4u);
}

}  // namespace
}  // namespace brindlet_msp_quic::pacer
