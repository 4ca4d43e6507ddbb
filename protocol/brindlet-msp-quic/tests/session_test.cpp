// Sessions over a real native door on loopback: the Hello's subscriptions,
// the idle watch, the client's close, protocol errors on the wire and the
// control sender's close with its bye. The client runs on its own io_context
// so that a test can make it fall silent.
#include <gtest/gtest.h>

#include <thread>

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

class AdmitAll : public Acceptor {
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
    params.acceptor = std::make_shared<AdmitAll>();
    params.join = server::join_with(io_.get_executor(), sessions_);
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
            std::optional<DoorLimits> limits = std::nullopt, bool relay = false, bool sealed = false) {
    client_ = std::make_unique<DoorClient>(client_io_, door_->endpoint->local_port(), identity_.fingerprint());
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
    ASSERT_TRUE(pump([&] { return sessions_->size() == 1; }));
    auto joined = sessions_->try_recv();
    ASSERT_TRUE(joined);
    if (webtransport) {
      const auto& b = *joined->binding;
      joined->binding = std::make_shared<Binding>(b.link(), b.control(), b.datagram_prefix(), b.max_datagram(), true);
    }
    if (limits) joined->limits = *limits;
    if (relay) joined->relay_leg = server::RelayLegJoin{};
    handle_ = start(std::move(*joined), io_.get_executor(), timings);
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
  EXPECT_EQ(events(), (std::vector<SessionEvent>{event::Subscribe{sub("video", 30)}, event::Subscribe{sub("audio")},
                                                  event::Subscribe{sub("video", 60)}}));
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
}

TEST_F(SessionTest, ClientCloseEndsTheSessionWithBye) {
  join({}, false, {});
  client_->send_frame(0x7F, std::string_view("\x01", 1));
  ASSERT_TRUE(pump([&] { return client_->closed().has_value(); }));
  EXPECT_EQ(client_->closed()->code, 1u);
  EXPECT_EQ(client_->closed()->reason, "bye");
  EXPECT_EQ(events(), (std::vector<SessionEvent>{event::Signal{{SessionSignal::Kind::Ended, EndReason::ClientQuit}}}));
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

}  // namespace
