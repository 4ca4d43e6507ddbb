// The binding over a real QUIC connection of our layer on loopback: one-way
// streams both ways, stopping one, datagrams, and closing the link.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_msp_quic/quic_streams.hpp"
#include "support/quic_fixture.hpp"

using namespace brindlet_msp_quic;
using test_support::run_until;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs a task to its end on the test's own thread and returns its value, or nothing if run_until
// gives up first. An exception from the task is rethrown in the completion handler and so leaves
// through the running io_context.
template <class T>
std::optional<T> run(boost::asio::io_context& io, binding::Task<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  run_until(io, [&] { return out.has_value(); });
  return out;
}

// The server side is tested through link_, while a bare client connection plays the peer and
// records what reaches it. Both ends share one io_context, so neither moves unless a test runs it.
class BindingQuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hub is attached as soon as the server has its connection, before a test can open a
    // stream.
    auto pair = test_support::connect_loopback(io_, io_, [this](std::shared_ptr<quic::Connection> c) {
      hub_ = binding::QuicStreams::attach(std::move(c));
    });
    server_ = pair.server;
    client_ep_ = pair.client_endpoint;
    client_ = pair.client;
    quic::ConnectionHandlers h;
    h.on_handshake = [this] { up_ = true; };
    h.on_stream_data = [this](std::int64_t s, std::span<const std::uint8_t> d, bool fin) {
      auto& in = client_in_[s];
      // A stream's bytes can arrive in several pieces, so they are appended. Ends are listed
      // apart, in the order in which the streams finish.
      in.insert(in.end(), d.begin(), d.end());
      if (fin) client_fin_.push_back(s);
    };
    h.on_stream_reset = [this](std::int64_t s, std::uint64_t code) { client_resets_.emplace_back(s, code); };
    h.on_close = [this](const quic::CloseInfo& info) { client_close_ = info; };
    client_->set_handlers(h);
    // The two flags come from different ends: up_ from the client's handshake, hub_ from the
    // server's callback. The link can be built only once the hub exists.
    ASSERT_TRUE(run_until(io_, [&] { return up_ && hub_; }));
    link_ = binding::quic_link(hub_, std::nullopt);
  }

  // Declared first so that it outlives the connections and endpoints that use it.
  boost::asio::io_context io_;
  std::shared_ptr<quic::Endpoint> server_, client_ep_;
  std::shared_ptr<quic::Connection> client_;
  std::shared_ptr<binding::QuicStreams> hub_;
  std::shared_ptr<binding::Link> link_;
  bool up_ = false;
  std::map<std::int64_t, Bytes> client_in_;
  std::vector<std::int64_t> client_fin_;
  std::vector<std::pair<std::int64_t, std::uint64_t>> client_resets_;
  std::optional<quic::CloseInfo> client_close_;
};

TEST_F(BindingQuicTest, OneWayStreamsTravelBothWaysAndEndInOrder) {
  auto send = run(io_, link_->open_uni());
  // Two questions in one: whether the task completed, and whether it gave a stream and not null.
  ASSERT_TRUE(send && *send);
  const Bytes out{7, 0, 1, 2, 3};
  auto wrote = run(io_, (*send)->write(out));
  ASSERT_TRUE(wrote && *wrote);
  // finish() yields no value and run() needs one, so a small coroutine returns true in its place.
  run(io_, [&]() -> binding::Task<bool> {
    co_await (*send)->finish();
    co_return true;
  }());
  ASSERT_TRUE(run_until(io_, [&] { return !client_fin_.empty(); }));
  EXPECT_EQ(client_in_[client_fin_[0]], out);
  // In a QUIC stream id the bit with value 2 marks a one-way stream.
  EXPECT_NE(client_fin_[0] & 2, 0) << "a one-way stream";

  // The client opens two one-way streams; they are accepted in order, read
  // into small buffers, and end with 0.
  auto a = client_->open_stream(false, 0);
  auto b = client_->open_stream(false, 0);
  ASSERT_TRUE(a && b);
  // Data and end go out in one write, so each stream is complete when it is accepted.
  ASSERT_TRUE(client_->write(*a, Bytes{1, 2, 3}, true));
  ASSERT_TRUE(client_->write(*b, Bytes{9}, true));
  for (const auto& [id, want] : {std::pair{*a, Bytes{1, 2, 3}}, std::pair{*b, Bytes{9}}}) {
    auto recv = run(io_, link_->accept_uni());
    ASSERT_TRUE(recv && *recv) << id;
    Bytes got;
    for (;;) {
      // Two bytes of room make the three-byte stream take reads of 2, 1 and then 0, where 0 is the
      // end.
      std::array<std::uint8_t, 2> buf{};
      auto n = run(io_, (*recv)->read(buf));
      ASSERT_TRUE(n && *n) << (n ? n->error() : "no result");
      if (**n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
    }
    EXPECT_EQ(got, want);
  }
}

// The link keeps the endpoint that owns its socket: the session goes on when
// whoever made the connection lets the endpoint go.
TEST_F(BindingQuicTest, TheLinkKeepsItsEndpointAndSocket) {
  // This link replaces the one from SetUp and is also given the endpoint to hold.
  link_ = binding::quic_link(hub_, std::nullopt, server_);
  // A weak pointer watches the endpoint without keeping it alive, so after the reset it shows
  // whether someone else does.
  const std::weak_ptr<quic::Endpoint> kept = server_;
  server_.reset();
  ASSERT_FALSE(kept.expired());
  // A living object is not enough: a full write and finish show that the socket still carries
  // data.
  auto send = run(io_, link_->open_uni());
  ASSERT_TRUE(send && *send);
  const Bytes out{7, 0, 9};
  auto wrote = run(io_, (*send)->write(out));
  ASSERT_TRUE(wrote && *wrote);
  run(io_, [&]() -> binding::Task<bool> {
    co_await (*send)->finish();
    co_return true;
  }());
  ASSERT_TRUE(run_until(io_, [&] { return !client_fin_.empty(); }));
  EXPECT_EQ(client_in_[client_fin_.front()], out);
}

TEST_F(BindingQuicTest, StoppingAStreamTellsThePeerAndLaterReadsFail) {
  auto s = client_->open_stream(false, 0);
  ASSERT_TRUE(s);
  // No end is sent, so the stream is still open when it is stopped.
  ASSERT_TRUE(client_->write(*s, Bytes{1, 2, 3}));
  auto recv = run(io_, link_->accept_uni());
  ASSERT_TRUE(recv && *recv);
  (*recv)->stop(77);
  ASSERT_TRUE(run_until(io_, [&] { return !client_resets_.empty(); }));
  // The client's reset handler gets its own stream id and the code given to stop, unchanged.
  EXPECT_EQ(client_resets_[0], (std::pair<std::int64_t, std::uint64_t>{*s, 77}));
  std::array<std::uint8_t, 8> buf{};
  auto n = run(io_, (*recv)->read(buf));
  ASSERT_TRUE(n);
  // The task itself completes; it is the result inside that holds the error, even though three
  // bytes had been sent.
  EXPECT_FALSE(*n) << "the stopped stream's bytes are gone";
}

TEST_F(BindingQuicTest, AnAcknowledgedFinishReturnsOnceThePeerHasEverythingAndAResetReachesThePeer) {
  auto send = run(io_, link_->open_uni());
  ASSERT_TRUE(send && *send);
  (*send)->set_priority(951);
  // 30,000 bytes need many packets, and the changing pattern makes lost or misplaced pieces show
  // up in the comparison.
  Bytes out(30'000);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 13);
  ASSERT_TRUE(run(io_, (*send)->write(out)).value());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(io_, [&]() -> binding::Task<bool> {
    co_await (*send)->finish_acknowledged();
    co_return true;
  }()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // There is no further run_until before this check, so the end must have reached the client by
  // the time finish_acknowledged returns.
  ASSERT_EQ(client_fin_.size(), 1u) << "acknowledged means the peer has it all, end included";
  EXPECT_EQ(client_fin_[0], 3) << "the first one-way stream a server opens";
  EXPECT_EQ(client_in_[client_fin_[0]], out);

  auto second = run(io_, link_->open_uni());
  ASSERT_TRUE(second && *second);
  // The second stream is left unfinished, so it is the reset that ends it.
  ASSERT_TRUE(run(io_, (*second)->write(Bytes{1, 2, 3})).value());
  (*second)->reset(0);
  ASSERT_TRUE(run_until(io_, [&] { return !client_resets_.empty(); }));
  EXPECT_EQ(client_resets_[0].second, 0u);
  EXPECT_NE(client_resets_[0].first, client_fin_[0]);
}

TEST_F(BindingQuicTest, DatagramsBothWaysWithAnEmptyPrefix) {
  Binding b(link_, nullptr, DatagramPrefix{}, 1200);
  Bytes d(8, 0x33);
  // An empty prefix writes nothing, so the buffer goes out exactly as it was filled.
  EXPECT_EQ(b.datagram_prefix().write_to(d), 0u);
  EXPECT_EQ(link_->send_datagram(d), binding::DatagramSent::Queued);
  std::optional<std::vector<std::uint8_t>> at_client;
  ASSERT_TRUE(run_until(io_, [&] {
    // take_datagram hands a datagram over once, so the first one is kept and not overwritten by a
    // later empty result.
    if (!at_client) at_client = client_->take_datagram();
    return at_client.has_value();
  }));
  EXPECT_EQ(*at_client, d);
  EXPECT_GT(link_->max_datagram_size(), 1000u);

  ASSERT_EQ(client_->send_datagram(Bytes{4, 5, 6, 7}), quic::DatagramSend::Queued);
  auto got = run(io_, link_->recv_datagram());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (Bytes{4, 5, 6, 7}));
}

// A sender on a thread of its own (a pipeline's) never touches the connection:
// its datagrams reach the peer through the connection's thread, in order.
TEST_F(BindingQuicTest, DatagramsFromAnotherThreadGoOutThroughTheConnectionsThread) {
  constexpr int count = 100;
  // Written by the sender thread and read by this one while both run, hence the atomics.
  std::atomic<int> queued{0};
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < count; ++i) {
      const Bytes d{static_cast<std::uint8_t>(i), 0x44, 0x55};
      if (link_->send_datagram(d) == binding::DatagramSent::Queued) ++queued;
      // The short pause spreads the sends out, so they overlap with the connection's work on this
      // thread.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done = true;
  });
  std::vector<int> got;
  const bool all = run_until(io_, [&] {
    while (auto d = client_->take_datagram()) got.push_back((*d)[0]);
    // done is read first: once it is set, queued no longer changes, so the count is compared with
    // the final total.
    return done && static_cast<int>(got.size()) >= queued.load();
  });
  // Join before the assertion: a fatal failure returns at once, and destroying a thread that is
  // still joinable ends the program.
  sender.join();
  ASSERT_TRUE(all) << got.size() << " of " << queued.load();
  EXPECT_EQ(queued.load(), count);
  // Each datagram's first byte is its index, so this checks order as well as loss.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));
}

TEST_F(BindingQuicTest, CloseCarriesCodeAndReasonThenNothingOpens) {
  bool closed = false;
  boost::asio::co_spawn(io_, [&]() -> binding::Task<void> {
    co_await link_->closed();
    closed = true;
  }, boost::asio::detached);
  // Three states matter: empty while the accept waits, false when it ended without a stream, true
  // when it got one.
  auto pending_accept = std::make_shared<std::optional<bool>>();
  boost::asio::co_spawn(io_, [&, pending_accept]() -> binding::Task<void> {
    auto r = co_await link_->accept_uni();
    *pending_accept = r != nullptr;
  }, boost::asio::detached);
  // The condition is never met, so this runs the full 50 ms and lets both coroutines start and
  // reach their waits.
  run_until(io_, [] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(closed);
  EXPECT_FALSE(link_->is_closed());

  link_->close(423, "timeout");
  // One close has to finish three things: the local wait, the pending accept and the client's
  // notice.
  ASSERT_TRUE(run_until(io_, [&] { return closed && client_close_ && pending_accept->has_value(); }));
  EXPECT_EQ(client_close_->kind, quic::CloseInfo::Kind::Application);
  EXPECT_EQ(client_close_->code, 423u);
  EXPECT_EQ(client_close_->reason, "timeout");
  EXPECT_FALSE(**pending_accept);
  EXPECT_TRUE(link_->is_closed());
  auto opened = run(io_, link_->open_uni());
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, nullptr);
  auto datagram = run(io_, link_->recv_datagram());
  ASSERT_TRUE(datagram);
  // Receiving on a closed link completes with nothing and does not wait for a datagram that cannot
  // come.
  EXPECT_FALSE(*datagram);
}

TEST(DatagramPrefix, QuarterStreamIdAsAVariableLengthInteger) {
  struct Case {
    std::uint64_t stream;
    Bytes want;
  };
  // The value is the stream id divided by four, and the cases sit at each change of length: 252
  // gives 63, the largest for one byte, and 256 gives 64, which needs two. The top two bits of the
  // first byte tell the length.
  const Case cases[] = {
      {0, {0x00}},
      {4, {0x01}},
      {252, {0x3F}},
      {256, {0x40, 0x40}},
      {4 * 16383, {0x7F, 0xFF}},
      {4 * 16384, {0x80, 0x00, 0x40, 0x00}},
      {4 * 1'073'741'823ull, {0xBF, 0xFF, 0xFF, 0xFF}},
      {4 * 1'073'741'824ull, {0xC0, 0, 0, 0, 0x40, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto p = DatagramPrefix::quarter_stream_id(c.stream);
    EXPECT_EQ(Bytes(p.view().begin(), p.view().end()), c.want) << c.stream;
    // Four spare bytes of 0xEE behind the prefix reveal a write that runs too far.
    Bytes buf(p.length + 4, 0xEE);
    EXPECT_EQ(p.write_to(buf), c.want.size());
    EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), buf.begin()));
    EXPECT_EQ(buf[p.length], 0xEE) << "nothing past the prefix is touched";
  }
  // An empty prefix needs no room, so even an empty buffer is accepted.
  EXPECT_EQ(DatagramPrefix{}.write_to(std::span<std::uint8_t>{}), 0u);
}

}  // namespace
