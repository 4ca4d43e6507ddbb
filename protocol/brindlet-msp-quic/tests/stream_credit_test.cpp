// The peer's one-way streams over a real QUIC connection of our layer on
// loopback, either way round: the transport's limit bounds the streams open at
// one time, not the streams of a connection's whole life. Each stream that is
// done with on the receiving side (read to its end, let go before it, or reset
// by its sender) makes room for exactly one more.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_msp_quic/quic_streams.hpp"
#include "brindlet_msp_quic/transport.hpp"
#include "support/quic_fixture.hpp"

using namespace brindlet_msp_quic;
using test_support::run_until;

namespace {

using CreditBytes = std::vector<std::uint8_t>;

template <class T>
std::optional<T> credit_run(boost::asio::io_context& io, binding::Task<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  run_until(io, [&] { return out.has_value(); });
  return out;
}

// Five bytes naming the stream's turn, so a stream mixed up with another shows.
CreditBytes turn_payload(int turn) {
  return {0xC5, static_cast<std::uint8_t>(turn), static_cast<std::uint8_t>(turn >> 8), 0x5C, 0x11};
}

const std::uint64_t uni_limit = TransportConfig{}.max_uni_streams;

// Which end opens the streams: the client (the Player's sending side) or the
// server (the host's pictures).
class StreamCreditTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto pair = test_support::connect_loopback(io_, io_, [this](std::shared_ptr<quic::Connection> c) {
      server_ = c;
      server_hub_ = binding::QuicStreams::attach(std::move(c));
    });
    server_ep_ = pair.server;
    client_ep_ = pair.client_endpoint;
    client_ = pair.client;
    quic::ConnectionHandlers h;
    h.on_handshake = [this] { up_ = true; };
    client_hub_ = binding::QuicStreams::attach(client_, h);
    ASSERT_TRUE(run_until(io_, [&] { return up_ && server_hub_; }));
    const bool client_sends = GetParam();
    sender_ = client_sends ? client_ : server_;
    receiver_ = binding::quic_link(client_sends ? server_hub_ : client_hub_, std::nullopt);
  }

  // The sender opens one more one-way stream, waiting up to `wait` while the
  // receiver grants none; nothing when none comes within it.
  std::optional<std::int64_t> open_one(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::optional<std::int64_t> id;
    run_until(
        io_,
        [&] {
          // Asked again once more at the end of the wait: one stream only.
          if (id) return true;
          if (auto got = sender_->open_stream(false, 0)) {
            id = *got;
          } else {
            last_error_ = got.error();
          }
          return id.has_value();
        },
        wait);
    return id;
  }

  std::unique_ptr<binding::RecvStream> accept() {
    auto got = credit_run(io_, receiver_->accept_uni());
    return got ? std::move(*got) : nullptr;
  }

  // Everything until the end, or the error that ended the stream.
  std::expected<CreditBytes, std::string> read_all(binding::RecvStream& stream) {
    CreditBytes all;
    std::array<std::uint8_t, 3> buf{};
    for (;;) {
      auto n = credit_run(io_, stream.read(buf));
      if (!n) return std::unexpected(std::string("read never returned"));
      if (!*n) return std::unexpected(n->error());
      if (**n == 0) return all;
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
    }
  }

  boost::asio::io_context io_;
  std::shared_ptr<quic::Endpoint> server_ep_, client_ep_;
  std::shared_ptr<quic::Connection> client_, server_, sender_;
  std::shared_ptr<binding::QuicStreams> server_hub_, client_hub_;
  std::shared_ptr<binding::Link> receiver_;
  bool up_ = false;
  std::string last_error_;
};

enum class Ending { ReadToEnd, LetGoEarly, ResetBySender };

struct EndingCase {
  const char* name;
  Ending ending;
};

TEST_P(StreamCreditTest, HundredsOfStreamsOverOneConnectionEachEndingOneWay) {
  const EndingCase cases[] = {
      {"read to its end", Ending::ReadToEnd},
      {"let go before its end", Ending::LetGoEarly},
      {"reset by its sender", Ending::ResetBySender},
  };
  // One connection for all: each way of ending runs past the limit on the
  // credit the ones before left.
  const int per_case = static_cast<int>(uni_limit) * 2 + 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < per_case; ++i) {
      const CreditBytes payload = turn_payload(i);
      auto id = open_one();
      ASSERT_TRUE(id) << "stream " << i << " was never allowed";
      ASSERT_TRUE(sender_->write(*id, payload, c.ending == Ending::ReadToEnd));
      auto recv = accept();
      ASSERT_TRUE(recv) << i;
      switch (c.ending) {
        case Ending::ReadToEnd: {
          auto got = read_all(*recv);
          ASSERT_TRUE(got) << i << ": " << got.error();
          ASSERT_EQ(*got, payload) << i;
          break;
        }
        case Ending::LetGoEarly: {
          // More is to come on it (no end), but the reader takes one byte and goes.
          std::array<std::uint8_t, 1> one{};
          auto n = credit_run(io_, recv->read(one));
          ASSERT_TRUE(n && *n && **n == 1) << i;
          ASSERT_EQ(one[0], payload[0]) << i;
          break;
        }
        case Ending::ResetBySender: {
          std::array<std::uint8_t, 1> one{};
          auto n = credit_run(io_, recv->read(one));
          ASSERT_TRUE(n && *n && **n == 1) << i;
          sender_->reset_stream(*id, 7);
          auto rest = read_all(*recv);
          ASSERT_FALSE(rest) << i << ": a reset stream read to an orderly end";
          EXPECT_NE(rest.error().find("code 7"), std::string::npos) << rest.error();
          break;
        }
      }
    }
  }
}

TEST_P(StreamCreditTest, NoMoreThanTheLimitOpenAtOnce) {
  // The limit's worth, each written but unfinished, and all held by the reader.
  std::vector<std::int64_t> ids;
  std::vector<std::unique_ptr<binding::RecvStream>> held;
  for (std::uint64_t i = 0; i < uni_limit; ++i) {
    auto id = open_one();
    ASSERT_TRUE(id) << i << " " << last_error_;
    ASSERT_TRUE(sender_->write(*id, turn_payload(static_cast<int>(i))));
    ids.push_back(*id);
  }
  for (std::uint64_t i = 0; i < uni_limit; ++i) {
    held.push_back(accept());
    ASSERT_TRUE(held.back()) << i;
  }
  const auto a_while = std::chrono::milliseconds(300);
  EXPECT_FALSE(open_one(a_while)) << "a stream beyond the limit was allowed";

  // Three ended, one each way: room for exactly three more.
  ASSERT_TRUE(sender_->write(ids[0], {}, true));
  auto first = read_all(*held[0]);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, turn_payload(0));
  held[1].reset();  // let go before its end
  sender_->reset_stream(ids[2], 9);
  ASSERT_FALSE(read_all(*held[2]));
  for (int i = 0; i < 3; ++i) {
    auto id = open_one();
    ASSERT_TRUE(id) << "room " << i << " of three never came";
    ASSERT_TRUE(sender_->write(*id, turn_payload(100 + i)));
  }
  EXPECT_FALSE(open_one(a_while)) << "more room came than streams ended";
}

INSTANTIATE_TEST_SUITE_P(BothWays, StreamCreditTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ClientOpens" : "ServerOpens"; });

}  // namespace
