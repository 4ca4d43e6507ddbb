// The race arms end to end against the real host program: `brindlet --local
// --fixture` on loopback, its door and pin read from its first line, joined
// by the test join with the Player's identity proof and the shell's proof of
// the launch file: welcomed through the door arm, refused "not_our_shell"
// through both relay arms (the host attached to the fake relay). The host
// binary is this build's, or the one BRINDLET_HOST_BIN names; without either
// the tests are skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp_quic/race.hpp"
#include "brindlet_reach/ws.hpp"
#include "support/child_process.hpp"
#include "support/fake_relay.hpp"
#include "support/quic_fixture.hpp"
#include "support/run.hpp"
#include "support/shell_proof.hpp"
#include "support/test_join.hpp"
#include "support/ws_server.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::test_support;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace msp = brindlet_msp;
namespace ws = brindlet_reach::ws;
using std::chrono::seconds;

namespace {

fs::path host_binary() {
  if (const char* given = std::getenv("BRINDLET_HOST_BIN")) return given;
  return fs::path(BRINDLET_BINARY_DIR) / "host/brindlet-app-host/brindlet";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

msp::Hello player_hello(const nlohmann::json& launch) {
  msp::Hello h;
  h.client = {"brindlet-player", "player", "0.4.3", "linux", std::nullopt};
  h.auth.value = brindlet_app_host::test_support::shell_auth(launch);
  h.caps.media = {msp::MediaMode::datagram};
  h.display = {1920, 1080, 60.0f, false};
  return h;
}

// The real host program on loopback, started for one test.
class RaceJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(host_binary())) GTEST_SKIP() << "no host program at " << host_binary();
    fs::create_directories(root_ / "home");
    fs::create_directories(data_);
  }
  void TearDown() override {
    host_.reset();
    for (auto& s : servers_) s->drop();
    relay_.reset();
    io_.restart();
    run_until(io_, [] { return false; }, std::chrono::milliseconds(200));
    fs::remove_all(root_);
  }

  // Starts the host; its first line says where its door is and what it pins.
  void start_host(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"env", "HOME=" + (root_ / "home").string(), host_binary().string(), "--local",
                                  "--fixture", "--no-netcheck", "--native-port", "0", "--wt-port", "0", "--data",
                                  data_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    host_ = std::make_unique<ChildProcess>(argv);
    // Generous: a sanitized host beside other builds is slow to start.
    std::string first;
    ASSERT_TRUE(run_until(io_, [&] {
      if (host_->poll()) return true;
      const auto out = host_->out();
      if (const auto end = out.find('\n'); end != std::string::npos) first = out.substr(0, end);
      return !first.empty();
    }, std::chrono::milliseconds(150000)));
    ASSERT_FALSE(first.empty()) << "the host ended: " << host_->err();
    const auto listening = nlohmann::json::parse(first);
    ASSERT_EQ(listening.value("event", ""), "listening") << first;
    const auto native = listening.at("native").get<std::string>();
    port_ = static_cast<std::uint16_t>(std::stoi(native.substr(native.rfind(':') + 1)));
    pin_ = listening.at("native_cert_sha256").get<std::string>();
    launch_ = nlohmann::json::parse(slurp(data_ / "shell.launch"));
  }

  std::expected<JoinAnswer, std::string> join(race::RaceWinner& arrival, std::string binding = {}) {
    const auto player = make_identity("player");
    return reach_test::run_task(io_,
                                test_join(*arrival.control, pin_, {player.chain, player.key.der},
                                          player_hello(launch_), std::move(binding)),
                                std::chrono::milliseconds(60000));
  }

  // A host attached to the fake relay, with a view link it kept over a
  // restart (so that the relay's ask for the Player is granted), and the
  // Player's relay inputs.
  void start_relayed_host() {
    relay_ = std::make_unique<FakeRelay>(io_, relay_id_);
    relay_->answer = [](const std::string& body) -> std::optional<std::string> {
      if (body.find("\"leg\":") != std::string::npos) return R"({"v":1,"peer":true,"address":"203.0.113.5:1000"})";
      if (body.find("participant") != std::string::npos) return std::nullopt;
      return R"({"v":1,"peer":false})";
    };
    std::ofstream(data_ / "restart.json", std::ios::binary) << restart_record(link_id_, link_secret_);
    start_host({"--relay", "127.0.0.1:" + std::to_string(relay_->port()), "--slug", "k3", "--relay-token",
                "t-secret-7", "--relay-cert-sha256", relay_id_.fingerprint()});
    ASSERT_TRUE(run_until(io_, [&] { return !relay_->legs.empty() && relay_->legs.front()->attach.has_value(); },
                          std::chrono::milliseconds(60000)))
        << host_->err();
  }

  // The relay asks the host's idle leg for a participant leg (leg 11) with
  // the kept link as the viewer's token.
  void ask_host() {
    relay_->legs.front()->send_frame(
        0x76, R"({"v":1,"leg":11,"token":")" + link_id_ + "." + pin_.substr(0, 16) +
                  R"(","address":"203.0.113.5:1000"})");
  }

  // The carrier's side of the relay: the attach asks the host; once the
  // host's leg is there, the Player's bytes go to it.
  asio::awaitable<void> carrier_side(reach_test::WsServer* server) {
    if (!co_await server->accept()) co_return;
    bool asked = false;
    for (;;) {
      auto m = co_await server->recv();
      if (m.kind != reach_test::Message::Kind::Binary) co_return;
      auto f = ws::parse_frame(m.bytes);
      if (!f || f->kind != ws::kind_primary) continue;
      if (host_leg_) {
        host_leg_->write(Bytes(f->payload.begin(), f->payload.end()));
      } else if (!asked) {
        asked = true;  // the attach request: one frame in one chunk
        ask_host();
      }
    }
  }

  // Writes what the host's leg sent to the carrier, one message at a time.
  asio::awaitable<void> player_writer(reach_test::WsServer* server) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      while (!to_player_.empty()) {
        auto bytes = std::move(to_player_.front());
        to_player_.pop_front();
        if (!co_await server->send_checked(ws::build_frame(0, ws::kind_primary, bytes))) co_return;
      }
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  race::RelayInputs relay_inputs() const {
    race::RelayInputs r;
    r.pin = relay_id_.fingerprint();
    r.slug = "k3";
    r.token = "viewer-token";
    return r;
  }

  // restart.json as a host that handed out a view link leaves it: hosting
  // open to everyone, the link whole (id, SHA-256 of its secret, an hour to
  // live, four viewers, any reach), the clocks of now.
  static std::string restart_record(const std::string& id, const std::string& secret) {
    timespec wall{}, since_boot{}, awake{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    ::clock_gettime(CLOCK_BOOTTIME, &since_boot);
    ::clock_gettime(CLOCK_MONOTONIC, &awake);
    const auto ms = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000; };
    const std::string hash = brindlet_reach::tls::sha256_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
    nlohmann::ordered_json j;
    j["format"] = "brindlet.restart";
    j["v"] = 1;
    j["scope"] = "everyone";
    j["instance"] = std::string(32, 'e');
    j["boot_ms"] = ms(wall) - ms(since_boot);
    j["wall_ms"] = ms(wall);
    j["awake_ms"] = ms(awake);
    j["link"] = {{"id", id},
                 {"secret_hash", hash},
                 {"expires_at", ms(wall) + 3'600'000},
                 {"reach", "anywhere"},
                 {"max_viewers", 4},
                 {"address", "http://127.0.0.1:48300/v/" + id + ".0000000000000000#" + secret}};
    return j.dump();
  }

  const fs::path root_ = fs::temp_directory_path() / ("race-join-" + std::to_string(::getpid()));
  const fs::path data_ = root_ / "data";
  asio::io_context io_;
  std::unique_ptr<ChildProcess> host_;
  std::uint16_t port_ = 0;
  std::string pin_;
  nlohmann::json launch_;
  Identity relay_id_ = make_identity("relay");
  std::unique_ptr<FakeRelay> relay_;
  std::vector<std::unique_ptr<reach_test::WsServer>> servers_;
  std::shared_ptr<Side> viewer_;    // the Player's leg over QUIC
  std::shared_ptr<Side> host_leg_;  // the host's participant leg, once attached
  std::deque<Bytes> to_player_;      // what it sent, for the carrier
  const std::string link_id_ = "AAAAAAAAAAQ";
  const std::string link_secret_ = std::string(31, 'k') + "A";
};

TEST_F(RaceJoin, ADoorArmJoinsTheRealHost) {
  start_host();
  auto arrival = reach_test::run_task(io_, race::door_arm({"127.0.0.1", pin_, port_}, "door 127.0.0.1", std::nullopt),
                                      std::chrono::milliseconds(30000));
  ASSERT_TRUE(arrival) << arrival.error();
  EXPECT_EQ(arrival->remote, "127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(arrival->max_datagram);
  EXPECT_GT(*arrival->max_datagram, 1100u);
  auto answer = join(*arrival);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->kind, static_cast<std::uint8_t>(msp::ControlKind::welcome)) << answer->body;
  EXPECT_TRUE(arrival->control->sealed());
  arrival->connection()->close(0, "");
}

// The shell's proof never passes over a relay: the same join through the
// relay QUIC arm is refused "not_our_shell".
TEST_F(RaceJoin, ThroughTheRelayQuicArmTheShellsProofIsRefused) {
  start_relayed_host();
  relay_->on_attach = [this](const std::shared_ptr<Side>& side) {
    if (side->attach->find("participant") != std::string::npos) {
      viewer_ = side;
      ask_host();
    } else if (side->attach->find("\"leg\":11") != std::string::npos && viewer_) {
      viewer_->send_frame(113, R"({"v":1,"peer":true,"address":"203.0.113.5:1000"})");
      FakeRelay::splice(side, viewer_);
    }
  };
  auto inputs = relay_inputs();
  inputs.quic_host = "127.0.0.1";
  inputs.quic_port = relay_->port();
  auto arrival = reach_test::run_task(io_, race::relay_quic_arm(inputs), std::chrono::milliseconds(30000));
  ASSERT_TRUE(arrival) << arrival.error() << host_->err();
  auto answer = join(*arrival, "k3");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->kind, static_cast<std::uint8_t>(msp::ControlKind::refuse)) << answer->body;
  EXPECT_NE(answer->body.find("not_our_shell"), std::string::npos) << answer->body;
}

// The same through the WebSocket arm; the fake relay bridges the carrier to
// the host's participant leg.
TEST_F(RaceJoin, ThroughTheRelayWebSocketArmTheShellsProofIsRefused) {
  start_relayed_host();
  servers_.push_back(std::make_unique<reach_test::WsServer>(io_, reach_test::ServerOptions{}));
  auto* server = servers_.back().get();
  relay_->on_attach = [this](const std::shared_ptr<Side>& side) {
    if (side->attach->find("\"leg\":11") == std::string::npos) return;
    host_leg_ = side;
    to_player_.push_back(control_frame(113, R"({"v":1,"peer":true,"address":"203.0.113.5:1000"})"));
    side->forward = [this](Bytes bytes) { to_player_.push_back(std::move(bytes)); };
  };
  asio::co_spawn(io_, carrier_side(server), asio::detached);
  asio::co_spawn(io_, player_writer(server), asio::detached);
  auto inputs = relay_inputs();
  inputs.ws_url = server->url();
  auto arrival = reach_test::run_task(io_, race::relay_ws_arm(inputs), std::chrono::milliseconds(30000));
  ASSERT_TRUE(arrival) << arrival.error() << host_->err();
  auto answer = join(*arrival, "k3");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->kind, static_cast<std::uint8_t>(msp::ControlKind::refuse)) << answer->body;
  EXPECT_NE(answer->body.find("not_our_shell"), std::string::npos) << answer->body;
  servers_.back()->drop();
  reach_test::settle(io_);
}

}  // namespace
