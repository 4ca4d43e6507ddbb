// The session runner over a scripted carrier: the host's control frames come
// from a script at set times, datagrams from a link that can be made to fail,
// and what the Player writes on the control stream is kept. The join is a
// prepared `Welcome`.
#include "brindlet_player/net/session_runner.hpp"

#include <gtest/gtest.h>

#include "brindlet_player/net/session_traffic.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brindlet_player::net {
namespace {

namespace asio = boost::asio;
namespace mq = brindlet_msp_quic;
namespace wire = brindlet_reach::wire;
using namespace std::chrono_literals;

// The wait's error goes into `ec` and is dropped, so a timer cut short simply returns and the
// polling loop around the nap looks at its condition again.
Task<void> nap(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// One control frame as the host writes it: u16 length of kind, flags and body.
std::vector<std::uint8_t> frame(std::uint8_t kind, std::uint8_t flags, std::vector<std::uint8_t> body = {}) {
  // The length counts kind and flags but not its own two bytes, low byte first: a body of {1} with
  // kind 0x7f becomes 03 00 7f 00 01. A body must stay within 65,533 bytes for the sum to fit.
  const auto n = static_cast<std::uint16_t>(body.size() + 2);
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(n & 0xff), static_cast<std::uint8_t>(n >> 8), kind,
                                   flags};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct NetSessionRunnerScript {
  struct Item {
    Clock::duration at;  ///< after the first read
    std::vector<std::uint8_t> bytes;
  };
  // Read strictly in order: an item is looked at only once the one before it is used up, so times
  // must not decrease for each to arrive at its own time.
  std::vector<Item> items;
  // When false, a reader that has used up the items gets `TimedOut` at its deadline, as on a quiet
  // but open stream.
  bool end_after = false;  ///< the stream ends once the items are read
};

class ScriptedRecv final : public wire::RecvStream {
 public:
  explicit ScriptedRecv(NetSessionRunnerScript script) : script_(std::move(script)) {}
  // Polls in 1 ms naps until an item is due, the script ends or the deadline passes. A due item is
  // tested before the deadline, so data that is ready is delivered even to a read whose deadline
  // is already over.
  Task<wire::StreamRead> read(std::span<std::uint8_t> out, Clock::time_point deadline) override {
    // Item times count from here and not from construction, so the time spent setting the session
    // up does not eat into the script.
    if (!start_) start_ = Clock::now();
    for (;;) {
      if (next_ < script_.items.size()) {
        auto& item = script_.items[next_];
        if (Clock::now() >= *start_ + item.at) {
          // A buffer smaller than the item takes a part and `offset_` keeps the place: a 5-byte
          // frame read two bytes at a time comes as 2, 2 and 1. One read never joins two items.
          const std::size_t n = std::min(out.size(), item.bytes.size() - offset_);
          std::copy_n(item.bytes.begin() + static_cast<std::ptrdiff_t>(offset_), n, out.begin());
          offset_ += n;
          if (offset_ == item.bytes.size()) {
            ++next_;
            offset_ = 0;
          }
          co_return wire::StreamRead{wire::StreamRead::Status::Data, n, {}};
        }
      } else if (script_.end_after) {
        // `next_` stays past the last item, so every later read reports the end again.
        co_return wire::StreamRead{wire::StreamRead::Status::End, 0, {}};
      }
      if (Clock::now() >= deadline) co_return wire::StreamRead{wire::StreamRead::Status::TimedOut, 0, {}};
      co_await nap(1ms);
    }
  }

 private:
  NetSessionRunnerScript script_;
  std::optional<Clock::time_point> start_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

class KeptSend final : public wire::SendStream {
 public:
  // The bytes live in a vector shared with `run_session`, which can then read them whatever
  // becomes of the stream that the framing layer owns.
  explicit KeptSend(std::shared_ptr<std::vector<std::uint8_t>> kept) : kept_(std::move(kept)) {}
  // Finishes without suspending and never fails, so the order of the kept bytes is the order of
  // the calls.
  Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    kept_->insert(kept_->end(), bytes.begin(), bytes.end());
    co_return std::expected<void, std::string>{};
  }

 private:
  std::shared_ptr<std::vector<std::uint8_t>> kept_;
};

// Datagrams: none arrive; with `fail_at` the receiver ends then (the link's
// error), as a lost connection does.
class ScriptedLink final : public mq::binding::Link {
 public:
  Kind kind() const override { return Kind::Quic; }
  mq::binding::Task<std::unique_ptr<mq::binding::SendStream>> open_uni() override { co_return nullptr; }
  // Stays pending while the link is open, as with a host that opens no stream; only `close` lets
  // it return, with null.
  mq::binding::Task<std::unique_ptr<mq::binding::RecvStream>> accept_uni() override {
    while (!closed_) co_await nap(1ms);
    co_return nullptr;
  }
  mq::binding::Task<void> closed() override {
    while (!closed_) co_await nap(1ms);
  }
  bool is_closed() const override { return closed_; }
  // The first reason is kept and later closes do not replace it, so a test sees why the session
  // closed the link and not what a later cleanup said.
  void close(std::uint64_t, std::string_view reason) override {
    if (!closed_) close_reason = std::string(reason);
    closed_ = true;
  }
  mq::binding::DatagramSent send_datagram(std::span<const std::uint8_t> d) override {
    // The span is only borrowed for the call, so the bytes are copied.
    sent.emplace_back(d.begin(), d.end());
    return mq::binding::DatagramSent::Queued;
  }
  mq::binding::Task<std::optional<std::vector<std::uint8_t>>> recv_datagram() override {
    // `fail_at` counts from this call, not from the link's construction. A failure and a close
    // both give `nullopt`, but a failure leaves `closed_` false, so `is_closed` and `ended` still
    // report an open link.
    const auto start = Clock::now();
    while (!closed_ && !(fail_at && Clock::now() >= start + *fail_at)) co_await nap(1ms);
    co_return std::nullopt;
  }
  // The same 1200 that `run_session` puts into the `Welcome` and the binding.
  std::size_t max_datagram_size() const override { return 1200; }
  mq::binding::Task<void> finish_control(std::chrono::milliseconds) override { co_return; }
  boost::asio::ip::udp::endpoint peer() const override { return {}; }
  mq::binding::LinkEnd ended() const override {
    return closed_ ? mq::binding::LinkEnd::Application : mq::binding::LinkEnd::Open;
  }
  void prioritize_control() override {}

  std::optional<Clock::duration> fail_at;
  std::optional<std::string> close_reason;
  std::vector<std::vector<std::uint8_t>> sent;

 private:
  bool closed_ = false;
};

struct Outcome {
  SessionExit exit;
  Clock::duration took;
  std::vector<std::uint8_t> written;  ///< the Player's control stream
  std::optional<std::string> close_reason;
  std::vector<LoopMessage> to_loop;
  std::vector<std::vector<std::uint8_t>> datagrams;  ///< what the Player sent
};

// Runs one session over the script; `during` runs once the session started,
// with the net thread's channel senders.
Outcome run_session(NetSessionRunnerScript script, std::optional<Clock::duration> datagram_failure = std::nullopt,
                    std::function<void(NetSenders&)> during = {}, HandlersFactory handlers = {}) {
  asio::io_context io;
  // Shared with `KeptSend`; the copy for the `Outcome` is taken once the loop is over.
  auto written = std::make_shared<std::vector<std::uint8_t>>();
  auto control = std::make_shared<wire::Framed>(std::make_unique<KeptSend>(written),
                                                std::make_unique<ScriptedRecv>(std::move(script)));
  auto link = std::make_shared<ScriptedLink>();
  link->fail_at = datagram_failure;
  Joined joined;
  joined.welcome.max_datagram = 1200;
  joined.via = "lan";
  joined.connection = std::make_shared<mq::Binding>(link, control, mq::DatagramPrefix{}, 1200);
  auto channels = make_net_channels(io.get_executor());
  // Holding `video_rx` keeps the queue's receiving end alive until the function returns, though
  // nothing is popped from it.
  auto [video_tx, video_rx] = video::make_video_queue(8);
  auto shared = std::make_shared<StatsCounters>();
  std::vector<LoopMessage> to_loop;
  RunnerParts parts;
  // Good for one join: the prepared `Joined` is moved out on the first call. Keeping it in a
  // `shared_ptr` lets the lambda be copied even so.
  parts.join = [joined = std::make_shared<Joined>(std::move(joined))](std::optional<VisitToken>)
      -> Task<std::expected<Joined, NetEnd>> { co_return std::move(*joined); };
  parts.shared = shared;
  parts.inbox = NetInbox::start(io.get_executor(), std::move(channels.receivers));
  parts.video = video_tx;
  // Called from inside `run_one_for` on this same thread, so the plain vector needs no lock.
  parts.to_loop = [&to_loop](LoopMessage m) { to_loop.push_back(std::move(m)); };
  parts.error_line = [](std::string_view) {};
  parts.closing_wait = 20ms;
  parts.handlers = std::move(handlers);
  SessionRunner runner(std::move(parts));
  auto visit = std::make_shared<std::optional<VisitToken>>();
  std::optional<SessionExit> exit;
  const auto start = Clock::now();
  // The coroutine holds `runner` and `exit` by reference, so both must outlive it. An exception
  // from the session is rethrown by the completion handler and comes out of `run_one_for` into the
  // test.
  asio::co_spawn(
      io,
      [&runner, visit, &exit]() -> Task<void> { exit = co_await runner.run(false, visit); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  bool started = false;
  // Handles at most one handler per turn, waiting up to 5 ms for it, so the exit and the first
  // message are noticed soon after they appear. The 10 s limit turns a session that hangs into a
  // failed test.
  while (!exit && Clock::now() - start < 10s) {
    io.run_one_for(5ms);
    // The first message to the main loop marks the session as started; a command sent by `during`
    // therefore meets a running session and not one still joining.
    if (!started && !to_loop.empty()) {
      started = true;
      if (during) during(channels.senders);
    }
  }
  EXPECT_TRUE(exit) << "the session did not end";
  // Without an exit, the fallback "no end" loss lets the caller's comparison fail normally instead
  // of reading an empty optional.
  Outcome out{exit.value_or(SessionExit{SessionExit::Lost{"no end", false}}), Clock::now() - start, *written, link->close_reason, std::move(to_loop),
              link->sent};
  return out;
}

SessionExit net_session_runner_ended(std::string reason, std::optional<std::string> message, std::uint8_t status) {
  return SessionExit{SessionExit::Ended{NetEnd{std::move(reason), std::move(message), std::nullopt, status}}};
}

TEST(NetSessionRunner, CloseCodesFromTheHost) {
  struct Case {
    std::vector<std::uint8_t> body;
    SessionExit exit;
  };
  // Codes 1 and 2 are the host's end, 3 is a kick and 6 a restart, which counts as a loss. The
  // others, and a close with no code at all, become `connection_lost` with status 8.
  const std::vector<Case> cases = {
      {{1}, net_session_runner_ended("host_ended", std::nullopt, 0)},
      {{2}, net_session_runner_ended("host_ended", std::nullopt, 0)},
      {{3}, net_session_runner_ended("kicked", std::nullopt, 0)},
      {{6}, SessionExit{SessionExit::Lost{"the host is restarting", true}}},
      {{0}, net_session_runner_ended("connection_lost", std::nullopt, 8)},
      {{4}, net_session_runner_ended("connection_lost", std::nullopt, 8)},
      {{5}, net_session_runner_ended("connection_lost", std::nullopt, 8)},
      {{7}, net_session_runner_ended("connection_lost", std::nullopt, 8)},
      {{}, net_session_runner_ended("connection_lost", std::nullopt, 8)},
  };
  for (const auto& c : cases) {
    // An item at 0 ms is due on the first read, so each case ends almost at once in a session of
    // its own.
    const auto out = run_session(NetSessionRunnerScript{{{0ms, frame(0x7f, 0, c.body)}}});
    EXPECT_EQ(out.exit, c.exit) << "code " << (c.body.empty() ? -1 : c.body[0]);
    // Guards the `front()` below, which must not be called on an empty vector.
    ASSERT_FALSE(out.to_loop.empty());
    EXPECT_TRUE(std::holds_alternative<loop::Connected>(out.to_loop.front().kind));
  }
}

TEST(NetSessionRunner, AnUnknownControlKindEndsTheSessionUnlessSkippable) {
  // Kind 42 is the 0x2a of the expected message; with flags 0 the Player may not pass over it.
  const auto refused = run_session(NetSessionRunnerScript{{{0ms, frame(42, 0, {1, 2})}}});
  EXPECT_EQ(refused.exit, net_session_runner_ended("connection_lost", "unknown control message 0x2a", 8));
  // The Player's own close frame: length 3, kind 0x7f, flags 0, code 4.
  EXPECT_EQ(refused.written, (std::vector<std::uint8_t>{0x03, 0x00, 0x7f, 0x00, 0x04}));

  // Flag 0x80 makes the same kind skippable. The close 50 ms later shows that reading went on past
  // its body, and the empty `written` that a host's close gets no close frame in answer.
  const auto skipped = run_session(NetSessionRunnerScript{{{0ms, frame(42, 0x80, {1, 2})}, {50ms, frame(0x7f, 0, {1})}}});
  EXPECT_EQ(skipped.exit, net_session_runner_ended("host_ended", std::nullopt, 0));
  EXPECT_TRUE(skipped.written.empty());
}

// A datagram failure waits 500 ms for the control stream: a close code within
// that time decides; alone, the failure decides when the grace is over.
TEST(NetSessionRunner, ADatagramFailureWaitsForTheControlStream) {
  // The link fails at about 100 ms, so the grace runs to about 600 ms and the kick at 300 ms falls
  // inside it.
  const auto kicked = run_session(NetSessionRunnerScript{{{300ms, frame(0x7f, 0, {3})}}}, 100ms);
  EXPECT_EQ(kicked.exit, net_session_runner_ended("kicked", std::nullopt, 0));

  // No items and no end: the control stream stays silent, and the loss comes at 100 + 500 = 600 ms
  // at the earliest.
  const auto alone = run_session(NetSessionRunnerScript{}, 100ms);
  EXPECT_EQ(alone.exit, (SessionExit{SessionExit::Lost{"the carrier ended", true}}));
  EXPECT_GE(alone.took, 600ms);
  EXPECT_LT(alone.took, 3s);
}

TEST(NetSessionRunner, TheControlStreamsEndIsALoss) {
  // With no items the first read already reports the end; no close code was seen, so it is a loss
  // and not an end.
  const auto out = run_session(NetSessionRunnerScript{{}, true});
  EXPECT_EQ(out.exit, (SessionExit{SessionExit::Lost{"the host closed the control stream", true}}));
}

TEST(NetSessionRunner, LeaveAndRenewCommands) {
  const auto left = run_session(NetSessionRunnerScript{}, std::nullopt, [](NetSenders& tx) {
    (void)tx.net.try_send(NetCommand{NetCommand::Leave{}});
  });
  EXPECT_EQ(left.exit, net_session_runner_ended("quit_requested", std::nullopt, 0));
  // A close frame with code 1 tells the host that the Player is leaving.
  EXPECT_EQ(left.written, (std::vector<std::uint8_t>{0x03, 0x00, 0x7f, 0x00, 0x01}));
  EXPECT_EQ(left.close_reason, "quit");

  const auto renewed = run_session(NetSessionRunnerScript{}, std::nullopt, [](NetSenders& tx) {
    (void)tx.net.try_send(NetCommand{NetCommand::Renew{}});
  });
  EXPECT_EQ(renewed.exit, (SessionExit{SessionExit::Lost{"the model's state stopped arriving: a new link", true}}));
  EXPECT_EQ(renewed.close_reason, "renew");
  // A renewal closes the link but writes no close frame, unlike leaving.
  EXPECT_TRUE(renewed.written.empty());
}

// With nothing from the host, the tick sends clock pings: one at once, then
// every 100 ms.
TEST(NetSessionRunner, AnIdleSessionPingsEvery100Ms) {
  // Pings at 0, 100 and so on up to 1000 ms make 11 before the close at 1050 ms; the bounds of 9
  // and 12 leave room for late timers.
  const auto out = run_session(NetSessionRunnerScript{{{1050ms, frame(0x7f, 0, {1})}}});
  EXPECT_EQ(out.exit, net_session_runner_ended("host_ended", std::nullopt, 0));
  EXPECT_GE(out.datagrams.size(), 9u);
  EXPECT_LE(out.datagrams.size(), 12u);
  for (const auto& d : out.datagrams) {
    // Stops at a datagram of the wrong size before its third byte, the kind, is read.
    ASSERT_EQ(d.size(), brindlet_msp::ClockPing::size);
    EXPECT_EQ(d[2], brindlet_msp::ClockPing::kind);
  }
}

// Handlers that keep the connection's traffic: a receiver report on every
// report tick, the statistics after it, the event lines kept.
class NetSessionRunnerTraffic final : public SessionHandlers {
 public:
  NetSessionRunnerTraffic(const ConnectionContext& context, std::shared_ptr<std::vector<Event>> events)
      : traffic_(context, TrafficParts{{}, [events](const Event& e) { events->push_back(e); }, {}}) {
    // The track number the reports carry in their first byte, checked as `r[0]` in the test below.
    traffic_.sends().set_video_track(7);
  }
  Task<void> on_report() override {
    // Empty counters: reports must go out on time even when no video has been received.
    traffic_.report(ReceptionCounters{});
    co_return;
  }
  void on_stats() override { traffic_.emit_stats(); }

 private:
  SessionTraffic traffic_;
};

// Reports go out every 250 ms as 48-byte datagrams of the video track; the
// statistics come about once a second.
TEST(NetSessionRunner, ReportsEveryQuarterSecondAndStatisticsEverySecond) {
  auto events = std::make_shared<std::vector<Event>>();
  // Ticks at 250 to 2000 ms give 8 reports before the close at 2100 ms, and the statistics fall
  // due twice.
  const auto out = run_session(NetSessionRunnerScript{{{2100ms, frame(0x7f, 0, {1})}}}, std::nullopt, {},
                               [events](const ConnectionContext& context) {
                                 return std::make_unique<NetSessionRunnerTraffic>(context, events);
                               });
  std::vector<std::vector<std::uint8_t>> reports;
  for (const auto& d : out.datagrams) {
    // Clock pings share the same list, so the kind byte picks the reports out.
    if (d.size() > 2 && d[2] == ReceiverReport::kind) reports.push_back(d);
  }
  EXPECT_GE(reports.size(), 7u);
  EXPECT_LE(reports.size(), 9u);
  for (const auto& r : reports) {
    ASSERT_EQ(r.size(), ReceiverReport::size);
    EXPECT_EQ(r[0], 7);
    // The interval is two bytes, low byte first: 250 is stored as 250, 0 and 300 as 44, 1.
    const unsigned interval = r[4] | (r[5] << 8);
    EXPECT_GE(interval, 200u);
    EXPECT_LE(interval, 400u);
  }
  ASSERT_EQ(events->size(), 2u) << "at about 1 and 2 s";
  EXPECT_EQ(events->front().name(), "stats");
}

}  // namespace
}  // namespace brindlet_player::net
