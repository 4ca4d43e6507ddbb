/*
 * Checks a bounded ring that passes records from one producer end to one consumer end, in order
 * and unchanged. Numbered records go in through push and come out through pop, and a record's
 * bytes follow from its number, so loss, reordering or a half-copied record shows up. The
 * positions of both ends run to twice the capacity before they return to 0, and the tests carry
 * them across that point. Other cases drop one end early, and the last one runs the two ends on
 * separate threads.
 */
#include "brindlet_media/packet_ring.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>

namespace {

using brindlet_media::PacketRing;

struct Record {
  std::uint64_t seq = 0;
  std::array<std::uint8_t, 48> bytes{};

  static Record numbered(std::uint64_t n) {
    Record r;
    r.seq = n;
    // Neighbouring records differ in each byte, so a mix of two records cannot pass as either. For
    // n = 7 the bytes start at 217 and wrap to 0 at index 39.
    for (std::size_t i = 0; i < r.bytes.size(); ++i) r.bytes[i] = static_cast<std::uint8_t>(n * 31 + i);
    return r;
  }
  bool operator==(const Record&) const = default;
};

TEST(PacketRing, FullAtCapacityThenOnePopMakesRoomAndTheTailWrapsAfterTwiceTheCapacity) {
  auto [producer, consumer] = PacketRing<Record>::create(256);
  // All 256 slots are usable. A full ring and an empty one are told apart by the positions, 256
  // against 0, so no slot has to stay free.
  for (std::uint64_t i = 0; i < 256; ++i) ASSERT_TRUE(producer.push(Record::numbered(i))) << i;
  EXPECT_FALSE(producer.push(Record::numbered(256)));
  EXPECT_EQ(producer.position(), 256u);

  auto first = consumer.pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Record::numbered(0));
  EXPECT_TRUE(producer.push(Record::numbered(256)));
  EXPECT_FALSE(producer.push(Record::numbered(257)));

  // Drain and refill until the tail has passed position 511: it goes back to 0.
  std::uint64_t next_in = 257, next_out = 1;
  // The producer stands at 257 here, so this runs 254 rounds. Each round pops one record before
  // pushing one, which keeps the ring full throughout.
  while (producer.position() != 511) {
    auto r = consumer.pop();
    ASSERT_TRUE(r);
    ASSERT_EQ(*r, Record::numbered(next_out++));
    ASSERT_TRUE(producer.push(Record::numbered(next_in++)));
  }
  auto r = consumer.pop();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Record::numbered(next_out++));
  ASSERT_TRUE(producer.push(Record::numbered(next_in++)));
  EXPECT_EQ(producer.position(), 0u);
  // The producer is at 0 and the consumer at 256 after its 256 pops. Modulo 512 the distance is
  // still 256, which means full and not empty.
  EXPECT_FALSE(producer.push(Record::numbered(next_in)));  // still full across the wrap
  std::uint64_t drained = 0;
  while (auto out = consumer.pop()) {
    EXPECT_EQ(*out, Record::numbered(next_out++));
    ++drained;
  }
  EXPECT_EQ(drained, 256u);
  EXPECT_EQ(next_out, next_in);
  EXPECT_EQ(consumer.position(), 0u);
}

TEST(PacketRing, PopOnANewRingIsNoneAndAPushedRecordComesBack) {
  auto [producer, consumer] = PacketRing<Record>::create(4);
  EXPECT_FALSE(consumer.pop());
  ASSERT_TRUE(producer.push(Record::numbered(7)));
  auto r = consumer.pop();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Record::numbered(7));
  EXPECT_FALSE(consumer.pop());
}

TEST(PacketRing, RoomIsWhatCanBePushedNowAndFollowsTheConsumer) {
  auto [producer, consumer] = PacketRing<Record>::create(4);
  EXPECT_EQ(producer.room(), 4u);
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(producer.push(Record::numbered(i)));
  EXPECT_EQ(producer.room(), 1u);
  ASSERT_TRUE(producer.push(Record::numbered(3)));
  EXPECT_EQ(producer.room(), 0u);
  ASSERT_TRUE(consumer.pop());
  ASSERT_TRUE(consumer.pop());
  EXPECT_EQ(producer.room(), 2u);
  // Across the wrap of the positions the count stays right.
  for (std::uint64_t round = 0; round < 10; ++round) {
    // The ring of 4 has positions 0 to 7. The producer starts this loop at 4 and returns to 0 in
    // the fourth round, the consumer starts at 2 and does so in the sixth, so the count is checked
    // with one end wrapped and with both.
    ASSERT_TRUE(producer.push(Record::numbered(round)));
    ASSERT_TRUE(consumer.pop());
    EXPECT_EQ(producer.room(), 2u) << round;
  }
}

TEST(PacketRing, WithTheConsumerGonePushesFillTheRingThenAreHandedBack) {
  auto ends = PacketRing<Record>::create(8);
  auto producer = std::move(ends.producer);
  { auto gone = std::move(ends.consumer); }
  // A missing consumer is not reported to the producer: pushes succeed until the 8 slots are used
  // and then fail just as on any full ring.
  for (std::uint64_t i = 0; i < 8; ++i) EXPECT_TRUE(producer.push(Record::numbered(i)));
  EXPECT_FALSE(producer.push(Record::numbered(8)));
}

TEST(PacketRing, WithTheProducerGoneTheConsumerDrainsWhatIsLeft) {
  auto ends = PacketRing<Record>::create(8);
  auto consumer = std::move(ends.consumer);
  {
    auto producer = std::move(ends.producer);
    producer.push(Record::numbered(1));
    producer.push(Record::numbered(2));
  }
  EXPECT_EQ(consumer.pop()->seq, 1u);
  EXPECT_EQ(consumer.pop()->seq, 2u);
  EXPECT_FALSE(consumer.pop());
}

TEST(PacketRing, TwoThreadsPassAMillionRecordsInOrderAndIntact) {
  constexpr std::uint64_t total = 1'000'000;
  auto [producer, consumer] = PacketRing<Record>::create(256);
  std::thread feeder([p = std::move(producer)]() mutable {
    for (std::uint64_t i = 0; i < total;) {
      // A refused push leaves i alone, so the same record is built and tried again until the
      // consumer has made room.
      if (p.push(Record::numbered(i))) ++i;
    }
  });
  std::uint64_t expected = 0;
  std::uint64_t mismatches = 0;
  while (expected < total) {
    if (auto r = consumer.pop()) {
      // Mismatches are counted and not asserted, because a fatal assertion would leave the
      // function before the join, and destroying a thread that is still joinable ends the process.
      if (!(*r == Record::numbered(expected))) ++mismatches;
      ++expected;
    }
  }
  feeder.join();
  EXPECT_EQ(mismatches, 0u);
  EXPECT_FALSE(consumer.pop());
}

}  // namespace
