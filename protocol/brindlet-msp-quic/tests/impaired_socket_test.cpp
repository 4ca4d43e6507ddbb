// The impaired socket against a loopback UDP sink: rate, delay, loss and
// segmentation as a receiver sees them.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <vector>

#include "brindlet_msp_quic/impair.hpp"

using namespace brindlet_msp_quic;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using boost::asio::ip::make_address;

namespace {

struct Arrival {
  std::uint32_t index;
  std::size_t size;
  Clock::time_point at;
};

// A loopback receiver with 4 MiB of buffer.
struct Sink {
  OwnedFd fd;
  boost::asio::ip::udp::endpoint address;
  Sink() {
    auto s = server::bind_udp(make_address("127.0.0.1"), 0);
    EXPECT_TRUE(s);
    fd = std::move(*s);
    address = {make_address("127.0.0.1"), *server::bound_port(fd.get())};
  }
  // Reads until `count` datagrams came or nothing came for `quiet`, while `io` runs.
  std::vector<Arrival> collect(boost::asio::io_context& io, std::size_t count, Clock::duration quiet) {
    std::vector<Arrival> out;
    auto last = Clock::now();
    while (out.size() < count && Clock::now() - last < quiet) {
      io.poll();
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 1) <= 0) continue;
      std::uint8_t buf[4096];
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 4) continue;
      std::uint32_t index;
      std::memcpy(&index, buf, 4);
      last = Clock::now();
      out.push_back({index, static_cast<std::size_t>(n), last});
    }
    return out;
  }
};

struct Sender {
  boost::asio::io_context io;
  std::shared_ptr<UdpSocket> udp = std::make_shared<UdpSocket>(io);
  std::shared_ptr<ImpairedSocket> socket;
  explicit Sender(const char* text) {
    auto fd = server::bind_udp(make_address("127.0.0.1"), 0);
    EXPECT_TRUE(fd);
    udp->assign(std::move(*fd));
    auto specs = impair::parse_specs(text);
    EXPECT_TRUE(specs) << text;
    socket = ImpairedSocket::make(io, udp, *specs);
  }
  SendStatus send(const boost::asio::ip::udp::endpoint& to, std::uint32_t index, std::size_t size) {
    std::vector<std::uint8_t> d(size, 0x5a);
    std::memcpy(d.data(), &index, 4);
    return socket->send(to, d, d.size());
  }
};

std::set<std::uint32_t> received_under_loss(const char* text, std::uint32_t n) {
  Sink sink;
  Sender sender(text);
  std::set<std::uint32_t> got;
  for (std::uint32_t i = 0; i < n; i += 100) {
    for (std::uint32_t k = i; k < i + 100; ++k) EXPECT_EQ(sender.send(sink.address, k, 100), SendStatus::Sent);
    for (const auto& a : sink.collect(sender.io, 100, 200ms)) got.insert(a.index);
  }
  return got;
}

}  // namespace

TEST(ImpairedSocket, RateAndDelayShowAtTheReceiver) {
  Sink sink;
  Sender sender("rate=2mbit,queue=1000,delay=30");
  const auto start = Clock::now();
  // 1250 bytes at 2 Mbit/s: one every 5 ms, 50 of them over 250 ms.
  for (std::uint32_t i = 0; i < 50; ++i) ASSERT_EQ(sender.send(sink.address, i, 1250), SendStatus::Sent);
  EXPECT_EQ(sender.socket->held(), 50u);
  const auto got = sink.collect(sender.io, 50, 5s);
  ASSERT_EQ(got.size(), 50u);
  for (std::uint32_t i = 0; i < 50; ++i) EXPECT_EQ(got[i].index, i);
  // Timers never fire early; a loaded machine may make them late. A late first
  // packet lets the ones due since go at once, catching up towards their own
  // times, so their spread (245 ms when on time) is only bounded with a margin;
  // without the rate they would all arrive together.
  EXPECT_GE(got.front().at - start, 35ms);
  EXPECT_GE(got.back().at - start, 280ms);
  EXPECT_GE(got.back().at - got.front().at, 200ms);
  EXPECT_LT(got.back().at - start, 280ms + 2s);
  EXPECT_EQ(sender.socket->held(), 0u);
}

TEST(ImpairedSocket, LossMatchesTheLineAndRepeatsEachRun) {
  const auto first = received_under_loss("loss=20%", 1000);
  const auto second = received_under_loss("loss=20%", 1000);
  EXPECT_EQ(first, second);
  EXPECT_GT(first.size(), 740u);
  EXPECT_LT(first.size(), 860u);
  // The pattern is the line's own.
  ImpairLine line(*impair::parse_specs("loss=20%"), Clock::now());
  std::set<std::uint32_t> want;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    if (line.offer(Clock::now(), 100).kind != ImpairLine::Decision::Kind::Lost) want.insert(i);
  }
  EXPECT_EQ(first, want);
}

TEST(ImpairedSocket, SegmentedSendIsOneDecisionPerSegment) {
  Sink sink;
  Sender sender("delay=20");
  std::vector<std::uint8_t> batch(1000, 0);
  for (std::uint32_t i = 0; i < 5; ++i) std::memcpy(batch.data() + i * 200, &i, 4);
  const auto start = Clock::now();
  ASSERT_EQ(sender.socket->send(sink.address, batch, 200), SendStatus::Sent);
  EXPECT_EQ(sender.socket->held(), 5u);
  const auto got = sink.collect(sender.io, 5, 3s);
  ASSERT_EQ(got.size(), 5u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].index, i);
    EXPECT_EQ(got[i].size, 200u);
    EXPECT_GE(got[i].at - start, 20ms);
  }
}

TEST(ImpairedSocket, CleanSpecSendsAtOnce) {
  Sink sink;
  Sender sender("zarove:clean");
  ASSERT_EQ(sender.send(sink.address, 7, 300), SendStatus::Sent);
  EXPECT_EQ(sender.socket->held(), 0u);
  const auto got = sink.collect(sender.io, 1, 2s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].index, 7u);
}

TEST(ImpairedSocket, HeldDatagramsGoWithTheSocket) {
  Sink sink;
  Sender sender("delay=50");
  ASSERT_EQ(sender.send(sink.address, 1, 100), SendStatus::Sent);
  sender.socket.reset();
  EXPECT_TRUE(sink.collect(sender.io, 1, 300ms).empty());
}
