// The relay legs against an in-process fake relay on loopback: the idle leg's
// attach, the asks and answers on it, hosting off, participant legs and a
// viewer's whole join through the relay.
//
// The fake relay serves "msp-relay/1" to the host's legs and "msp/2" to
// viewers; once a participant leg is attached for a viewer it splices the two
// connections (control stream bytes and datagrams both ways), as the service
// does.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/relay_tasks.hpp"
#include "support/door_client.hpp"
#include "support/fake_relay.hpp"
#include "support/log_capture.hpp"
#include "support/quic_fixture.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::relay_leg;
using namespace brindlet_msp_quic::test_support;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Admits every join and keeps what the request said about the relay, so a test can check it after
// the session is up.
class RelayLegsTestAcceptor : public Acceptor {
 public:
  int asked = 0;
  bool via_relay = false;
  std::optional<std::string> relay_address;
  JoinOutcome admit(const JoinRequest& r) override {
    ++asked;
    via_relay = r.via_relay;
    relay_address = r.relay_address;
    return Admitted{};
  }
};

// Host, fake relay and viewers share one io_context, and it is driven from the test's own thread.
// Nothing moves between two calls of pump, so a test can change the relay or the parts there
// without locking. Settings in parts_ have to be in place before supervise() is called.
class RelayLegsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_identity_ = make_identity("host");
    relay_identity_ = make_identity("relay");
    fill_host_parts(parts_, host_identity_, relay_identity_);
    // Set after the fill, so that this recording acceptor is the one the host parts end up with.
    parts_.acceptor = acceptor_;
  }

  // Hosting is closed first so the supervisor can end, then the viewers and the relay go while io_
  // still exists. A stopped io_context runs no handlers until restart(). The last wait has a
  // condition that never holds, so it gives pending closes and coroutines their full 300 ms to
  // finish.
  void TearDown() override {
    if (!hosting_->closed()) hosting_->close();
    clients_.clear();
    relay_.reset();
    io_.restart();
    run_until(io_, [] { return false; }, milliseconds(300));
  }

  // Port 0 lets the system choose a free port, which is then copied into the host's config. Call
  // it before supervise(), or the host has no relay port to dial.
  void start_relay(std::uint16_t port = 0) {
    relay_ = std::make_unique<FakeRelay>(io_, relay_identity_, port);
    parts_.config.port = relay_->port();
  }

  // Only queues the coroutine; it starts running with the next pump. Being detached, it reports
  // nothing back, so tests watch the status, the log and the relay's side instead.
  void supervise() { boost::asio::co_spawn(io_, relay_leg::supervise(parts_, hosting_), boost::asio::detached); }

  bool pump(const std::function<bool()>& done, milliseconds limit = seconds(20)) {
    return run_until(io_, done, limit);
  }

  // The idle leg as the relay sees it, once attached.
  std::shared_ptr<Side> idle_leg() {
    // These are EXPECTs because a gtest ASSERT returns void and can't be used in a function with a
    // result. Callers therefore check the returned pointer themselves.
    EXPECT_TRUE(pump([&] { return parts_.status->attached.load(); }));
    EXPECT_FALSE(relay_->legs.empty());
    // The idle leg is the first to connect, so it sits at the front; a participant leg comes after
    // it at index 1.
    return relay_->legs.empty() ? nullptr : relay_->legs.front();
  }

  // Waits for one frame and returns nothing if the limit passes first. The condition may be
  // evaluated again after it has succeeded, so a frame already held is kept; calling take() once
  // more would lose it.
  std::optional<RelayFrame> next(Side& s, milliseconds limit = seconds(20)) {
    std::optional<RelayFrame> f;
    pump([&] { return (f = f ? f : s.take()).has_value(); }, limit);
    return f;
  }

  // Doubled braces are fmt's way to write a literal brace. The address goes in without escaping,
  // so it must not contain quotes or backslashes.
  static std::string ask(std::uint32_t leg, std::string_view address) {
    return fmt::format(R"({{"v":1,"leg":{},"token":"viewer-token","address":"{}"}})", leg, address);
  }

  // Declared first so that it is destroyed last, after the relay and the viewers that were built
  // on it.
  boost::asio::io_context io_;
  Identity host_identity_, relay_identity_;
  std::shared_ptr<RelayLegsTestAcceptor> acceptor_ = std::make_shared<RelayLegsTestAcceptor>();
  RelayParts parts_;
  std::shared_ptr<HostingWatch> hosting_ = std::make_shared<HostingWatch>();
  std::unique_ptr<FakeRelay> relay_;
  std::vector<std::unique_ptr<DoorClient>> clients_;
};

TEST_F(RelayLegsTest, IdleLegAttachesAsHostOverQuic) {
  start_relay();
  LogCapture log(log_target);
  supervise();
  auto leg = idle_leg();
  ASSERT_TRUE(leg);
  // An idle leg's attach body has no leg member; a participant leg's body ends with one. The fake
  // relay's answer functions in the later tests tell the two apart by that.
  EXPECT_EQ(*leg->attach, R"({"v":1,"slug":"studio-7","role":"host","token":"host-secret-token"})");
  EXPECT_EQ(leg->conn->alpn(), "msp-relay/1");
  EXPECT_EQ(parts_.status->attaches.load(), 1u);
  EXPECT_FALSE(parts_.status->over_tcp.load());
  EXPECT_NE(log.text().find("relay: idle leg attached relay=127.0.0.1 slug=studio-7 over=Quic"), std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("host-secret-token"), std::string::npos) << "the token never reaches the log";
}

TEST_F(RelayLegsTest, AsksAreAnsweredOnTheIdleLeg) {
  start_relay();
  // Refuses a single token and lets the rest through, so the busy answers below must come from the
  // address or the gate and not from this check.
  parts_.check = [](std::string_view token, std::string_view) -> std::optional<std::string> {
    if (token == "no-visit") return "not_invited";
    return std::nullopt;
  };
  // Four viewers from one address are already joining.
  std::vector<HandshakePermit> busy;
  // Takes the four places directly from the gate instead of running four joins. The permits live
  // until the test ends, which is why the total is still 4 in the last check.
  for (int i = 0; i < 4; ++i) busy.push_back(*parts_.gate->enter(boost::asio::ip::make_address("198.51.100.9")));
  supervise();
  auto leg = idle_leg();
  ASSERT_TRUE(leg);

  struct Case {
    std::string body;
    std::optional<std::string> answer;  // nothing: no answer at all
  };
  const Case cases[] = {
      {ask(7, "203.0.113.5"), R"({"v":1,"leg":7,"ok":false,"code":"busy"})"},       // no port
      {ask(8, "198.51.100.9:4000"), R"({"v":1,"leg":8,"ok":false,"code":"busy"})"},  // a fifth from one address
      {"this is no json", std::nullopt},
      {R"({"v":1,"leg":9,"token":"no-visit","address":"203.0.113.5:1"})",
       R"({"v":1,"leg":9,"ok":false,"code":"not_invited"})"},
  };
  // Running totals: a refusal raises both counters, while a body that can't be parsed raises
  // neither and gets no answer.
  std::uint64_t asks = 0, refused = 0;
  for (const auto& c : cases) {
    // Asks travel to the host as kind 0x76 and its answers come back as kind 0x77, both on the
    // idle leg.
    leg->send_frame(0x76, c.body);
    if (c.answer) {
      auto f = next(*leg);
      ASSERT_TRUE(f) << c.body;
      EXPECT_EQ(f->kind, 0x77);
      EXPECT_EQ(f->body, *c.answer);
      ++asks;
      ++refused;
    } else {
      // Silence can only be shown by waiting, so this case costs the full 500 ms when it passes.
      EXPECT_FALSE(next(*leg, milliseconds(500))) << c.body;
    }
    // Neither a refusal nor an unreadable body may cost the host its idle leg, since the next ask
    // arrives on the same one.
    ASSERT_FALSE(leg->closed) << leg->closed->code << " " << leg->closed->reason;
    EXPECT_EQ(parts_.status->asks.load(), asks) << c.body;
    EXPECT_EQ(parts_.status->refused.load(), refused) << c.body;
    EXPECT_TRUE(parts_.status->attached.load()) << c.body;
  }
  // A refused ask must not lead to a participant leg being opened.
  EXPECT_EQ(parts_.status->legs.load(), 0u);
  EXPECT_EQ(parts_.gate->total(), 4u) << "refusals hold no gate place";
}

TEST_F(RelayLegsTest, HostingOffClosesTheQuicIdleLegAndEndsTheSupervisor) {
  start_relay();
  supervise();
  auto leg = idle_leg();
  ASSERT_TRUE(leg);
  hosting_->set_off(true);
  ASSERT_TRUE(pump([&] { return leg->closed.has_value(); }));
  // The relay has to see a deliberate application close with code 0 and a reason, not a connection
  // that was lost or timed out.
  EXPECT_EQ(leg->closed->kind, quic::CloseInfo::Kind::Application);
  EXPECT_EQ(leg->closed->code, 0u);
  EXPECT_EQ(leg->closed->reason, "hosting off");
  EXPECT_FALSE(parts_.status->attached.load());
  // Runs on for 300 ms with a condition that never holds, so that an immediate new attach would
  // have time to show up in the relay's list.
  pump([] { return false; }, milliseconds(300));
  EXPECT_EQ(relay_->legs.size(), 1u) << "no new attach after the end";
}

TEST_F(RelayLegsTest, HostingOffDuringThePauseEndsAtOnce) {
  // Nothing listens on the relay's port: every attach fails.
  auto silent = server::bind_udp(boost::asio::ip::make_address("127.0.0.1"), 0);
  ASSERT_TRUE(silent);
  // The socket was bound only to learn a free port number; it is closed again before the
  // supervisor dials that port.
  parts_.config.port = *server::bound_port(silent->get());
  silent->reset();  // the port now answers with ICMP, the QUIC layer keeps trying
  // Shortens the wait for an answer so that the first attempt fails quickly and the pause begins.
  parts_.times.connect_limit = milliseconds(200);
  LogCapture log(log_target);
  bool ended = false;
  // The lambda captures nothing and gets everything as parameters. Parameters are copied into the
  // coroutine's frame, while captures would vanish with the temporary closure before the coroutine
  // first resumes. The wrapper exists to record when supervise returns.
  boost::asio::co_spawn(
      io_,
      [](RelayParts parts, std::shared_ptr<HostingWatch> hosting, bool* done) -> boost::asio::awaitable<void> {
        co_await relay_leg::supervise(std::move(parts), std::move(hosting));
        *done = true;
      }(parts_, hosting_, &ended),
      boost::asio::detached);
  // This log text marks the start of the pause, which is the moment the test needs to catch.
  ASSERT_TRUE(pump([&] { return log.text().find("trying again") != std::string::npos; }));
  EXPECT_NE(log.text().find("e=no answer from 127.0.0.1:"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("wait=1s"), std::string::npos) << log.text();
  // The pause lasts 1 s, so ending in under 500 ms shows that hosting off wakes the supervisor
  // instead of being noticed when the pause runs out.
  const auto off = Clock::now();
  hosting_->set_off(true);
  ASSERT_TRUE(pump([&] { return ended; }));
  EXPECT_LT(Clock::now() - off, milliseconds(500));
}

TEST_F(RelayLegsTest, ParticipantLegWithoutFirstFrameIsClosedAfterFiveSeconds) {
  start_relay();
  // Tells the participant leg it has a peer, but the test never splices in a viewer. The host is
  // thus left waiting for a key offer that doesn't come.
  relay_->answer = [](const std::string& body) -> std::optional<std::string> {
    if (body.find("\"leg\":") == std::string::npos) return R"({"v":1,"peer":false})";
    return R"({"v":1,"peer":true})";
  };
  LogCapture log(log_target);
  supervise();
  auto idle = idle_leg();
  ASSERT_TRUE(idle);
  idle->send_frame(0x76, ask(7, "203.0.113.5:1000"));
  auto answer = next(*idle);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"v":1,"leg":7,"ok":true})");
  // The leg is listed before its attach request has been read, so both conditions are needed
  // before attach may be dereferenced.
  ASSERT_TRUE(pump([&] { return relay_->legs.size() == 2 && relay_->legs[1]->attach; }));
  auto participant = relay_->legs[1];
  EXPECT_EQ(*participant->attach,
            R"({"v":1,"slug":"studio-7","role":"host","token":"host-secret-token","leg":7})");
  EXPECT_EQ(parts_.status->legs.load(), 1u);
  // The permit from the accepted ask stays with the leg during the handshake, counted under the
  // address without its port.
  EXPECT_EQ(parts_.gate->count(boost::asio::ip::make_address("203.0.113.5")), 1u);
  // Read only after the relay has seen the attach, so the host's five seconds may have begun
  // slightly earlier; the lower bound of 4900 ms allows for that. The upper bound is wide to
  // tolerate a slow machine.
  const auto attached_at = Clock::now();
  ASSERT_TRUE(pump([&] { return participant->closed.has_value(); }, seconds(30)));
  const auto after = Clock::now() - attached_at;
  EXPECT_GE(after, milliseconds(4900));
  EXPECT_LT(after, seconds(15));
  EXPECT_EQ(participant->closed->code, 5u);
  EXPECT_EQ(participant->closed->reason, "no key offer");
  // The relay can see the close before the host has finished with the leg, so the count is waited
  // for rather than read at once.
  ASSERT_TRUE(pump([&] { return parts_.status->legs.load() == 0; }));
  EXPECT_EQ(parts_.gate->total(), 0u);
  EXPECT_NE(log.text().find("relay: participant leg failed leg=7 e=no KeyOffer within 5 s"), std::string::npos)
      << log.text();
}

TEST_F(RelayLegsTest, ARefusedParticipantAttachEndsTheLeg) {
  start_relay();
  // Returning nothing for a participant leg keeps the fake relay silent, which leaves the test
  // free to send the refusal itself.
  relay_->answer = [](const std::string& body) -> std::optional<std::string> {
    if (body.find("\"leg\":") == std::string::npos) return R"({"v":1,"peer":false})";
    return std::nullopt;  // answered below with a refusal
  };
  LogCapture log(log_target);
  supervise();
  auto idle = idle_leg();
  ASSERT_TRUE(idle);
  idle->send_frame(0x76, ask(3, "203.0.113.5:1000"));
  ASSERT_TRUE(pump([&] { return relay_->legs.size() == 2 && relay_->legs[1]->attach; }));
  // A frame of kind 126 with a status and an error, sent where the attach answer is expected,
  // makes the host give up on this leg.
  relay_->legs[1]->send_frame(126, R"({"status":404,"error":"no_viewer","message":"gone"})");
  ASSERT_TRUE(pump([&] { return parts_.status->legs.load() == 0; }));
  EXPECT_NE(log.text().find("relay: participant leg failed leg=3 e=refused: "), std::string::npos) << log.text();
  // A leg that fails at its attach gives its handshake place back as well.
  EXPECT_EQ(parts_.gate->total(), 0u);
}

// A viewer joins through the relay end to end: key offer, sealed Hello,
// Welcome, then datagrams both ways through the splice.
TEST_F(RelayLegsTest, AViewerJoinsThroughTheRelay) {
  start_relay();
  // The participant's answer names the viewer's address and a budget but no max_datagram, so the
  // default limit is what the session should end up with.
  relay_->answer = [](const std::string& body) -> std::optional<std::string> {
    if (body.find("\"leg\":") == std::string::npos) return R"({"v":1,"peer":false})";
    return R"({"v":1,"peer":true,"address":"203.0.113.5:1000","budget_kbps":8000})";
  };
  supervise();
  auto idle = idle_leg();
  ASSERT_TRUE(idle);

  // The viewer reaches the relay and offers its key; the relay holds the bytes.
  auto& viewer = *clients_.emplace_back(
      std::make_unique<DoorClient>(io_, relay_->viewer_port(), relay_identity_.fingerprint()));
  // Both ends are waited for: the viewer's handshake may finish before the relay has listed the
  // connection.
  ASSERT_TRUE(pump([&] { return viewer.up() && !relay_->viewers.empty(); }));
  viewer.open();
  viewer.offer();
  // The offer must already be waiting at the relay before the host is asked, so the splice has to
  // pass on bytes that arrived before it existed.
  ASSERT_TRUE(pump([&] { return !relay_->viewers.front()->in.empty(); }));

  // The relay asks; the host answers and opens the participant leg; the relay
  // joins it to the viewer.
  idle->send_frame(0x76, ask(11, "203.0.113.5:1000"));
  ASSERT_TRUE(next(*idle));
  ASSERT_TRUE(pump([&] { return relay_->legs.size() == 2 && relay_->legs[1]->attach; }));
  // Joined only once the leg has attached; until then there is no host side to carry the viewer's
  // bytes to.
  FakeRelay::splice(relay_->legs[1], relay_->viewers.front());

  std::optional<ReceivedFrame> key_answer;
  // Holds on to the first frame taken, in the same way as next(), so a repeated check can't
  // swallow the one after it.
  ASSERT_TRUE(pump([&] { return (key_answer = key_answer ? key_answer : viewer.take_frame()).has_value(); }));
  EXPECT_EQ(key_answer->kind, 0x73);
  const std::string slug = "studio-7";
  // The viewer's QUIC connection ends at the relay and was given the relay's fingerprint. The host
  // proves itself here instead, by a key answer checked against its own fingerprint and the slug.
  ASSERT_TRUE(viewer.accept_answer(*key_answer, host_identity_.fingerprint(), Bytes(slug.begin(), slug.end())))
      << "the host signed a transcript bound to the slug";
  // Sent only after the key answer was accepted, because the Hello travels sealed.
  viewer.send_frame(0x01, test_hello().serialize());
  std::optional<ReceivedFrame> welcome;
  ASSERT_TRUE(pump([&] { return (welcome = welcome ? welcome : viewer.take_frame()).has_value(); }));
  EXPECT_EQ(welcome->kind, 0x02) << welcome->text();

  auto joined = parts_.sessions->try_recv();
  // The session may already be there or may still need the loop to run. Testing joined first keeps
  // a later check from receiving again and overwriting it.
  ASSERT_TRUE(pump([&] { return joined || (joined = parts_.sessions->try_recv()); }));
  EXPECT_TRUE(acceptor_->via_relay);
  EXPECT_EQ(acceptor_->relay_address, "203.0.113.5:1000");
  EXPECT_TRUE(joined->relayed) << "the session says it came over a relay leg";
  auto shared = joined->control.shared();
  auto bound = shared->binding;
  // No max_datagram from the relay: 1200, or the path's own limit when smaller.
  EXPECT_EQ(bound->max_datagram(), std::min<std::size_t>(1200, bound->link()->max_datagram_size()));
  // Leaves room for the 900-byte media datagram sent further down.
  EXPECT_GT(bound->max_datagram(), 1000u);
  EXPECT_EQ(parts_.gate->total(), 0u) << "a joined relayed session holds no handshake place";
  // The two counts part ways here: the handshake place is free again, but the leg goes on counting
  // for as long as it carries the session.
  EXPECT_EQ(parts_.status->legs.load(), 1u);

  // Media datagrams: host to viewer and back.
  const Bytes media(900, 0x42);
  ASSERT_EQ(bound->link()->send_datagram(media), binding::DatagramSent::Queued);
  std::optional<Bytes> at_viewer;
  ASSERT_TRUE(pump([&] { return (at_viewer = at_viewer ? at_viewer : viewer.connection().take_datagram()).has_value(); }));
  EXPECT_EQ(*at_viewer, media);
  // The session's own datagram reader takes the viewer's datagrams: an unsealed
  // one on this sealed session is counted as refused.
  const Bytes unsealed(40, 0x17);
  // Sent straight on the connection, so it goes out without the session's seal. The counter
  // reaching 1 also shows that viewer datagrams cross the splice and reach the host's session.
  ASSERT_EQ(viewer.connection().send_datagram(unsealed), quic::DatagramSend::Queued);
  ASSERT_TRUE(pump([&] { return shared->counters.refused_datagrams.load() == 1; }));

  // The leg stays until the session's connection ends.
  viewer.connection().close(0, "bye");
  // The test closes the host's connection from the relay's side itself, and the leg count falls to
  // zero after that.
  relay_->legs[1]->conn->close(0, "viewer left");
  ASSERT_TRUE(pump([&] { return parts_.status->legs.load() == 0; }));
}

}  // namespace
