// The real `brindlet` program with a relay given on its command line, against a
// fake relay on loopback in the test: the host attaches its idle leg with the
// slug and token it was given, over QUIC to the pinned relay; SIGTERM closes
// the leg and the host exits 0. A token is never sent in clear to another
// computer: with a WebSocket address that is neither encrypted nor on this
// computer, the host says so and attaches nothing.
#include "e2e/program_host.hpp"

#include "support/fake_relay.hpp"
#include "support/kept_link.hpp"
#include "brindlet_app_host/store/settings.hpp"
#include "support/quic_fixture.hpp"

#include <fmt/format.h>

#include <csignal>
#include <fstream>

namespace brindlet_app_host::test_support {
namespace {

namespace mq = brindlet_msp_quic;
namespace relay_program_ts = brindlet_msp_quic::test_support;
using std::chrono::milliseconds;

class ProgramRelay : public ProgramHost {
 protected:
  void SetUp() override {
    ProgramHost::SetUp();
    relay_ = std::make_unique<relay_program_ts::FakeRelay>(io_, relay_identity_);
  }
  void TearDown() override {
    host_.reset();
    relay_.reset();
    io_.restart();
    relay_program_ts::run_until(io_, [] { return false; }, milliseconds(200));
    ProgramHost::TearDown();
  }

  // The relay arguments, with `ws` as the relay's WebSocket address when given.
  std::vector<std::string> relay_args(std::optional<std::string> ws = std::nullopt) const {
    std::vector<std::string> args{"--relay",       fmt::format("127.0.0.1:{}", relay_->port()),
                                  "--slug",        "k3",
                                  "--relay-token", "t-secret-7",
                                  "--relay-cert-sha256", relay_identity_.fingerprint()};
    if (ws) {
      args.push_back("--relay-ws");
      args.push_back(*ws);
    }
    return args;
  }

  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = kProgramLimit) {
    return relay_program_ts::run_until(io_, done, limit);
  }

  boost::asio::io_context io_;
  mq::Identity relay_identity_ = relay_program_ts::make_identity("relay");
  std::unique_ptr<relay_program_ts::FakeRelay> relay_;
};

TEST_F(ProgramRelay, TheHostAttachesItsLegAndSigtermClosesItAndExitsZero) {
  ASSERT_TRUE(start_host(relay_args())) << printed();
  ASSERT_TRUE(pump([&] { return !relay_->legs.empty() && relay_->legs.front()->attach.has_value(); })) << printed();
  EXPECT_EQ(*relay_->legs.front()->attach, R"({"v":1,"slug":"k3","role":"host","token":"t-secret-7"})");
  EXPECT_EQ(relay_->legs.front()->conn->alpn(), "msp-relay/1");

  ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
  ASSERT_TRUE(pump([&] { return relay_->legs.front()->closed.has_value(); })) << printed();
  EXPECT_EQ(relay_->legs.front()->closed->reason, "hosting off");
  std::optional<int> status;
  ASSERT_TRUE(pump([&] { return (status = host_->wait(milliseconds(1))).has_value(); })) << printed();
  EXPECT_EQ(*status, 0) << printed();
  EXPECT_TRUE(host_->out().ends_with("{\"event\":\"stopped\"}\n")) << host_->out();
  EXPECT_EQ(printed().find("t-secret-7"), std::string::npos) << "the token never reaches the output";
}

// A viewer that reaches the host only through the relay: the relay asks on the
// idle leg, the host opens a participant leg for it, its key answer is bound to
// the slug and signed by the native door's certificate, and the join reaches
// the gate as a relayed one. The owner's shell proof never passes over a relay
// (the shell is on this computer): it is refused with "not_our_shell". The
// relay's asks are answered from the gate: the view link the host kept over a
// restart ("id.pin") is fine, another pin is "wrong_computer", a token that is
// no credential "not_admitted".
TEST_F(ProgramRelay, AJoinThroughTheRelayReachesTheGateAsRelayed) {
  relay_->answer = [](const std::string& body) -> std::optional<std::string> {
    if (body.find("\"leg\":") == std::string::npos) return R"({"v":1,"peer":false})";
    return R"({"v":1,"peer":true,"address":"203.0.113.5:1000"})";
  };
  const std::string link_id = "AAAAAAAAAAQ";
  const auto record = restart_record_with_link(link_id, std::string(31, 'k') + "A");
  ASSERT_TRUE(record);
  entry_test::fs::create_directories(root_ / "data");
  std::ofstream(root_ / "data" / "restart.json", std::ios::binary) << *record;
  ASSERT_TRUE(start_host(relay_args())) << printed();
  const std::string pin = launch_.at("native_cert_sha256").get<std::string>().substr(0, 16);
  ASSERT_TRUE(pump([&] { return !relay_->legs.empty() && relay_->legs.front()->attach.has_value(); })) << printed();
  auto idle = relay_->legs.front();

  // The viewer reaches the relay and offers its key; the relay holds the bytes.
  relay_program_ts::DoorClient viewer(io_, relay_->viewer_port(), relay_identity_.fingerprint());
  ASSERT_TRUE(pump([&] { return viewer.up() && !relay_->viewers.empty(); }));
  viewer.open();
  viewer.offer();
  ASSERT_TRUE(pump([&] { return !relay_->viewers.front()->in.empty(); }));

  const auto asked = [&](std::uint32_t leg, const std::string& token) {
    idle->send_frame(0x76, fmt::format(R"({{"v":1,"leg":{},"token":"{}","address":"203.0.113.5:1000"}})", leg, token));
    std::optional<relay_program_ts::RelayFrame> answer;
    EXPECT_TRUE(pump([&] { return (answer = answer ? answer : idle->take()).has_value(); })) << printed();
    return answer ? answer->body : std::string();
  };
  EXPECT_EQ(asked(9, "viewer-token"), R"({"v":1,"leg":9,"ok":false,"code":"not_admitted"})");
  EXPECT_EQ(asked(10, link_id + ".fedcba9876543210"), R"({"v":1,"leg":10,"ok":false,"code":"wrong_computer"})");

  idle->send_frame(0x76, R"({"v":1,"leg":11,"token":")" + link_id + "." + pin +
                             R"(","address":"203.0.113.5:1000"})");
  std::optional<relay_program_ts::RelayFrame> answer;
  ASSERT_TRUE(pump([&] { return (answer = answer ? answer : idle->take()).has_value(); })) << printed();
  EXPECT_EQ(answer->body, R"({"v":1,"leg":11,"ok":true})");
  ASSERT_TRUE(pump([&] { return relay_->legs.size() == 2 && relay_->legs[1]->attach.has_value(); })) << printed();
  EXPECT_EQ(*relay_->legs[1]->attach, R"({"v":1,"slug":"k3","role":"host","token":"t-secret-7","leg":11})");
  relay_program_ts::FakeRelay::splice(relay_->legs[1], relay_->viewers.front());

  std::optional<relay_program_ts::ReceivedFrame> key_answer;
  ASSERT_TRUE(pump([&] { return (key_answer = key_answer ? key_answer : viewer.take_frame()).has_value(); }))
      << printed();
  EXPECT_EQ(key_answer->kind, 0x73);
  const std::string slug = "k3";
  ASSERT_TRUE(viewer.accept_answer(*key_answer, launch_.at("native_cert_sha256").get<std::string>(),
                                   relay_program_ts::Bytes(slug.begin(), slug.end())))
      << "the host signed a transcript bound to the slug with its native door's certificate";
  auto hello = relay_program_ts::test_hello();
  hello.auth.value = shell_auth(launch_);
  viewer.send_frame(0x01, hello.serialize());
  std::optional<relay_program_ts::ReceivedFrame> reply;
  ASSERT_TRUE(pump([&] { return (reply = reply ? reply : viewer.take_frame()).has_value(); })) << printed();
  EXPECT_EQ(reply->kind, 0x7e) << reply->text();
  EXPECT_NE(reply->text().find("not_our_shell"), std::string::npos) << reply->text();
}

TEST_F(ProgramRelay, AClearWebSocketAddressOfAnotherComputerGetsNoToken) {
  ASSERT_TRUE(start_host(relay_args("ws://192.0.2.1/api/v2/relay/k3"))) << printed();
  ASSERT_TRUE(pump([&] { return printed().find("is not encrypted") != std::string::npos; })) << printed();
  // The host has made up its mind: give a leg time to come if it were coming.
  pump([] { return false; }, milliseconds(1500));
  EXPECT_TRUE(relay_->legs.empty()) << "no leg, not even over QUIC, without a new configuration";
  EXPECT_EQ(printed().find("t-secret-7"), std::string::npos);
  ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
  ASSERT_EQ(host_->wait(kProgramLimit), 0) << printed();
}


// The reach the owner chose is kept in the settings: with "this_network" kept
// (and a link address and page that make it possible), the relay's ask for the
// kept link is answered "out_of_reach": a link visitor through the relay comes
// from elsewhere.
TEST_F(ProgramRelay, UnderThisNetworkTheRelaysAskForTheLinkIsOutOfReach) {
  const std::string link_id = "AAAAAAAAAAQ";
  const auto record = restart_record_with_link(link_id, std::string(31, 'k') + "A");
  ASSERT_TRUE(record);
  const auto data = root_ / "data";
  entry_test::fs::create_directories(data);
  std::ofstream(data / "restart.json", std::ios::binary) << *record;
  store::Stored stored;
  stored.format = std::string(store::settings_format);
  stored.v = store::settings_version;
  stored.scope = "everyone";
  stored.reach = "this_network";
  std::ofstream(data / store::settings_file_name, std::ios::binary) << store::render_settings(stored);
  const auto page = root_ / "page";
  entry_test::fs::create_directories(page);
  auto args = relay_args();
  for (const char* extra : {"--advertise", "127.0.0.1", "--page-dir"}) args.emplace_back(extra);
  args.push_back(page.string());
  ASSERT_TRUE(start_host(args)) << printed();
  const std::string pin = launch_.at("native_cert_sha256").get<std::string>().substr(0, 16);
  ASSERT_TRUE(pump([&] { return !relay_->legs.empty() && relay_->legs.front()->attach.has_value(); })) << printed();
  auto idle = relay_->legs.front();
  idle->send_frame(0x76, R"({"v":1,"leg":4,"token":")" + link_id + "." + pin + R"(","address":"203.0.113.5:1000"})");
  std::optional<relay_program_ts::RelayFrame> answer;
  ASSERT_TRUE(pump([&] { return (answer = answer ? answer : idle->take()).has_value(); })) << printed();
  EXPECT_EQ(answer->body, R"({"v":1,"leg":4,"ok":false,"code":"out_of_reach"})");
  EXPECT_EQ(relay_->legs.size(), 1u) << "no participant leg for a refused ask";
}

}  // namespace
}  // namespace brindlet_app_host::test_support
