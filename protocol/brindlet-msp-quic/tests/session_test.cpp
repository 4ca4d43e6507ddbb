// Sessions over a real native door on loopback: the Hello's subscriptions,
// the idle watch, the client's close, protocol errors on the wire and the
// control sender's close with its bye. The client runs on its own io_context
// so that a test can make it fall silent.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brindlet_msp_quic/control_sender.hpp"
#include "brindlet_msp_quic/join.hpp"
#include "support/door_client.hpp"
#include "support/quic_fixture.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::test_support;
using namespace brindlet_msp_quic::session;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

class SessionAdmitAll : public Acceptor {
 public:
  JoinOutcome admit(const JoinRequest&) override { return Admitted{}; }
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_ = make_identity("host");
    sessions_ = std::make_shared<server::SessionChannel>();
    NativeDoorParams params;
    params.bind_address = boost::asio::ip::make_address("127.0.0.1");
    params.config_inputs.identity = &identity_;
    params.config_inputs.host_name = "studio";
    params.acceptor = std::make_shared<SessionAdmitAll>();
    // The door's own join, with this test's changes to the admitted join
    // before its session starts.
    params.join = [this](JoinStart start) {
      boost::asio::co_spawn(
          io_,
          [this, start]() -> boost::asio::awaitable<void> {
            auto joined = co_await server::join_connection(start);
            if (!joined) co_return;
            if (webtransport_) {
              const auto& b = *joined->binding;
              joined->binding =
                  std::make_shared<Binding>(b.link(), b.control(), b.datagram_prefix(), b.max_datagram(), true);
            }
            if (limits_) joined->limits = *limits_;
            if (relay_) joined->relay_leg = server::RelayLegJoin{};
            handle_ = start_session(std::move(*joined));
          },
          boost::asio::detached);
    };
    auto door = server::open_native_door(io_, params, 0);
    ASSERT_TRUE(door) << door.error().text();
    door_ = std::move(*door);
  }

  void TearDown() override {
    handle_.reset();
    client_.reset();
    if (door_) door_->endpoint->close();
    for (auto* io : {&io_, &client_io_}) {
      io->restart();
      io->poll();
    }
  }

  // Runs both sides until `done` or `limit`; `client_runs` false keeps the client silent.
  bool pump(const std::function<bool()>& done, milliseconds limit = seconds(20), bool client_runs = true) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= end) return false;
      io_.restart();
      io_.poll();
      if (client_runs) {
        client_io_.restart();
        client_io_.poll();
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }

  // Joins with a plain Hello listing `subscribe`, and starts the session.
  void join(std::vector<brindlet_msp::Subscribe> subscribe, bool webtransport, SessionTimings timings,
            std::optional<DoorLimits> limits = std::nullopt, bool relay = false, bool sealed = false,
            std::optional<milliseconds> client_idle = std::nullopt) {
    webtransport_ = webtransport;
    timings_ = timings;
    limits_ = limits;
    relay_ = relay;
    client_ = std::make_unique<DoorClient>(client_io_, door_->endpoint->local_port(), identity_.fingerprint(),
                                           std::nullopt, client_idle);
    ASSERT_TRUE(pump([&] { return client_->up(); }));
    client_->open();
    if (sealed) {
      client_->offer();
      auto answer = next();
      ASSERT_TRUE(answer);
      ASSERT_TRUE(client_->accept_answer(*answer, identity_.fingerprint()));
    }
    auto hello = test_hello();
    hello.subscribe = std::move(subscribe);
    client_->send_frame(0x01, hello.serialize());
    auto welcome = next();
    ASSERT_TRUE(welcome);
    ASSERT_EQ(welcome->kind, 0x02) << welcome->text();
    ASSERT_TRUE(pump([&] { return handle_.has_value(); }));
  }

  SessionHandle start_session(server::JoinedSession joined) {
    return start(std::move(joined), io_.get_executor(), timings_);
  }

  std::optional<ReceivedFrame> next(milliseconds limit = seconds(20)) {
    std::optional<ReceivedFrame> f;
    pump([&] { return (f = f ? f : client_->take_frame()).has_value() || client_->closed().has_value(); }, limit);
    if (!f) f = client_->take_frame();
    return f;
  }

  std::vector<SessionEvent> events() {
    std::vector<SessionEvent> out;
    while (auto e = handle_->events->try_recv()) out.push_back(std::move(*e));
    return out;
  }

  boost::asio::io_context io_;
  boost::asio::io_context client_io_;
  Identity identity_;
  std::shared_ptr<server::SessionChannel> sessions_;
  std::optional<NativeDoor> door_;
  std::unique_ptr<DoorClient> client_;
  std::optional<SessionHandle> handle_;
  bool webtransport_ = false;
  SessionTimings timings_;
  std::optional<DoorLimits> limits_;
  bool relay_ = false;
};

brindlet_msp::Subscribe sub(std::string track, std::optional<std::uint32_t> fps = std::nullopt) {
  brindlet_msp::Subscribe s;
  s.track = std::move(track);
  if (fps) {
    s.video.emplace();
    s.video->fps = fps;
  }
  return s;
}

TEST_F(SessionTest, DuplicateSubscribeInHelloGivesTwoEventsAndOneEntry) {
  join({sub("video", 30), sub("audio"), sub("video", 60)}, false, {});
  // Each says it is the Hello's own, not a later request of the viewer's.
  EXPECT_EQ(events(), (std::vector<SessionEvent>{event::Subscribe{sub("video", 30), true},
                                                  event::Subscribe{sub("audio"), true},
                                                  event::Subscribe{sub("video", 60), true}}));
  auto& shared = *handle_->control.shared();
  std::lock_guard lock(shared.subscriptions_mutex);
  ASSERT_EQ(shared.subscriptions.size(), 2u);
  EXPECT_EQ(shared.subscriptions.at("video"), sub("video", 60));
}

TEST_F(SessionTest, SilentBrowserSessionIsClosedForIdlenessNativeNever) {
  SessionTimings timings;
  timings.tick = milliseconds(50);
  timings.idle = milliseconds(600);
  join({}, true, timings);
  const auto started = Clock::now();
  ASSERT_TRUE(pump([&] { return client_->closed().has_value(); }, seconds(20)));
  EXPECT_GE(Clock::now() - started, milliseconds(550));
  EXPECT_EQ(client_->closed()->code, 5u);
  EXPECT_EQ(client_->closed()->reason, "peer idle");
  EXPECT_EQ(events(), (std::vector<SessionEvent>{event::Signal{{SessionSignal::Kind::Ended, EndReason::Timeout}}}));

  TearDown();
  SetUp();
  join({}, false, timings);
  EXPECT_FALSE(pump([&] { return client_->closed().has_value(); }, milliseconds(2000)));
  EXPECT_TRUE(events().empty());
}

TEST_F(SessionTest, FramesFromTheClientKeepABrowserSessionAlive) {
  SessionTimings timings;
  timings.tick = milliseconds(50);
  timings.idle = milliseconds(800);
  join({}, true, timings);
  for (int i = 0; i < 8; ++i) {
    client_->send_frame(0x05, R"({"track":"x"})");
    EXPECT_FALSE(pump([&] { return client_->closed().has_value(); }, milliseconds(300)));
  }
  EXPECT_EQ(events().size(), 8u);
}

TEST_F(SessionTest, UnknownKindOnTheWireClosesWithCodeFourUnlessFlagged) {
  join({}, false, {});
  client_->send(Bytes{2, 0, 40, 0x80});
  client_->send_frame(0x05, R"({"track":"x"})");
  ASSERT_TRUE(pump([&] { return handle_->events->size() != 0; }));
  client_->send(Bytes{2, 0, 40, 0x00});
  auto close = next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, 0x7F);
  EXPECT_EQ(close->body, Bytes{4});
  EXPECT_EQ(events(), (std::vector<SessionEvent>{event::Unsubscribe{"x"}}));
  // A peer that broke the protocol does not keep the session by staying on:
  // the connection closes too, with the same code.
  ASSERT_TRUE(pump([&] { return client_->closed().has_value(); }));
  EXPECT_EQ(client_->closed()->code, 4u);
  EXPECT_EQ(client_->closed()->reason, "protocol error");
}

TEST_F(SessionTest, ClientCloseEndsTheSessionWithBye) {
  join({}, false, {});
  client_->send_frame(0x7F, std::string_view("\x01", 1));
  ASSERT_TRUE(pump([&] { return client_->closed().has_value(); }));
  EXPECT_EQ(client_->closed()->code, 1u);
  EXPECT_EQ(client_->closed()->reason, "bye");
  // The close message is the viewer's own goodbye, told apart from a close of
  // the connection alone.
  EXPECT_EQ(events(),
            (std::vector<SessionEvent>{event::Signal{{SessionSignal::Kind::Ended, EndReason::ClientQuit, true}}}));
}

TEST_F(SessionTest, CloseWithABlockedWriterClosesTheConnectionAfterTwoSeconds) {
  SessionTimings timings;
  timings.control_finish = seconds(30);  // the writer waits far longer for a peer that does not answer
  join({}, false, timings);
  auto link = handle_->control.shared()->binding->link();
  const auto asked = Clock::now();
  handle_->control.close(5);
  // The client is silent, so the control writer stays blocked on its close frame
  // until the bye deadline closes the connection. Once it is closed the writer
  // may give up at any moment, so only its state before that counts.
  bool writer_gave_up_first = false;
  ASSERT_TRUE(pump(
      [&] {
        if (link->is_closed()) return true;
        if (handle_->control.shared()->control_closed->raised()) writer_gave_up_first = true;
        return false;
      },
      seconds(20), false));
  const auto took = Clock::now() - asked;
  EXPECT_GE(took, milliseconds(1950));
  EXPECT_LT(took, seconds(6));
  EXPECT_FALSE(writer_gave_up_first);
  ASSERT_TRUE(pump([&] { return client_->closed().has_value(); }));
  EXPECT_EQ(client_->closed()->code, 5u);
  EXPECT_EQ(client_->closed()->reason, "bye");
}

TEST_F(SessionTest, RelaySessionsRunUnderTheBrowserDoorsLimits) {
  join({}, false, {}, DoorLimits::none(), true);
  const auto& limits = handle_->control.shared()->limits;
  EXPECT_EQ(limits.input_limit, 1000u);
  EXPECT_EQ(limits.subscribe_limit, 10u);
  EXPECT_EQ(limits.recovery.keyframe_interval, milliseconds(500));
  TearDown();
  SetUp();
  join({}, false, {}, DoorLimits::none(), false);
  EXPECT_FALSE(handle_->control.shared()->limits.input_limit.has_value());
}

TEST_F(SessionTest, AFrameTheWriterCannotSealClosesTheSession) {
  join({}, false, {}, std::nullopt, false, true);
  // A frame whose length field disagrees with its size cannot be sealed.
  ASSERT_TRUE(handle_->control.shared()->control->offer({9, 0, 12, 0, 1}));
  ASSERT_TRUE(pump([&] { return client_->closed().has_value(); }));
  EXPECT_EQ(client_->closed()->code, 2u);
  EXPECT_EQ(client_->closed()->reason, "control write failed");
  EXPECT_EQ(events(), (std::vector<SessionEvent>{event::Signal{{SessionSignal::Kind::Ended, EndReason::TransportLost}}}));
}

std::vector<EndReason> ends(const std::vector<SessionEvent>& events) {
  std::vector<EndReason> out;
  for (const auto& e : events) {
    if (auto* s = std::get_if<event::Signal>(&e); s && s->signal.kind == SessionSignal::Kind::Ended) {
      out.push_back(*s->signal.reason);
    }
  }
  return out;
}

TEST_F(SessionTest, AQuicIdleTimeoutEndsTheSessionWithTimeout) {
  join({}, false, {}, std::nullopt, false, false, milliseconds(1000));
  const auto& shared = *handle_->control.shared();
  // The client falls silent; its 1 s idle limit is the connection's.
  ASSERT_TRUE(pump([&] { return shared.binding->is_closed(); }, seconds(20), false));
  ASSERT_TRUE(pump([&] { return shared.closing.load(); }, seconds(5), false));
  EXPECT_EQ(ends(events()), std::vector<EndReason>{EndReason::Timeout});
}

TEST_F(SessionTest, AnApplicationCloseFromTheClientEndsTheSessionWithClientQuit) {
  join({}, false, {});
  const auto& shared = *handle_->control.shared();
  client_->connection().close(7, "gone");
  ASSERT_TRUE(pump([&] { return shared.closing.load(); }));
  const auto seen = events();
  EXPECT_EQ(ends(seen), std::vector<EndReason>{EndReason::ClientQuit});
  // A close without the close message is no goodbye.
  for (const auto& e : seen) {
    if (const auto* signal = std::get_if<event::Signal>(&e)) {
      EXPECT_FALSE(signal->signal.goodbye);
    }
  }
}

TEST_F(SessionTest, DatagramsAndTrackStreamsReachTheSessionOverQuic) {
  join({}, false, {});
  auto& shared = *handle_->control.shared();
  {
    std::lock_guard lock(shared.tracks_mutex);
    LiveTrack model;
    model.name = "model";
    model.number = 8;
    model.track_class = brindlet_msp::TrackClass::records;
    model.direction = brindlet_msp::Direction::client_to_host;
    ASSERT_TRUE(shared.live.add(model));
  }
  // A record on a track stream of the client's.
  auto stream = client_->connection().open_stream(false, 0);
  ASSERT_TRUE(stream);
  Bytes bytes = {8, 0, 6, 0, 17, 0, 0, 0, 8, 0, 4, 0, 3, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 42};
  ASSERT_TRUE(client_->connection().write(*stream, bytes));
  ASSERT_TRUE(pump([&] { return handle_->events->size() != 0; }));
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<event::Record>(got[0]).body, Bytes{42});
  EXPECT_EQ(std::get<event::Record>(got[0]).header.sequence, 5u);

  // A clock probe gets its reply.
  Bytes probe = {0, 0, 48, 1, 7, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(client_->connection().send_datagram(probe), quic::DatagramSend::Queued);
  std::optional<std::vector<std::uint8_t>> reply;
  ASSERT_TRUE(pump([&] { return (reply = client_->connection().take_datagram()).has_value(); }));
  ASSERT_EQ(reply->size(), 32u);
  EXPECT_EQ((*reply)[2], 49);
  EXPECT_EQ((*reply)[4], 7);
}

}  // namespace
