// Both relay arms end to end through the relay legs' fake relay: the host side
// keeps its idle leg attached there; the Player's arm attaches as participant
// (over QUIC, or over the WebSocket carrier, which the fake relay bridges to
// the host's QUIC leg); the relay asks the host on the idle leg, splices the
// participant leg it opens to the Player, and the test join with the slug as
// binding gets the host's Welcome. The Player's own join over the relay QUIC
// arm seals the control channel before its Hello and is welcomed the same way.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_msp_quic/race.hpp"
#include "brindlet_msp_quic/relay_tasks.hpp"
#include "brindlet_player/net/connect.hpp"
#include "brindlet_reach/ws.hpp"
#include "support/fake_relay.hpp"
#include "support/quic_fixture.hpp"
#include "support/run.hpp"
#include "support/test_join.hpp"
#include "support/ws_server.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::relay_leg;
using namespace brindlet_msp_quic::test_support;
namespace asio = boost::asio;
namespace ws = brindlet_reach::ws;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Records what the host was told about the route. The flag starts false, so finding it true later
// also shows that the join reached admit.
class AdmitAll : public Acceptor {
 public:
  bool via_relay = false;
  JoinOutcome admit(const JoinRequest& r) override {
    via_relay = r.via_relay;
    return Admitted{};
  }
};

// Leg 11 is how on_attach later recognises the leg the host opens in reply to this request.
const char* const ask_body = R"({"v":1,"leg":11,"token":"viewer-token","address":"203.0.113.5:1000"})";
// Sent to both ends of the splice. Its budget of 8000 is the value the QUIC arm test reads back
// from the arrival.
const char* const attached = R"({"v":1,"peer":true,"address":"203.0.113.5:1000","budget_kbps":8000})";

class RaceRelayJoinTest : public ::testing::Test {
 protected:
  // Order matters: the relay must exist before its port goes into the config, and both callbacks
  // must be set before the host starts to attach. The final wait makes sure that an idle leg is
  // there for ask_host.
  void SetUp() override {
    fill_host_parts(parts_, host_id_, relay_id_);
    parts_.acceptor = acceptor_;
    relay_ = std::make_unique<FakeRelay>(io_, relay_id_);
    parts_.config.port = relay_->port();
    // The host's idle leg waits; its participant leg and the Player's are
    // answered once both are there.
    relay_->answer = [](const std::string& body) -> std::optional<std::string> {
      // The leg number is tested first, so such a body is answered at once whatever else it holds.
      // The Player's request gets nullopt, which holds its answer back until on_attach sends it.
      // What remains is the idle leg, told that no peer is there yet.
      if (body.find("\"leg\":") != std::string::npos) return attached;
      if (body.find("participant") != std::string::npos) return std::nullopt;
      return R"({"v":1,"peer":false})";
    };
    relay_->on_attach = [this](const std::shared_ptr<Side>& side) {
      const std::string& body = *side->attach;
      // The Player's attach is stored and triggers the ask; the host then opens leg 11, which
      // lands in the second branch. "participant" is tested first here, so a host request
      // containing that word would be taken for the Player's.
      if (body.find("participant") != std::string::npos) {
        quic_viewer_ = side;
        ask_host();
      } else if (body.find("\"leg\":11") != std::string::npos) {
        host_leg_ = side;
        if (quic_viewer_) {
          // The answer goes out before the splice, so the Player reads it ahead of any byte from
          // the host.
          quic_viewer_->send_frame(113, attached);
          FakeRelay::splice(host_leg_, quic_viewer_);
        }
      }
    };
    boost::asio::co_spawn(io_, relay_leg::supervise(parts_, hosting_), boost::asio::detached);
    ASSERT_TRUE(run_until(io_, [&] { return parts_.status->attached.load(); }));
  }

  void TearDown() override {
    if (!hosting_->closed()) hosting_->close();
    for (auto& s : servers_) s->drop();
    relay_.reset();
    // A context that has run out of work or been stopped would return at once from a new run.
    // After the restart, the predicate that is never true keeps it running for 300 ms, letting the
    // closed tasks unwind while the members they use still exist.
    io_.restart();
    run_until(io_, [] { return false; }, milliseconds(300));
  }

  // The front leg is the idle one, because SetUp waits for it to attach before any test asks.
  // Calling this with no legs would read an empty container.
  void ask_host() { relay_->legs.front()->send_frame(0x76, ask_body); }

  race::RelayInputs inputs() const {
    race::RelayInputs r;
    r.quic_host = "127.0.0.1";
    r.quic_port = relay_->port();
    // This pin is the relay's fingerprint; join() checks the host's own, since the two hops have
    // different identities.
    r.pin = relay_id_.fingerprint();
    r.slug = "studio-7";
    r.token = "viewer-token";
    return r;
  }

  std::expected<JoinAnswer, std::string> join(race::RaceWinner& arrival) {
    const auto player = make_identity("player");
    return reach_test::run_task(
        io_, test_join(*arrival.control, host_id_.fingerprint(), {player.chain, player.key.der}, test_hello(),
                       "studio-7"),
        milliseconds(20000));
  }

  // The WebSocket side of the relay: the Player's carrier, bridged to the
  // host's participant leg once that has attached.
  asio::awaitable<void> ws_relay(reach_test::WsServer* server) {
    if (!co_await server->accept()) co_return;
    Bytes stream;
    std::size_t attach_end = 0;
    for (;;) {
      auto m = co_await server->recv();
      if (m.kind != reach_test::Message::Kind::Binary) co_return;
      auto f = ws::parse_frame(m.bytes);
      if (!f || f->kind != ws::kind_primary) continue;
      // Once the host's leg is bridged, payloads pass through untouched. Until then they are
      // gathered below, since an attach request may be split over several messages.
      if (host_leg_ && host_leg_->forward) {
        host_leg_->write(Bytes(f->payload.begin(), f->payload.end()));
        continue;
      }
      stream.insert(stream.end(), f->payload.begin(), f->payload.end());
      // The leading length counts what follows its own two bytes, and the body starts at offset 4.
      // For the 69-byte request these tests expect, the length is 71 and attach_end becomes 73, so
      // the body is bytes 4 to 72. A nonzero attach_end also marks the request as read, so the
      // host is asked once.
      if (attach_end == 0 && stream.size() >= 4 && stream.size() >= 2u + brindlet_msp::load_u16(stream.data())) {
        attach_end = 2u + brindlet_msp::load_u16(stream.data());
        ws_ask_ = std::string(stream.begin() + 4, stream.begin() + static_cast<std::ptrdiff_t>(attach_end));
        ask_host();
      }
    }
  }

  // Writes what the host's leg sends to the carrier, one message at a time.
  asio::awaitable<void> ws_writer(reach_test::WsServer* server) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      while (!to_ws_.empty()) {
        // The entry is moved out and popped before the send suspends, because the relay's callback
        // may add to the queue meanwhile. Awaiting each send keeps the messages in order.
        auto bytes = std::move(to_ws_.front());
        to_ws_.pop_front();
        if (!co_await server->send_checked(ws::build_frame(0, ws::kind_primary, bytes))) co_return;
      }
      // Nothing signals a new entry, so an empty queue is looked at again every 2 ms. The loop
      // ends when a send fails.
      timer.expires_after(milliseconds(2));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // Declared first and so destroyed last, after the relay and the servers that were built on it.
  asio::io_context io_;
  Identity host_id_ = make_identity("host");
  Identity relay_id_ = make_identity("relay");
  std::shared_ptr<AdmitAll> acceptor_ = std::make_shared<AdmitAll>();
  RelayParts parts_;
  std::shared_ptr<HostingWatch> hosting_ = std::make_shared<HostingWatch>();
  std::unique_ptr<FakeRelay> relay_;
  std::shared_ptr<Side> quic_viewer_, host_leg_;
  // The carrier coroutines hold raw pointers to these servers, so they stay here until the fixture
  // goes.
  std::vector<std::unique_ptr<reach_test::WsServer>> servers_;
  std::optional<std::string> ws_ask_;
  std::deque<Bytes> to_ws_;
};

TEST_F(RaceRelayJoinTest, TheRelayQuicArmJoinsTheHostThroughTheRelay) {
  auto arrival = reach_test::run_task(io_, race::relay_quic_arm(inputs()), milliseconds(20000));
  ASSERT_TRUE(arrival) << arrival.error();
  ASSERT_TRUE(quic_viewer_);
  EXPECT_EQ(*quic_viewer_->attach, R"({"v":1,"slug":"studio-7","role":"participant","token":"viewer-token"})");
  ASSERT_TRUE(arrival->relay);
  EXPECT_EQ(arrival->relay->budget_kbps, 8000u);
  auto answer = join(*arrival);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->kind, 0x02) << answer->body;
  EXPECT_TRUE(acceptor_->via_relay);
}

TEST_F(RaceRelayJoinTest, TheRelayWebSocketArmJoinsTheHostThroughTheRelay) {
  servers_.push_back(std::make_unique<reach_test::WsServer>(io_, reach_test::ServerOptions{}));
  auto* server = servers_.back().get();
  // Replaces the callback from SetUp: the Player does not attach to the fake relay here, so only
  // the host's leg counts, and ws_relay does the asking. The answer function from SetUp still
  // serves the host.
  relay_->on_attach = [this](const std::shared_ptr<Side>& side) {
    if (side->attach->find("\"leg\":11") == std::string::npos) return;
    host_leg_ = side;
    // The answer is queued before forwarding is set up, so it is the first message on the carrier.
    // Both happen in one callback, so whatever the Player sends after reading it already goes to
    // the host.
    to_ws_.push_back(control_frame(113, attached));
    side->forward = [this](Bytes bytes) { to_ws_.push_back(std::move(bytes)); };
  };
  asio::co_spawn(io_, ws_relay(server), asio::detached);
  asio::co_spawn(io_, ws_writer(server), asio::detached);
  auto in = inputs();
  // Without a QUIC host, the carrier URL is the only relay address left in the inputs.
  in.quic_host.reset();
  in.ws_url = server->url();
  auto arrival = reach_test::run_task(io_, race::relay_ws_arm(in), milliseconds(20000));
  ASSERT_TRUE(arrival) << arrival.error();
  EXPECT_EQ(ws_ask_, R"({"v":1,"slug":"studio-7","role":"participant","token":"viewer-token"})");
  EXPECT_EQ(arrival->remote, server->url());
  auto answer = join(*arrival);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->kind, 0x02) << answer->body;
  EXPECT_TRUE(acceptor_->via_relay);
}

TEST_F(RaceRelayJoinTest, ThePlayersJoinThroughTheRelayIsSealed) {
  namespace net = brindlet_player::net;
  const auto player = make_identity("player");
  net::JoinPlan plan;
  // Two fingerprints are needed: this one is the host's, while cert_sha256 below is the relay's.
  plan.pin = host_id_.fingerprint();
  plan.race.identity = brindlet_reach::tls::ClientIdentity{player.chain, player.key.der};
  // The plan names no direct address, only the relay's QUIC endpoint, which is why the join must
  // report "relay" as its route.
  plan.race.relay = brindlet_reach::race::RelaySettings{};
  plan.race.relay->slug = "studio-7";
  plan.race.relay->token = "viewer-token";
  plan.race.relay->quic = brindlet_reach::race::HostPort{"127.0.0.1", relay_->port()};
  plan.race.relay->cert_sha256 = relay_id_.fingerprint();
  plan.hello = test_hello();
  auto joined = reach_test::run_task(io_, net::connect(plan, std::nullopt, false), milliseconds(20000));
  ASSERT_TRUE(joined) << joined.error().message.value_or("");
  EXPECT_EQ(joined->via, "relay");
  EXPECT_TRUE(joined->winner.control->sealed());
  ASSERT_TRUE(joined->connection);
  EXPECT_TRUE(acceptor_->via_relay);
  joined->connection->close(0, "done");
}

}  // namespace
