// The relay WebSocket arm against a WebSocket relay on loopback: the attach
// request it sends, what it hands back, and its failure texts (refusal, a
// subprotocol answer that is not exactly ours, a server below TLS 1.3).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/race.hpp"
#include "support/child_process.hpp"
#include "support/door_client.hpp"
#include "support/quic_fixture.hpp"
#include "brindlet_msp_quic/sockets.hpp"
#include "support/run.hpp"
#include "support/ws_server.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::test_support;
namespace asio = boost::asio;
namespace ws = brindlet_reach::ws;
using std::chrono::milliseconds;

namespace {

std::string upper_pin(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class RaceWsTest : public ::testing::Test {
 protected:
  // Serves one carrier: reads the attach request off the primary stream and
  // answers it with `answer` (each a control frame).
  void serve(reach_test::ServerOptions options, std::vector<std::pair<std::uint8_t, std::string>> answer) {
    // Each server lives to the end of the test: its task may still be running.
    servers_.push_back(std::make_unique<reach_test::WsServer>(io_, std::move(options)));
    server_ = servers_.back().get();
    asio::co_spawn(io_, relay(server_, std::move(answer)), asio::detached);
  }

  asio::awaitable<void> relay(reach_test::WsServer* server, std::vector<std::pair<std::uint8_t, std::string>> answer) {
    if (!co_await server->accept()) co_return;
    Bytes stream;
    for (;;) {
      auto m = co_await server->recv();
      if (m.kind != reach_test::Message::Kind::Binary) co_return;
      auto f = ws::parse_frame(m.bytes);
      if (!f || f->kind != ws::kind_primary) continue;
      stream.insert(stream.end(), f->payload.begin(), f->payload.end());
      if (!ask_ && stream.size() >= 4 && stream.size() >= 2u + brindlet_msp::load_u16(stream.data())) {
        ask_kind_ = stream[2];
        ask_ = std::string(stream.begin() + 4, stream.end());
        for (const auto& [kind, body] : answer) {
          co_await server->send(ws::build_frame(0, ws::kind_primary, control_frame(kind, body)));
        }
      }
    }
  }

  void TearDown() override {
    for (auto& s : servers_) s->drop();
    reach_test::settle(io_);
  }

  race::RelayInputs inputs(std::string url, std::optional<std::string> pin = std::nullopt) {
    race::RelayInputs r;
    r.ws_url = std::move(url);
    r.pin = std::move(pin);
    r.slug = "s";
    r.token = "t";
    return r;
  }

  asio::io_context io_;
  std::vector<std::unique_ptr<reach_test::WsServer>> servers_;
  reach_test::WsServer* server_ = nullptr;
  std::optional<std::string> ask_;
  std::uint8_t ask_kind_ = 0;
};

TEST_F(RaceWsTest, AttachesAsParticipantOverAPinnedTlsCarrier) {
  auto cert = reach_test::make_cert();
  reach_test::ServerOptions options;
  options.cert = cert;
  serve(options, {{113, R"({"v":1,"peer":false})"}, {113, R"({"v":1,"peer":true,"transport":"tcp","budget_kbps":3000})"}});
  auto r = reach_test::run_task(io_, race::relay_ws_arm(inputs(server_->url(), upper_pin(cert.sha256_hex))));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ask_kind_, 112);
  EXPECT_EQ(ask_, R"({"v":1,"slug":"s","role":"participant","token":"t"})");
  EXPECT_EQ(r->remote, server_->url());
  ASSERT_TRUE(r->carrier);
  EXPECT_TRUE(r->carrier->encrypted());
  EXPECT_FALSE(r->max_datagram);
  EXPECT_FALSE(r->endpoint);
  ASSERT_TRUE(r->relay);
  EXPECT_EQ(r->relay->transport, brindlet_reach::relay::RelayTransport::Tcp);
  EXPECT_EQ(r->relay->budget_kbps, 3000u);
  EXPECT_FALSE(r->control->sealed());
}

TEST_F(RaceWsTest, ARefusalKeepsItsFieldsAWrongPinIsACarrierFailure) {
  serve({}, {{126, R"({"status":403,"error":"not_allowed","message":""})"}});
  auto refused = reach_test::run_task(io_, race::relay_ws_arm(inputs(server_->url())));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused:403:not_allowed:");

  auto cert = reach_test::make_cert();
  reach_test::ServerOptions options;
  options.cert = cert;
  serve(options, {});
  auto wrong = reach_test::run_task(io_, race::relay_ws_arm(inputs(server_->url(), std::string(64, 'f'))));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("relay tcp: websocket: ")) << wrong.error();
}

TEST_F(RaceWsTest, ASubprotocolAnswerThatIsNotExactlyOursFails) {
  for (const char* answer : {"MSP-TCP.1", "msp-tcp.10"}) {
    reach_test::ServerOptions options;
    options.subprotocol = answer;
    serve(options, {});
    auto r = reach_test::run_task(io_, race::relay_ws_arm(inputs(server_->url())));
    ASSERT_FALSE(r) << answer;
    EXPECT_EQ(r.error(), "relay tcp: the server did not accept subprotocol msp-tcp.1") << answer;
  }
}

// A server that speaks TLS 1.2 at most: the Player's carrier offers only 1.3.
TEST_F(RaceWsTest, AServerBelowTls13IsNotReached) {
  if (!on_path("openssl")) GTEST_SKIP() << "no openssl";
  auto cert = reach_test::make_cert();
  const auto dir = std::filesystem::temp_directory_path() / ("race-ws-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cert.pem") << cert.cert_pem;
  std::ofstream(dir / "key.pem") << cert.key_pem;
  // A free port: bind one, let it go, hand it to the server.
  auto probe = server::listen_page(asio::ip::make_address("127.0.0.1"), 0);
  ASSERT_TRUE(probe);
  const auto port = probe->second;
  probe->first.reset();
  ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-tls1_2", "-cert",
                       (dir / "cert.pem").string(), "-key", (dir / "key.pem").string(), "-quiet"});
  // Wait until it listens.
  std::optional<std::expected<race::RaceWinner, std::string>> r;
  const auto url = "wss://127.0.0.1:" + std::to_string(port) + "/api/v2/relay/s";
  for (int i = 0; i < 50; ++i) {
    r = reach_test::run_task(io_, race::relay_ws_arm(inputs(url, cert.sha256_hex)));
    if (r->has_value() || r->error().find("refused") == std::string::npos) break;  // connection refused: not up yet
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().starts_with("relay tcp: websocket: ")) << r->error();
  EXPECT_EQ(r->error().find("refused"), std::string::npos) << r->error();
  // The server refused the version, not something after the handshake.
  EXPECT_NE(r->error().find("protocol version"), std::string::npos) << r->error();
  // The host's carrier still offers TLS 1.2: it gets past the handshake (and
  // then finds no WebSocket server there).
  auto host_side = reach_test::run_task(io_, ws::Carrier::connect(url, cert.sha256_hex));
  ASSERT_FALSE(host_side);
  EXPECT_EQ(host_side.error().message().find("protocol version"), std::string::npos) << host_side.error().message();
  std::filesystem::remove_all(dir);
}

}  // namespace
