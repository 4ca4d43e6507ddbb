// The session receive step over a link of the test's own: datagrams, control
// bytes and incoming streams are put in by hand, the other threads' channels
// are the net thread's own, and the step is turned on a runtime of the test.
#include "brindlet_player/net/receive_step.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_msp/seal.hpp"
#include "brindlet_reach/ws.hpp"
#include "support/run.hpp"
#include "support/ws_server.hpp"

namespace brindlet_player::net {
namespace {

namespace asio = boost::asio;
namespace msp = brindlet_msp;
namespace mq = brindlet_msp_quic;
namespace wire = brindlet_reach::wire;
using namespace std::chrono_literals;

// Suspends the calling coroutine for `d` on its own executor. The error code is taken by redirect,
// so a cancelled wait ends the nap early instead of throwing. The fakes below poll with it: they
// look at their state again after each nap, so a test can change a plain queue or flag without
// having to wake a waiter.
Task<void> rs_nap(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Control-stream bytes put in by the test; ends when `ended` is set.
struct RsControlBytes {
  std::deque<std::uint8_t> bytes;
  bool ended = false;
};

// Holds the byte queue jointly with the test, so bytes can still be put in after the reader has
// been handed over to the framing.
class RsControlRecv final : public wire::RecvStream {
 public:
  explicit RsControlRecv(std::shared_ptr<RsControlBytes> in) : in_(std::move(in)) {}
  // The order of the checks matters. Queued bytes go out first, so those put in before `ended` was
  // set still arrive, and they arrive even when the deadline has passed. A read takes no more than
  // the buffer holds: six queued bytes read into four give 4, then 2. The deadline is looked at
  // between naps, so a timeout can come about a millisecond late.
  Task<wire::StreamRead> read(std::span<std::uint8_t> out, Clock::time_point deadline) override {
    for (;;) {
      if (!in_->bytes.empty()) {
        const std::size_t n = std::min(out.size(), in_->bytes.size());
        std::copy_n(in_->bytes.begin(), n, out.begin());
        in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
        co_return wire::StreamRead{wire::StreamRead::Status::Data, n, {}};
      }
      if (in_->ended) co_return wire::StreamRead{wire::StreamRead::Status::End, 0, {}};
      if (Clock::now() >= deadline) co_return wire::StreamRead{wire::StreamRead::Status::TimedOut, 0, {}};
      co_await rs_nap(1ms);
    }
  }

 private:
  std::shared_ptr<RsControlBytes> in_;
};

// Drops what is written and reports success. The framing needs a sending half to be built, while
// these tests look at the receiving one.
class RsNoSend final : public wire::SendStream {
 public:
  Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t>) override {
    co_return std::expected<void, std::string>{};
  }
};

// An empty stream that ends at its first read, enough for a test that checks what comes with a
// stream and not its bytes.
class RsStream final : public mq::binding::RecvStream {
 public:
  Task<wire::StreamRead> read(std::span<std::uint8_t>, Clock::time_point) override {
    co_return wire::StreamRead{wire::StreamRead::Status::End, 0, {}};
  }
  void stop(std::uint64_t) override {}
};

// Datagrams and streams the test puts in; closing ends both, as a closed
// connection or carrier does.
class RsLink final : public mq::binding::Link {
 public:
  explicit RsLink(Kind kind) : kind_(kind) {}
  Kind kind() const override { return kind_; }
  mq::binding::Task<std::unique_ptr<mq::binding::SendStream>> open_uni() override { co_return nullptr; }
  // Waits for a stream or the close. Streams queued before the close are still handed out; null
  // comes only once the link is closed and the queue is empty.
  mq::binding::Task<std::unique_ptr<mq::binding::RecvStream>> accept_uni() override {
    while (streams.empty() && !closed_) co_await rs_nap(1ms);
    if (streams.empty()) co_return nullptr;
    auto stream = std::move(streams.front());
    streams.pop_front();
    co_return stream;
  }
  mq::binding::Task<void> closed() override {
    while (!closed_) co_await rs_nap(1ms);
  }
  bool is_closed() const override { return closed_; }
  void close(std::uint64_t, std::string_view) override { closed_ = true; }
  // Reports the datagram as queued and drops it; nothing sent over this link can be seen by a
  // test.
  mq::binding::DatagramSent send_datagram(std::span<const std::uint8_t>) override {
    return mq::binding::DatagramSent::Queued;
  }
  // The wait ends either on a datagram or on the close, and the take below tells which: it yields
  // nothing only when the link is closed and the queue has been drained. Nothing suspends between
  // the last check and the take, so the datagram seen by the check is the one taken.
  mq::binding::Task<std::optional<std::vector<std::uint8_t>>> recv_datagram() override {
    while (datagrams.empty() && !closed_) co_await rs_nap(1ms);
    co_return try_recv_datagram();
  }
  // Takes the oldest datagram without waiting. An empty result here means only that none is queued
  // now, not that the link has ended.
  std::optional<std::vector<std::uint8_t>> try_recv_datagram() override {
    if (datagrams.empty()) return std::nullopt;
    auto d = std::move(datagrams.front());
    datagrams.pop_front();
    return d;
  }
  std::size_t max_datagram_size() const override { return 1200; }
  mq::binding::Task<void> finish_control(std::chrono::milliseconds) override { co_return; }
  boost::asio::ip::udp::endpoint peer() const override { return {}; }
  mq::binding::LinkEnd ended() const override {
    return closed_ ? mq::binding::LinkEnd::Other : mq::binding::LinkEnd::Open;
  }
  void prioritize_control() override {}

  // Open to the tests, which push straight into them. There is no lock, because the test and the
  // polling coroutines share the one thread that turns the io_context.
  std::deque<std::vector<std::uint8_t>> datagrams;
  std::deque<std::unique_ptr<mq::binding::RecvStream>> streams;

 private:
  Kind kind_;
  bool closed_ = false;
};

// Gives the same 32 bytes at each call, which is what lets the player's and the host's seals, made
// from separate calls, open each other's data. The largest value is 5 * 31 + 2 = 157, so none
// wraps.
msp::SessionSecret rs_secret() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(5 * i + 2);
  return msp::SessionSecret(bytes);
}

// Builds a plain video datagram: a four-byte header, then `fill` to the end. `size` must be at
// least 4, as the header is written without a check. Tests vary `fill` or the size to tell one
// datagram from another.
std::vector<std::uint8_t> rs_video(std::size_t size, std::uint8_t fill) {
  std::vector<std::uint8_t> d(size, fill);
  d[0] = 5;
  d[1] = 0;
  d[2] = datagram_kind::video_data;
  d[3] = 0;
  return d;
}

// Builds a control frame. The little-endian length counts the kind byte and the zero after it as
// well as the body, but not itself: a two-byte body gives a length of 4, so `{}` with kind 4
// becomes 4, 0, 4, 0, '{', '}'. The body may be at most 65533 bytes for the length to fit in 16
// bits.
std::vector<std::uint8_t> rs_frame(std::uint8_t kind, std::vector<std::uint8_t> body) {
  const auto n = static_cast<std::uint16_t>(body.size() + 2);
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(n & 0xff), static_cast<std::uint8_t>(n >> 8), kind, 0};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A set bit turns a source off, so this starts with all bits set and clears those named.
// `rs_only({Source::Datagram})` leaves the datagram source as the only one the step may wait on.
SourceMask rs_only(std::initializer_list<Source> on) {
  SourceMask off;
  off.set();
  for (auto s : on) off.reset(static_cast<std::size_t>(s));
  return off;
}

// One session's parts: the link, its control bytes, the net thread's channels
// and, when `sealed`, the host's seal to seal datagrams with.
struct RsSession {
  // Declared first, so it is built before the members that take its executor and destroyed after
  // them.
  asio::io_context io;
  std::shared_ptr<RsLink> link;
  std::shared_ptr<RsControlBytes> control = std::make_shared<RsControlBytes>();
  std::shared_ptr<wire::Framed> framed;
  // The receivers are moved into the inbox by the constructor; the senders stay here, and tests
  // use them to play the other threads.
  NetChannels channels = make_net_channels(io.get_executor());
  std::shared_ptr<NetInbox> inbox;
  // Null on a plain session, so `sealed()` may be called only when the session was made sealed.
  std::unique_ptr<msp::SessionSeal> host;
  std::unique_ptr<ReceiveStep> step;

  // The default look-ahead is read from a default `Parts`, so a test that doesn't name one runs
  // with the step's own setting.
  explicit RsSession(bool sealed, mq::binding::Link::Kind kind = mq::binding::Link::Kind::Quic,
                     std::size_t datagram_lookahead = ReceiveStep::Parts{}.datagram_lookahead)
      : link(std::make_shared<RsLink>(kind)) {
    framed = std::make_shared<wire::Framed>(std::make_unique<RsNoSend>(), std::make_unique<RsControlRecv>(control));
    if (sealed) {
      // Both ends come from the same secret, one as client and one as host, so what `host` seals
      // the player's side can open. The seal is in place and switched on before the binding and
      // the step are made, so the step meets a sealed session from its first read.
      std::shared_ptr<msp::SessionSeal> player = msp::SessionSeal::create_client(rs_secret());
      framed->install_seal(player);
      framed->set_sealed(true);
      host = msp::SessionSeal::create(rs_secret());
    }
    inbox = NetInbox::start(io.get_executor(), std::move(channels.receivers));
    auto binding = std::make_shared<mq::Binding>(link, framed, mq::DatagramPrefix{}, 1200);
    ReceiveStep::Parts parts;
    parts.binding = binding;
    parts.inbox = inbox;
    parts.datagram_lookahead = datagram_lookahead;
    step = std::make_unique<ReceiveStep>(io.get_executor(), std::move(parts));
  }
  // The step goes first, while all it uses is still there. Closing the link and setting `ended`
  // then let the polling loops of the fakes finish, and the last run gives them time to notice, as
  // each looks again only after a 1 ms nap. The restart is needed because an io_context that has
  // run out of work stays stopped.
  ~RsSession() {
    step.reset();
    link->close(0, "");
    control->ended = true;
    inbox->close();
    io.restart();
    io.run_for(20ms);
  }

  // Seals with the host's sending side into a buffer with room for the overhead, then cuts it to
  // the length written. A failure is recorded as a test failure and gives an empty vector.
  std::vector<std::uint8_t> sealed(const std::vector<std::uint8_t>& plain) {
    std::vector<std::uint8_t> out(plain.size() + msp::seal_overhead);
    auto n = host->sending.seal_datagram(plain, out);
    EXPECT_TRUE(n);
    out.resize(n ? *n : 0);
    return out;
  }

  // Runs one call of the step to its end (or gives up after `limit`).
  std::optional<ReceiveEvent> next(SourceMask off, Clock::duration limit = 2s) {
    // Shared with the coroutine, because this function may give up and return while the call is
    // still waiting; a late result then lands in memory that still exists. An empty return
    // therefore means a step call is still pending, and the tests stop there.
    auto slot = std::make_shared<std::optional<ReceiveEvent>>();
    // The lambda captures nothing and takes what it needs as parameters: those are copied into the
    // coroutine frame, whereas captures would die with the temporary lambda at the end of this
    // statement.
    asio::co_spawn(io, [](ReceiveStep* step, SourceMask off, std::shared_ptr<std::optional<ReceiveEvent>> slot)
                       -> Task<void> { slot->emplace(co_await step->next(off)); }(step.get(), off, slot),
                   asio::detached);
    const auto until = Clock::now() + limit;
    // Without the restart, a context that ran out of work in an earlier run would return from each
    // turn at once and the call would never make progress. The 1 ms turns below let the slot and
    // the time limit be checked in between.
    io.restart();
    while (!slot->has_value() && Clock::now() < until) io.run_one_for(1ms);
    return std::move(*slot);
  }

  // Turns the runtime without calling the step, so that background readers can fetch what the test
  // has put in and the sources are ready before the first `next`.
  void settle(Clock::duration d = 30ms) {
    io.restart();
    io.run_for(d);
  }
};

// Gives an empty vector both for another kind of event and for a datagram error, so a comparison
// with non-empty bytes fails in either case.
std::vector<std::uint8_t> rs_bytes(const ReceiveEvent& e) {
  const auto* d = std::get_if<ReceiveEvent::Datagram>(&e.what);
  if (!d || !d->datagram) return {};
  return {d->datagram->begin(), d->datagram->end()};
}

TEST(ReceiveStep, VoiceThenDatagramThenControlWhenAllAreReady) {
  RsSession s(false);
  VoicePacket voice;
  voice.len = 3;
  ASSERT_EQ(s.channels.senders.voice.try_send(voice), mq::TrySend::Sent);
  const auto datagram = rs_video(40, 9);
  s.link->datagrams.push_back(datagram);
  const auto frame = rs_frame(4, {'{', '}'});
  s.control->bytes.insert(s.control->bytes.end(), frame.begin(), frame.end());
  // All three inputs must be waiting before the first call; otherwise the order seen could be that
  // of arrival and not the step's priority.
  s.settle();

  const auto off = rs_only({Source::Voice, Source::Datagram, Source::Control});
  auto first = s.next(off);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->source(), Source::Voice);
  auto second = s.next(off);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->source(), Source::Datagram);
  EXPECT_EQ(rs_bytes(*second), datagram);
  auto third = s.next(off);
  ASSERT_TRUE(third);
  ASSERT_EQ(third->source(), Source::Control);
  const auto& read = std::get<ReceiveEvent::Control>(third->what).read;
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->kind, 4);
}

// The datagrams read ahead fill the look-ahead; each one taken from a full
// look-ahead lets its reader go on, so that more than it holds all come, in order.
TEST(ReceiveStep, MoreDatagramsThanTheLookaheadHoldsAllComeInOrder) {
  // With 20 datagrams sent, sizes 1 and 3 make the reader stop and go on many times, while 256
  // holds them all at once.
  for (const std::size_t lookahead : {std::size_t{1}, std::size_t{3}, std::size_t{256}}) {
    RsSession s(false, mq::binding::Link::Kind::Quic, lookahead);
    std::vector<std::vector<std::uint8_t>> sent;
    // Each datagram has its own fill, so a lost, repeated or swapped one shows in the comparison.
    for (std::uint8_t i = 0; i < 20; ++i) sent.push_back(rs_video(40, i));
    s.link->datagrams.assign(sent.begin(), sent.end());
    s.settle();
    std::vector<std::vector<std::uint8_t>> got;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto event = s.next(rs_only({Source::Datagram}));
      // Stopping here leaves `got` short, so the comparison below fails and names the look-ahead,
      // without waiting out the limit for each datagram still missing.
      if (!event) break;
      got.push_back(rs_bytes(*event));
    }
    EXPECT_EQ(got, sent) << "look-ahead of " << lookahead;
  }
}

TEST(ReceiveStep, EverySourceOffReturnsAtOnce) {
  RsSession s(false);
  SourceMask off;
  off.set();
  const auto start = Clock::now();
  auto event = s.next(off, 1s);
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<ReceiveEvent::NothingLeft>(event->what));
  // Well under the 1 s limit, so a call that waited for some time before answering fails too.
  EXPECT_LT(Clock::now() - start, 200ms);
}

// The grace timer counts only once armed: with it alone on and not armed,
// nothing is left to wait for; armed, it fires once.
TEST(ReceiveStep, TheGraceTimerIsASourceOnlyWhileArmed) {
  RsSession s(false);
  const auto off = rs_only({Source::ErrorDeadline});
  auto idle = s.next(off, 1s);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(std::holds_alternative<ReceiveEvent::NothingLeft>(idle->what));
  s.step->arm_grace(Clock::now() + 20ms);
  auto fired = s.next(off, 1s);
  ASSERT_TRUE(fired);
  EXPECT_EQ(fired->source(), Source::ErrorDeadline);
  // Firing disarms the timer, so the same mask again leaves nothing to wait for.
  auto after = s.next(off, 1s);
  ASSERT_TRUE(after);
  EXPECT_TRUE(std::holds_alternative<ReceiveEvent::NothingLeft>(after->what));
}

// A 27-byte datagram on a sealed session is refused and counted; the call
// goes on waiting and returns the good one that comes later.
TEST(ReceiveStep, ASealedShortDatagramIsRefusedAndTheSameCallReturnsTheNext) {
  RsSession s(true);
  s.link->datagrams.push_back(std::vector<std::uint8_t>(27, 1));
  // Sealing adds 24 bytes, so 1176 plain bytes become exactly 1200, the largest datagram this link
  // reports.
  const auto good = rs_video(1176, 4);
  auto sealed_good = s.sealed(good);
  ASSERT_EQ(sealed_good.size(), 1200u);
  // Runs on the session's own io_context, so it fires while `next` is turning it. The 40 ms leave
  // time for the short datagram to be read and refused first, which makes the call go on waiting
  // with an empty queue.
  asio::steady_timer later(s.io, 40ms);
  later.async_wait([&](boost::system::error_code) { s.link->datagrams.push_back(sealed_good); });
  const auto off = rs_only({Source::Datagram});
  auto event = s.next(off);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->source(), Source::Datagram);
  EXPECT_EQ(rs_bytes(*event), good) << "header then the opened body, 24 bytes shorter";
  EXPECT_EQ(s.step->refused(), 1u);
}

TEST(ReceiveStep, ASealedDatagramWhoseCounterWasSeenIsRefused) {
  RsSession s(true);
  const auto first = rs_video(300, 1);
  const auto second = rs_video(200, 2);
  const auto sealed_first = s.sealed(first);
  // The same sealed bytes go in twice and so carry the same counter. Of the three datagrams two
  // come out and one is counted as refused: the second call passes over the repeat and returns the
  // datagram behind it.
  s.link->datagrams.push_back(sealed_first);
  s.link->datagrams.push_back(sealed_first);
  s.link->datagrams.push_back(s.sealed(second));
  const auto off = rs_only({Source::Datagram});
  auto a = s.next(off);
  ASSERT_TRUE(a);
  EXPECT_EQ(rs_bytes(*a), first);
  auto b = s.next(off);
  ASSERT_TRUE(b);
  EXPECT_EQ(rs_bytes(*b), second);
  EXPECT_EQ(s.step->refused(), 1u);
}

// The stream accepted while sealed carries the seal for its reader; a plain
// session's carries none.
TEST(ReceiveStep, AnIncomingStreamCarriesTheSealWhenTheSessionIsSealed) {
  for (const bool sealed : {false, true}) {
    RsSession s(sealed);
    s.link->streams.push_back(std::make_unique<RsStream>());
    auto event = s.next(rs_only({Source::Stream}));
    ASSERT_TRUE(event);
    ASSERT_EQ(event->source(), Source::Stream);
    // A reference into `event`, which must stay alive while the stream is looked at.
    auto& stream = std::get<ReceiveEvent::Stream>(event->what).stream;
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->stream);
    EXPECT_EQ(stream->seal != nullptr, sealed);
  }
}

// Each source notices the end on its own, so the two errors may come in
// either order; each comes once.
TEST(ReceiveStep, AClosedCarrierEndsTheDatagramAndStreamSources) {
  RsSession s(false, mq::binding::Link::Kind::Carrier);
  // Lets the session's background work start before the close, so the end reaches readers already
  // running.
  s.settle();
  s.link->close(0, "");
  const auto off = rs_only({Source::Datagram, Source::Stream});
  std::set<Source> ended;
  for (int i = 0; i < 2; ++i) {
    auto event = s.next(off);
    ASSERT_TRUE(event);
    ASSERT_TRUE(event->source());
    const auto source = *event->source();
    if (source == Source::Datagram) {
      const auto& d = std::get<ReceiveEvent::Datagram>(event->what).datagram;
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error(), "carrier ended");
    } else {
      ASSERT_EQ(source, Source::Stream);
      const auto& st = std::get<ReceiveEvent::Stream>(event->what).stream;
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), "carrier ended");
    }
    ended.insert(source);
  }
  // Comparing sets leaves the order free but still catches a repeat: two errors from one source
  // would leave a single entry.
  EXPECT_EQ(ended, (std::set<Source>{Source::Datagram, Source::Stream}));
  // Both sources are still switched on in the mask, yet an ended source whose error has been
  // handed out no longer counts as something to wait for.
  auto after = s.next(off);
  ASSERT_TRUE(after);
  EXPECT_TRUE(std::holds_alternative<ReceiveEvent::NothingLeft>(after->what)) << "each error is given once";
}

// After the budget's worth of events the step says not ready once, even with
// datagrams waiting, then goes on.
TEST(ReceiveStep, TheBudgetYieldsTheTurn) {
  RsSession s(false);
  // Ten more than the budget, so that the not-ready answer below can't be explained by an empty
  // queue.
  for (unsigned i = 0; i < receive_budget + 10; ++i) s.link->datagrams.push_back(rs_video(20, 1));
  s.settle();
  const auto off = rs_only({Source::Datagram});
  // Each `next` spawns a coroutine of its own, but the step's count runs on from one call to the
  // following one.
  for (unsigned i = 0; i < receive_budget; ++i) {
    auto e = s.next(off);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->source(), Source::Datagram) << i;
  }
  auto tired = s.next(off);
  ASSERT_TRUE(tired);
  EXPECT_TRUE(std::holds_alternative<ReceiveEvent::NotReady>(tired->what));
  auto again = s.next(off);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->source(), Source::Datagram);
}

// The first tick is due at once and carries its scheduled time.
TEST(ReceiveStep, TheFirstTickIsDueAtOnce) {
  // Taken before the session is built, so the scheduled time can't be earlier, whether the step
  // sets it when made or at its first call.
  const auto before = Clock::now();
  RsSession s(false);
  auto tick = s.next(rs_only({Source::Tick}), 1s);
  ASSERT_TRUE(tick);
  ASSERT_EQ(tick->source(), Source::Tick);
  const auto at = std::get<ReceiveEvent::Tick>(tick->what).at;
  EXPECT_GE(at, before);
  EXPECT_LT(at - before, 100ms);
}

// Over a real WebSocket carrier: what the peer sends as carrier frames (a
// control frame on the primary stream, a datagram, a numbered track stream)
// comes out of the step in priority order; the carrier's end then ends the
// datagram and stream sources with "carrier ended".
TEST(ReceiveStepCarrier, ControlDatagramsAndStreamsComeThroughTheStep) {
  namespace ws = brindlet_reach::ws;
  asio::io_context io;
  reach_test::WsServer server(io, reach_test::ServerOptions{});
  auto accepted = std::make_shared<bool>(false);
  // Accepting has to be under way before the client connects, since both sides share this
  // io_context and one thread: running the connect also turns the accept. The server's side may
  // finish a little later, hence the loop on the flag after it.
  asio::co_spawn(
      io, [](reach_test::WsServer* server, std::shared_ptr<bool> accepted) -> Task<void> {
        *accepted = co_await server->accept();
      }(&server, accepted), asio::detached);
  auto connected = reach_test::run_task(io, ws::Carrier::connect(server.url()));
  ASSERT_TRUE(connected) << connected.error().message();
  std::shared_ptr<ws::Carrier> carrier = *connected;
  while (!*accepted) io.run_one_for(5ms);

  auto channels = make_net_channels(io.get_executor());
  auto inbox = NetInbox::start(io.get_executor(), std::move(channels.receivers));
  // The link and the control framing are built on the same carrier, so control frames, datagrams
  // and track streams all arrive over one WebSocket.
  auto binding = std::make_shared<mq::Binding>(mq::binding::carrier_link(carrier),
                                               std::make_shared<wire::Framed>(carrier), mq::DatagramPrefix{}, 0);
  ReceiveStep::Parts parts;
  parts.binding = binding;
  parts.inbox = inbox;
  auto step = std::make_unique<ReceiveStep>(io.get_executor(), std::move(parts));

  // The peer's frames, in the order that puts the lowest priority first.
  std::vector<std::vector<std::uint8_t>> frames;
  const std::vector<std::uint8_t> stream_bytes = {9, 0, 6, 0, 1, 2, 3};  // track 9, kind 6, then bytes
  // The flag separates the two uses of stream frames: false with number 9 is a track stream, true
  // with 0 is the primary stream that carries control.
  for (auto& f : ws::stream_frames(false, 9, stream_bytes)) frames.push_back(f);
  for (auto& f : ws::stream_frames(true, 0, rs_frame(4, {'{', '}'}))) frames.push_back(f);
  const auto datagram = rs_video(100, 6);
  frames.push_back(*ws::datagram_frame(datagram));
  for (auto& f : frames) ASSERT_TRUE(reach_test::run_task(io, server.send_checked(f)));
  // Gives the step's readers time to take in all the frames before the first call. Without it the
  // stream, sent first, might be the only thing ready and come out ahead of the datagram.
  io.restart();
  io.run_for(50ms);

  // Works as `RsSession::next` does, with the same shared slot and parameters in place of
  // captures, over this test's own io_context and step.
  auto next = [&](SourceMask off) {
    auto slot = std::make_shared<std::optional<ReceiveEvent>>();
    asio::co_spawn(io, [](ReceiveStep* step, SourceMask off, std::shared_ptr<std::optional<ReceiveEvent>> slot)
                       -> Task<void> { slot->emplace(co_await step->next(off)); }(step.get(), off, slot),
                   asio::detached);
    const auto until = Clock::now() + 2s;
    io.restart();
    while (!slot->has_value() && Clock::now() < until) io.run_one_for(1ms);
    return std::move(*slot);
  };
  const auto off = rs_only({Source::Datagram, Source::Control, Source::Stream});
  auto first = next(off);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->source(), Source::Datagram);
  EXPECT_EQ(rs_bytes(*first), datagram);
  auto second = next(off);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->source(), Source::Control);
  const auto& read = std::get<ReceiveEvent::Control>(second->what).read;
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->kind, 4);
  auto third = next(off);
  ASSERT_TRUE(third);
  ASSERT_EQ(third->source(), Source::Stream);
  auto& stream = std::get<ReceiveEvent::Stream>(third->what).stream;
  ASSERT_TRUE(stream);
  // Larger than the seven bytes sent. The comparison includes the leading 9, 0, 6, 0, so it also
  // shows that the step hands the stream over with its header unread.
  std::array<std::uint8_t, 16> got{};
  auto n = reach_test::run_task(io, stream->stream->read(std::span(got)));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(*n)), stream_bytes);

  // The peer goes: the carrier ends, and both sources say so once, in
  // whichever order each notices.
  server.drop();
  // Control is left out, so that only the two sources whose errors are collected can give events.
  const auto after_off = rs_only({Source::Datagram, Source::Stream});
  std::set<Source> ended;
  for (int i = 0; i < 2; ++i) {
    auto event = next(after_off);
    ASSERT_TRUE(event);
    ASSERT_TRUE(event->source());
    if (*event->source() == Source::Datagram) {
      const auto& d = std::get<ReceiveEvent::Datagram>(event->what).datagram;
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error(), "carrier ended");
    } else {
      ASSERT_EQ(*event->source(), Source::Stream);
      const auto& st = std::get<ReceiveEvent::Stream>(event->what).stream;
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), "carrier ended");
    }
    ended.insert(*event->source());
  }
  EXPECT_EQ(ended, (std::set<Source>{Source::Datagram, Source::Stream}));

  // The same order as in `~RsSession`: the step first, then the inbox and the binding, then a last
  // run so that coroutines still waiting can see the close and finish.
  step.reset();
  inbox->close();
  binding->close(0, "");
  io.restart();
  io.run_for(50ms);
}

TEST(ReceiveStepTicks, LateTicksMoveToTheGridAndAreNotMadeUp) {
  // A made-up time; both arguments are passed in, so the result doesn't depend on the clock.
  const Clock::time_point deadline{std::chrono::seconds(100)};
  struct Case {
    const char* name;
    // How far past the deadline the present moment is.
    Clock::duration late;
    Clock::duration next;  // after the deadline
  };
  // In these rows the next tick is the first multiple of 10 ms after the deadline that lies
  // strictly after now. At 6 ms late that is 10; at exactly 10 ms late the point is already
  // reached, so it is 20; at 25 ms late, 10 and 20 are dropped and 30 is next. Ticks stay on the
  // original grid instead of shifting by the lateness.
  const Case cases[] = {
      {"on time", 0ms, 10ms},
      {"5 ms late", 5ms, 10ms},
      {"6 ms late: the next grid point", 6ms, 10ms},
      {"10 ms late: the point after now", 10ms, 20ms},
      {"25 ms late: two ticks skipped", 25ms, 30ms},
      {"95 ms late: nine skipped", 95ms, 100ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TickGrid::next(deadline, deadline + c.late) - deadline, c.next) << c.name;
  }
}

TEST(ReceiveStepLabels, HdrFirstThenFullChroma) {
  struct Case {
    bool hdr, full;
    std::string text;
  };
  // Each label brings its own leading space and middle dot, the first one too, so the text can be
  // put straight after other text, and with neither flag set it is empty.
  const Case cases[] = {
      {false, false, ""},
      {true, false, " \u00b7 HDR"},
      {false, true, " \u00b7 4:4:4"},
      {true, true, " \u00b7 HDR \u00b7 4:4:4"},
  };
  // On a failure the two flags are printed side by side, so "10" means HDR without full chroma.
  for (const auto& c : cases) EXPECT_EQ(status_labels(c.hdr, c.full), c.text) << c.hdr << c.full;
}

}  // namespace
}  // namespace brindlet_player::net
