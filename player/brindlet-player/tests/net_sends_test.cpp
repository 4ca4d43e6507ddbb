/*
 * Checks what leaves the player byte for byte, and which words come back when a send is refused.
 * Datagrams go through send_datagram, first into a link that records them, then through a real
 * carrier to a local WebSocket server. Control messages go through a Framed onto a stream that
 * appends to a vector shared with the test. Both fakes can be told to fail, which has to be set
 * before the send it should affect.
 */
#include "brindlet_player/net/sends.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_player/net/session_rules.hpp"
#include "brindlet_reach/ws.hpp"
#include "support/quiet_link.hpp"
#include "support/run.hpp"
#include "support/ws_server.hpp"

namespace brindlet_player::net {
namespace {

namespace msp = brindlet_msp;
namespace mq = brindlet_msp_quic;
namespace asio = boost::asio;
namespace wire = brindlet_reach::wire;
namespace ws = brindlet_reach::ws;
using SendsSenderSlot = wire::SealSlot<msp::SealSender>;
using SendsBytes = std::vector<std::uint8_t>;

// Gives the same bytes on each call (2, 7, 12, up to 157), so seals built from separate calls
// share one secret and the host can open what the player seals.
msp::SessionSecret sends_secret() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(5 * i + 2);
  return msp::SessionSecret(bytes);
}

// A QUIC link that keeps what it is asked to send and answers as told.
class SendsRecordingLink final : public mq::test_support::QuietLink {
 public:
  // Copies the bytes, because the span is only a view of memory the caller may reuse. The copy is
  // made before the answer is given, so a refused datagram is recorded too.
  mq::binding::DatagramSent send_datagram(std::span<const std::uint8_t> datagram) override {
    sent.emplace_back(datagram.begin(), datagram.end());
    return answer;
  }
  mq::binding::DatagramSent answer = mq::binding::DatagramSent::Queued;
  std::vector<SendsBytes> sent;
};

// The four header bytes are track 7 (low byte first), kind 3 and flags 0; the rest is filler. A
// size below 4 gets filler alone, so the too-short cases do not write past the end.
SendsBytes sends_datagram(std::size_t size) {
  SendsBytes d(size, 0x5a);
  if (size >= 4) {
    d[0] = 7;
    d[1] = 0;
    d[2] = 3;
    d[3] = 0;
  }
  return d;
}

TEST(NetSendDatagram, SealedOnASealedSessionAndOpenedByTheHost) {
  std::shared_ptr<msp::SessionSeal> player = msp::SessionSeal::create_client(sends_secret());
  auto host = msp::SessionSeal::create(sends_secret());
  SendsSenderSlot slot;
  // Shares ownership of the whole session seal while pointing at its sending half, so the slot
  // keeps the seal alive.
  slot.seal = std::shared_ptr<msp::SealSender>(player, &player->sending);
  SendsRecordingLink link;
  SendsBytes buffer;

  const SendsBytes header_only = sends_datagram(4);
  ASSERT_TRUE(send_datagram(link, &slot, header_only, buffer));
  ASSERT_EQ(link.sent.size(), 1U);
  // 4 header bytes plus the 24 that sealing adds; the payload is empty.
  EXPECT_EQ(link.sent[0].size(), 28U);
  EXPECT_EQ(SendsBytes(link.sent[0].begin(), link.sent[0].begin() + 4), header_only) << "the header in the clear";
  SendsBytes opened(64);
  auto n = host->receiving.open_datagram(link.sent[0], opened);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(SendsBytes(opened.begin(), opened.begin() + static_cast<std::ptrdiff_t>(*n)), header_only);

  ASSERT_TRUE(send_datagram(link, nullptr, header_only, buffer));
  EXPECT_EQ(link.sent[1], header_only) << "a plain session sends it unchanged";
}

TEST(NetSendDatagram, RefusalsInWords) {
  SendsRecordingLink link;
  SendsBytes buffer;
  auto short_one = send_datagram(link, nullptr, sends_datagram(3), buffer);
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().message(), "datagram shorter than its header");
  EXPECT_TRUE(link.sent.empty());

  // A slot without a seal differs from no slot: null means a plain session, while an empty slot
  // makes the send fail instead of going out in the clear.
  SendsSenderSlot empty_slot;
  auto unsealed = send_datagram(link, &empty_slot, sends_datagram(8), buffer);
  ASSERT_FALSE(unsealed);
  EXPECT_EQ(unsealed.error().message(), "sealed");

  link.answer = mq::binding::DatagramSent::NotSupported;
  auto refused = send_datagram(link, nullptr, sends_datagram(8), buffer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the peer does not accept datagrams");
  send_datagram_ignoring(link, nullptr, sends_datagram(8), buffer);  // the session loop's form: nothing to see
  // Counts the two sends made after the answer changed. The too-short and unsealed ones never got
  // as far as the link.
  EXPECT_EQ(link.sent.size(), 2U);
}

// A carrier to a WebSocket test server on 127.0.0.1.
class NetSendCarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<reach_test::WsServer>(io_, reach_test::ServerOptions{});
    auto accepted = std::make_shared<bool>(false);
    // Accepting has to run beside the connect below, since the handshake needs both sides and they
    // share one io_context. The flag is in a shared_ptr because the detached coroutine is not tied
    // to this scope.
    asio::co_spawn(
        io_, [this, accepted]() -> asio::awaitable<void> { *accepted = co_await server_->accept(); }, asio::detached);
    auto got = reach_test::run_task(io_, ws::Carrier::connect(server_->url()));
    ASSERT_TRUE(got) << got.error().message();
    carrier_ = *got;
    // The connect can finish before the server's accept has returned, so the flag is polled every
    // 5 ms. The captures stay valid because the lambda object lives until the whole statement
    // ends.
    reach_test::run_task(io_, [this, accepted]() -> asio::awaitable<bool> {
      while (!*accepted) co_await asio::steady_timer(io_, std::chrono::milliseconds(5)).async_wait(asio::use_awaitable);
      co_return true;
    }());
    link_ = mq::binding::carrier_link(carrier_);
  }
  void TearDown() override {
    link_.reset();
    carrier_.reset();
    reach_test::settle(io_);
  }

  // Declared first so that it is destroyed last, after the server, which was built on it.
  asio::io_context io_;
  std::unique_ptr<reach_test::WsServer> server_;
  std::shared_ptr<ws::Carrier> carrier_;
  std::shared_ptr<mq::binding::Link> link_;
};

TEST_F(NetSendCarrierTest, TheCarriersLimitAndItsEnd) {
  SendsBytes buffer;
  EXPECT_TRUE(send_datagram(*link_, nullptr, sends_datagram(16384), buffer));
  auto frame = ws::parse_frame(reach_test::run_task(io_, server_->recv()).bytes);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload.size(), 16384U);

  auto too_large = send_datagram(*link_, nullptr, sends_datagram(16385), buffer);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "bad frame from the peer: message too large: 16385 bytes");
  auto too_short = send_datagram(*link_, nullptr, sends_datagram(3), buffer);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message(), "datagram shorter than its header");

  link_->close(0, "");
  // Eight bytes are enough for the header check, so the refusal comes from the closed carrier and
  // not from the length.
  auto closed = send_datagram(*link_, nullptr, sends_datagram(8), buffer);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "the carrier is closed");
}

// The control channel over a stream that keeps what is written.
class SendsWrittenStream final : public wire::SendStream {
 public:
  explicit SendsWrittenStream(std::shared_ptr<SendsBytes> out) : out_(std::move(out)) {}
  wire::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    if (fail) co_return std::unexpected(std::string("stream reset by the peer"));
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    co_return std::expected<void, std::string>{};
  }
  bool fail = false;

 private:
  std::shared_ptr<SendsBytes> out_;
};

class SendsSilentStream final : public wire::RecvStream {
 public:
  wire::Task<wire::StreamRead> read(std::span<std::uint8_t>, wire::Clock::time_point) override {
    co_return wire::StreamRead{wire::StreamRead::Status::End, 0, {}};
  }
};

// Member order matters: the initializer of framed uses written and sets stream, so both must come
// before it. Framed owns the stream, and the raw pointer, kept so that a test can set fail later,
// is valid only while framed lives.
struct SendsControl {
  std::shared_ptr<SendsBytes> written = std::make_shared<SendsBytes>();
  SendsWrittenStream* stream = nullptr;
  std::unique_ptr<wire::Framed> framed = [this] {
    auto send = std::make_unique<SendsWrittenStream>(written);
    stream = send.get();
    return std::make_unique<wire::Framed>(std::move(send), std::make_unique<SendsSilentStream>());
  }();
};

// Skips the 4-byte frame header, so the frame must be at least that long. The vector must hold a
// single frame, hence the clear before each new send.
std::string sends_body_text(const SendsBytes& frame) { return {frame.begin() + 4, frame.end()}; }

TEST(NetSendControl, TrackControlSubscribeAndTheCloseFrame) {
  asio::io_context io;
  SendsControl c;
  auto keyframe = reach_test::run_task(io, send_track_control(*c.framed, {std::nullopt, msp::TrackAction::keyframe}));
  ASSERT_TRUE(keyframe);
  ASSERT_GE(c.written->size(), 4U);
  EXPECT_EQ((*c.written)[2], 9);
  EXPECT_EQ((*c.written)[3], 0);
  EXPECT_EQ(sends_body_text(*c.written), R"({"action":"keyframe"})");

  c.written->clear();
  (void)reach_test::run_task(io, send_track_control(*c.framed, {std::string("video.main"), msp::TrackAction::pause}));
  EXPECT_EQ(sends_body_text(*c.written), R"({"track":"video.main","action":"pause"})");

  c.written->clear();
  (void)reach_test::run_task(io, [&]() -> asio::awaitable<bool> {
    co_await send_subscribe(*c.framed, msp::Subscribe::track_at("audio", 42));
    co_return true;
  }());
  EXPECT_EQ((*c.written)[2], 3);
  EXPECT_EQ(sends_body_text(*c.written), R"({"track":"audio","at_us":42})");

  c.written->clear();
  (void)reach_test::run_task(io, [&]() -> asio::awaitable<bool> {
    co_await send_close_frame(*c.framed, close_unknown_message);
    co_return true;
  }());
  // Length 3, low byte first, counts the kind, the flags and one body byte; then come kind 127,
  // flags 0 and close code 4.
  EXPECT_EQ(*c.written, (SendsBytes{0x03, 0x00, 0x7F, 0x00, 0x04}));

  // A failing stream: the message send reports it, the awaited forms swallow it.
  c.stream->fail = true;
  auto failed = reach_test::run_task(io, send_subscribe_message(*c.framed, msp::Subscribe::track_named("audio")));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("stream reset by the peer"), std::string::npos) << failed.error();
  // Neither call hands back a result, so reaching co_return true shows that the stream's error did
  // not escape.
  EXPECT_TRUE(reach_test::run_task(io, [&]() -> asio::awaitable<bool> {
    co_await send_close_frame(*c.framed, close_quit);
    co_await send_subscribe(*c.framed, msp::Subscribe::track_named("audio"));
    co_return true;
  }()));
}

}  // namespace
}  // namespace brindlet_player::net
