// Unit streams: one stream per unit, sealing, the generation reset and the
// statistics of opening and writing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brindlet_media/clock.hpp"
#include "brindlet_msp_quic/unit_streams.hpp"
#include "support/session_parts.hpp"

namespace brindlet_msp_quic::session {
namespace {

using test_support::SessionParts;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A unit of `n` bytes (n ≥ 12): header (track 1, kind 5), frame, u32 length
// of the payload, payload.
Bytes unit_of(std::size_t n, std::uint8_t fill) {
  // For n = 40 the length word at offset 8 holds 28. Below 12 the writes would run past the buffer
  // and n - 12 would wrap.
  Bytes u(n, fill);
  brindlet_msp::store_u16(u.data(), 1);
  u[2] = 5;
  u[3] = 0;
  brindlet_msp::store_u32(u.data() + 4, 77);
  brindlet_msp::store_u32(u.data() + 8, static_cast<std::uint32_t>(n - 12));
  return u;
}

// Starts the `unit_streams` coroutine on a session's parts. `s` is declared first because
// `channel` is built from its executor. Nothing is sent until the test runs `s`.
struct Units {
  explicit Units(bool sealed = false) : s(sealed) {
    boost::asio::co_spawn(s.io, unit_streams(channel, s.shared->binding, sealed, 1, stats), boost::asio::detached);
  }
  // Copies the unit into a lease from the ring and moves that into the channel, so a return means
  // queued, not written. The enqueue time is a parameter so that a test can set the open delay.
  void send(const Bytes& bytes, bool new_generation = false, std::uint64_t enqueued_us = brindlet_media::now_us()) {
    auto lease = ring.lease(bytes.size());
    ASSERT_TRUE(lease);
    std::copy(bytes.begin(), bytes.end(), lease->bytes().begin());
    ASSERT_EQ(channel->try_send(sink::StreamUnit{std::move(*lease).into_bytes(), enqueued_us, 77, new_generation}),
              sink::UnitChannel::Put::Queued);
  }
  SessionParts s;
  ring::PacketRing ring{1 << 20, 64};
  std::shared_ptr<sink::UnitChannel> channel = std::make_shared<sink::UnitChannel>(s.io.get_executor());
  std::shared_ptr<UnitStreamStats> stats = std::make_shared<UnitStreamStats>();
};

TEST(UnitStreams, EachUnitGoesOnItsOwnFinishedStreamAtPriority254AndIsCounted) {
  Units u;
  const Bytes a = unit_of(40, 0xa1), b = unit_of(1000, 0xb2);
  u.send(a);
  u.send(b);
  u.s.run(1s);
  ASSERT_EQ(u.s.link->streams.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& st = *u.s.link->streams[i];
    EXPECT_EQ(st.bytes, i == 0 ? a : b);
    EXPECT_TRUE(st.finished);
    EXPECT_FALSE(st.reset);
    EXPECT_EQ(st.priority, 254);
  }
  EXPECT_EQ(u.stats->opens, 2u);
  EXPECT_EQ(u.stats->writes, 2u);
  EXPECT_EQ(u.stats->bytes, 1040u);
  // A sum of delays that are never negative cannot be below the largest of them; exact times would
  // depend on the machine.
  EXPECT_GE(u.stats->open_delay_sum, u.stats->open_delay_max);
}

TEST(UnitStreams, AUnitWhoseStreamCannotBeOpenedChangesNoCounter) {
  Units u;
  u.s.link->refuse_open = true;
  u.send(unit_of(40, 1));
  u.s.run(1s);
  EXPECT_EQ(u.stats->opens, 0u);
  EXPECT_EQ(u.stats->open_delay_sum, 0u);
  EXPECT_EQ(u.stats->writes, 0u);
  EXPECT_EQ(u.stats->bytes, 0u);
}

TEST(UnitStreams, ANewGenerationResetsTheUnitStillBeingWrittenWithCode0ButItsOpenCounts) {
  Units u;
  // Held writes keep the first unit's stream open and unfinished, which is the state a new
  // generation has to find.
  u.s.link->hold_writes = true;
  const Bytes old_unit = unit_of(500, 1), fresh = unit_of(300, 2);
  u.send(old_unit);
  u.s.run_for(200ms);
  ASSERT_EQ(u.s.link->streams.size(), 1u);
  EXPECT_FALSE(u.s.link->streams[0]->reset);
  EXPECT_EQ(u.stats->opens, 1u);

  u.send(fresh, /*new_generation=*/true);
  u.s.run_for(200ms);
  ASSERT_EQ(u.s.link->streams.size(), 2u);
  // `reset` is an optional code: comparing with 0 means the stream was reset with code 0, while
  // `EXPECT_FALSE` means it was not reset at all.
  EXPECT_EQ(u.s.link->streams[0]->reset, 0u);
  EXPECT_FALSE(u.s.link->streams[0]->finished);
  EXPECT_FALSE(u.s.link->streams[1]->reset);
  EXPECT_EQ(u.stats->opens, 2u);
  // An open counts once the stream is there, but `writes` and `bytes` count only a finished write.
  // The first unit therefore never adds its 500 bytes, and the total after the release is 300.
  EXPECT_EQ(u.stats->writes, 0u);
  EXPECT_EQ(u.stats->bytes, 0u);

  u.s.link->release_writes();
  u.s.run_for(200ms);
  EXPECT_TRUE(u.s.link->streams[1]->finished);
  EXPECT_EQ(u.stats->writes, 1u);
  EXPECT_EQ(u.stats->bytes, 300u);
}

TEST(UnitStreams, WhenTheSenderEndsUnitsStillBeingWrittenAreReset) {
  Units u;
  u.s.link->hold_writes = true;
  u.send(unit_of(64, 3));
  u.s.run_for(100ms);
  // Closing the channel ends the sender while the write is still held, and the stream is reset
  // instead of being left open.
  u.channel->close();  // the track closed
  u.s.run_for(200ms);
  ASSERT_EQ(u.s.link->streams.size(), 1u);
  EXPECT_EQ(u.s.link->streams[0]->reset, 0u);
  EXPECT_EQ(u.stats->writes, 0u);
}

TEST(UnitStreams, AUnitEnqueuedAfterItsOpenCountsAnOpenDelayOf0) {
  Units u;
  // Enqueued 10 s in the future: a plain unsigned difference would wrap to a huge delay. The open
  // itself still counts.
  u.send(unit_of(20, 1), false, brindlet_media::now_us() + 10'000'000);
  u.s.run(1s);
  EXPECT_EQ(u.stats->opens, 1u);
  EXPECT_EQ(u.stats->open_delay_sum, 0u);
  EXPECT_EQ(u.stats->open_delay_max, 0u);
}

TEST(UnitStreams, DelaysAreWholeMicrosecondsNeverNegativeAndCapped) {
  struct Case {
    std::uint64_t from, to;
    std::uint32_t micros;
  };
  // 4,294,967,295 is the largest 32-bit value and passes unchanged; 2^40 does not fit and is cut
  // to it.
  for (auto c : {Case{10, 5, 0}, Case{5, 5, 0}, Case{5, 10, 5}, Case{0, 4'294'967'295ull, 4'294'967'295u},
                 Case{0, 1ull << 40, 4'294'967'295u}}) {
    EXPECT_EQ(capped_micros(c.from, c.to), c.micros) << c.from << " " << c.to;
  }
}

// The 112 bytes are 12 of prefix and 100 of payload. Sealing adds 8 and 16 to the payload, so the
// length word becomes 124 and the unit 12 + 124 = 136 bytes. The first 8 bytes stay as they were;
// only the length word of the prefix changes, and opening restores it.
TEST(UnitStreams, SealedUnitsKeepTwelvePlainBytesGrowBy24AndOpenOnTheClient) {
  Units u(/*sealed=*/true);
  const Bytes plain = unit_of(112, 0x42);
  // The drop happens before a stream is opened, which is why a single stream is expected below.
  u.send(Bytes(11, 1));  // shorter than its plain prefix: dropped
  u.send(plain);
  u.s.run(1s);
  ASSERT_EQ(u.s.link->streams.size(), 1u);
  const Bytes& wire = u.s.link->streams[0]->bytes;
  ASSERT_EQ(wire.size(), plain.size() + 24);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 8), Bytes(plain.begin(), plain.begin() + 8));
  EXPECT_EQ(brindlet_msp::load_u32(wire.data() + 8), 8u + 100u + 16u);
  auto client = test_support::client_seal();
  Bytes opened(wire.size());
  auto n = client->receiving.open_prefixed_unit(wire, opened);
  ASSERT_TRUE(n) << n.error().message();
  opened.resize(*n);
  EXPECT_EQ(opened, plain);
  EXPECT_EQ(u.stats->bytes, wire.size());
}

}  // namespace
}  // namespace brindlet_msp_quic::session
