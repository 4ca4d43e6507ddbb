// Parts of the join that stand apart from a connection: the session channel
// and the handshake's frame writer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "brindlet_msp/seal.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/join.hpp"

using namespace brindlet_msp_quic;
namespace wire = brindlet_reach::wire;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The sessions differ only in their id, which is how the test tells in what order they come out.
session::SessionHandle session(boost::asio::io_context& io, std::uint64_t id) {
  return session::SessionHandle{session::ControlSender(nullptr, io.get_executor()), id, 0, std::nullopt, {}, {}, {},
                                nullptr};
}

// Eighteen senders compete for sixteen places. Taking one session out lets exactly one waiting
// sender finish, so the queue is full again with 16; closing then ends the last sender with false.
TEST(SessionChannel, SixteenWaitThenASenderWaitsForRoomAndAClosedChannelDropsIt) {
  boost::asio::io_context io;
  auto channel = std::make_shared<server::SessionChannel>();
  std::vector<bool> sent;
  for (std::uint64_t i = 1; i <= 18; ++i) {
    // The index is captured by value because a waiting sender outlives its loop turn. co_spawn
    // keeps the closure itself alive until the coroutine ends.
    boost::asio::co_spawn(io, [&, i]() -> wire::Task<void> { sent.push_back(co_await channel->send(session(io, i))); },
                          boost::asio::detached);
  }
  // poll runs what is ready and returns, although two senders are still waiting.
  io.poll();
  EXPECT_EQ(channel->size(), 16u);
  EXPECT_EQ(sent.size(), 16u) << "the 17th and 18th wait";

  auto first = channel->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->session_id, 1u);
  io.poll();
  EXPECT_EQ(sent.size(), 17u);
  EXPECT_EQ(channel->size(), 16u);

  channel->close();  // the program stopped taking sessions
  io.poll();
  ASSERT_EQ(sent.size(), 18u);
  EXPECT_FALSE(sent.back()) << "the waiting session is dropped";
  // What was queued stays readable, in order.
  EXPECT_EQ(channel->try_recv()->session_id, 2u);
}

// Keeps what is written.
class MemSend : public wire::SendStream {
 public:
  // Only a reference is kept, so the byte vector must be declared before the channel that owns
  // this stream.
  explicit MemSend(Bytes& out) : out_(out) {}
  wire::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> b) override {
    out_.insert(out_.end(), b.begin(), b.end());
    co_return std::expected<void, std::string>{};
  }

 private:
  Bytes& out_;
};

// The framed channel takes both a send and a receive half; this one fills the second place in a
// test that only writes.
class NoRecv : public wire::RecvStream {
 public:
  wire::Task<wire::StreamRead> read(std::span<std::uint8_t>, wire::Clock::time_point) override {
    co_return wire::StreamRead{};
  }
};

// The header is checked before anything is sent, so a refused frame leaves the output untouched. A
// good frame goes out byte for byte while the channel is plain, and under a new header and seal
// once sealing is on.
TEST(WriteControl, WholeFramesPlainOrSealedAndMalformedOnesRefused) {
  boost::asio::io_context io;
  Bytes written;
  wire::Framed channel(std::make_unique<MemSend>(written), std::make_unique<NoRecv>());
  auto write = [&](const Bytes& frame) {
    std::optional<std::expected<void, std::string>> out;
    boost::asio::co_spawn(io, [&]() -> wire::Task<void> { out = co_await server::write_control(channel, frame); },
                          boost::asio::detached);
    // An io_context that has run out of work stays stopped, so without the restart the second call
    // would return before its coroutine ran and out would be empty.
    io.restart();
    io.run();
    return *out;
  };
  // The little-endian length counts the kind, the byte after it and the body, but not itself: a
  // body of 5 gives length 7 and nine bytes in all.
  auto frame = [](std::size_t body, std::uint8_t kind = 14) {
    Bytes f(4 + body, 0x61);
    brindlet_msp::store_u16(f.data(), static_cast<std::uint16_t>(body + 2));
    f[2] = kind;
    f[3] = 0;
    return f;
  };
  const std::string malformed = "sealed control frame malformed";
  struct Case {
    const char* name;
    Bytes frame;
  };
  // A length of 1 cannot cover both the kind and the byte after it.
  Bytes length_one = frame(0);
  length_one[0] = 1;
  // The header still declares 12 bytes after the length field, but only 11 are left.
  Bytes longer_than_given = frame(10);
  longer_than_given.pop_back();
  for (const Case& k : {Case{"under four bytes", {3, 0, 1}}, Case{"length 1", length_one},
                        Case{"length above 16384", {0x01, 0x40, 1, 0}}, Case{"longer than given", longer_than_given}}) {
    auto got = write(k.frame);
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error(), malformed) << k.name;
  }
  EXPECT_TRUE(written.empty());

  const Bytes plain = frame(5);
  ASSERT_TRUE(write(plain));
  EXPECT_EQ(written, plain);

  std::array<std::uint8_t, brindlet_msp::SessionSecret::size> key{};
  channel.install_seal(brindlet_msp::SessionSeal::create(brindlet_msp::SessionSecret(key)));
  channel.set_sealed(true);
  written.clear();
  // The largest frame that still fits. A body of 16356 gives a plain length of 16358, and sealing
  // adds 26 bytes to reach 16384, the upper limit. One more body byte would make 16385, so the
  // next write fails and sends nothing.
  ASSERT_TRUE(write(frame(16356)));
  EXPECT_EQ(written.size(), 2u + 16384u);
  EXPECT_EQ(written[2], 0x74);
  written.clear();
  auto too_big = write(frame(16357));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "output buffer too small");
  EXPECT_TRUE(written.empty());
}

}  // namespace
