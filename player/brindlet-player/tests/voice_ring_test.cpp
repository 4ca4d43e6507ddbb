// The voice ring: order and bound over many laps, the receiver woken from
// another thread, and both ends' going.
#include "brindlet_player/voice_ring.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>
#include <vector>

namespace brindlet_player {
namespace {

using brindlet_msp_quic::TrySend;

// Gives each field a value that follows from seq, so a reader can tell a stale or mixed-up cell
// from the right one: seq 300 gives capture_us 1300, data[0] 44 and data[2] 1.
VoicePacket voice_ring_packet(std::uint16_t seq) {
  VoicePacket p;
  p.seq = seq;
  p.capture_us = 1000U + seq;
  p.len = 3;
  p.data[0] = static_cast<std::uint8_t>(seq);
  p.data[2] = static_cast<std::uint8_t>(seq >> 8U);
  return p;
}

// Takes every packet's seq until the ring ends, then sets `ended`.
void voice_ring_collect(boost::asio::io_context& io, VoiceRing::Receiver& rx, std::vector<std::uint16_t>& got,
                        bool& ended) {
  // Nothing is received until the caller runs `io`. The coroutine holds references, so the ring
  // end, `got` and `ended` must outlive that run.
  boost::asio::co_spawn(
      io,
      [&rx, &got, &ended]() -> boost::asio::awaitable<void> {
        while (auto p = co_await rx.recv()) got.push_back(p->seq);
        ended = true;
      },
      boost::asio::detached);
}

TEST(VoiceRing, KeepsOrderAndItsBoundLapAfterLap) {
  boost::asio::io_context io;
  auto [tx, rx] = VoiceRing::make(io.get_executor(), 3);
  std::uint16_t sent = 0;
  std::uint16_t taken = 0;
  // Lap 0 sends 0, 1, 2 and takes 0; lap 1 has room for 3 alone and takes 1 and 2. A refused send
  // leaves `sent` as it was, so the same seq is tried again on the next lap.
  for (int lap = 0; lap < 10; ++lap) {
    while (tx.try_send(voice_ring_packet(sent)) == TrySend::Sent) ++sent;
    EXPECT_EQ(sent - taken, 3) << lap;
    // Take one or two, so the cells and the positions drift apart.
    for (int i = 0; i < 1 + lap % 2; ++i) {
      auto p = rx.try_recv();
      ASSERT_TRUE(p.has_value()) << lap;
      EXPECT_EQ(p->seq, taken);
      EXPECT_EQ(p->capture_us, 1000U + taken);
      EXPECT_EQ(p->data[0], static_cast<std::uint8_t>(taken));
      ++taken;
    }
  }
  while (auto p = rx.try_recv()) EXPECT_EQ(p->seq, taken++);
  // Ten laps take 15 packets and send 16, so the drain finds one left.
  EXPECT_EQ(taken, sent);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(VoiceRing, AWaitingReceiverIsWokenFromAnotherThreadAndSeesTheEnd) {
  boost::asio::io_context io;
  auto [tx, rx] = VoiceRing::make(io.get_executor(), 4);
  constexpr int total = 3000;
  std::vector<std::uint16_t> got;
  bool ended = false;
  voice_ring_collect(io, rx, got, ended);
  // The sender is moved into the thread, so dropping it there leaves no other to keep the ring
  // open.
  std::thread producer([tx = std::move(tx)]() mutable {
    int full = 0;
    // `i` moves on only after Sent, so a full ring delays a packet but never skips it.
    for (int i = 0; i < total;) {
      const auto r = tx.try_send(voice_ring_packet(static_cast<std::uint16_t>(i)));
      if (r == TrySend::Sent) {
        ++i;
      } else {
        ++full;
        std::this_thread::yield();
      }
      if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the receiver sleep
    }
    (void)full;
    tx = VoiceRing::Sender();  // the last sender goes: the receiver ends
  });
  // Returns as soon as the coroutine ends; 20 seconds is just the limit. The coroutine runs on
  // this thread, so `got` and `ended` need no lock.
  io.run_for(std::chrono::seconds(20));
  producer.join();
  ASSERT_TRUE(ended);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], static_cast<std::uint16_t>(i));
}

TEST(VoiceRing, AGoneReceiverClosesItForSendersAndEndsAWaitingRecv) {
  boost::asio::io_context io;
  auto [tx, rx] = VoiceRing::make(io.get_executor(), 2);
  std::optional<bool> result;
  boost::asio::co_spawn(
      io, [&rx = rx, &result]() -> boost::asio::awaitable<void> { result = (co_await rx.recv()).has_value(); },
      boost::asio::detached);
  // Runs the coroutine up to its wait in recv without blocking, so the close below meets a
  // receiver already waiting.
  io.poll();
  EXPECT_FALSE(result.has_value());  // waiting: nothing sent, a sender is still there
  rx.close();
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_EQ(tx.try_send(voice_ring_packet(1)), TrySend::Closed);
  // A default-made Sender belongs to no ring and answers Closed too.
  EXPECT_EQ(VoiceRing::Sender().try_send(voice_ring_packet(1)), TrySend::Closed);
}

TEST(VoiceRing, WhatWasSentBeforeTheLastSenderWentIsStillReceived) {
  boost::asio::io_context io;
  auto [tx, rx] = VoiceRing::make(io.get_executor(), 4);
  {
    VoiceRing::Sender copy = tx;  // a second sender
    ASSERT_EQ(copy.try_send(voice_ring_packet(7)), TrySend::Sent);
    // Drops one of two senders; `copy` still holds the ring open, so 8 goes through.
    tx = VoiceRing::Sender();
    ASSERT_EQ(copy.try_send(voice_ring_packet(8)), TrySend::Sent);
  }
  std::vector<std::uint16_t> got;
  bool ended = false;
  // Receiving starts only after both senders are gone, so 7 and 8 must come out before the end is
  // reported.
  voice_ring_collect(io, rx, got, ended);
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<std::uint16_t>{7, 8}));
}

}  // namespace
}  // namespace brindlet_player
