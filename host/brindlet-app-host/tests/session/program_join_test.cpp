// The shell joins the running `brindlet` program for real: the host is the
// built program started with its test picture, the viewer is the doors' test
// client, which reads the launch file as the shell does, agrees a key with the
// native door, proves with the launch file's secret that it runs on this
// computer's account, is admitted as the owner with the main tier's track,
// receives the host's test picture on it, and is closed when the host stops.
// Without a ticket the same host refuses the join 401 "not_admitted"; a view
// link carried in restart.json from the host it replaces admits a viewer.
#include "entry/scratch.hpp"
#include "support/shell_proof.hpp"

#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp/track_config.hpp"
#include "brindlet_msp/welcome.hpp"
#include "support/door_client.hpp"
#include "support/kept_link.hpp"

#include <brindlet_reports/report.hpp>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>

using namespace entry_test;

namespace {

namespace mq = brindlet_msp_quic;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous: a sanitized host beside other builds can take long to start and to
// encode its first pictures.
constexpr auto kProgramJoinLimit = seconds(120);

class ProgramJoinTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_scratch("brindlet-join"); }
  void TearDown() override {
    client_.reset();
    io_.restart();
    io_.poll();
    host_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Starts the program on loopback with its test picture, reads the launch file
  // as the shell does and agrees a key with the native door; from then on both
  // directions are sealed. Reads the launch file into `launch`.
  void start_and_agree(nlohmann::json& launch) {
    const fs::path data = root_ / "data";
    fs::create_directories(data);
    if (restart_record_) {
      std::ofstream(data / "restart.json", std::ios::binary) << *restart_record_;
    }
    host_ = std::make_unique<Running>(
        std::vector<std::string>{"--local", "--fixture", "--no-netcheck", "--native-port", "0", "--wt-port", "0", "--data", data.string()},
        std::map<std::string, std::string>{{"HOME", (root_ / "home").string()}}, root_);
    ASSERT_GT(host_->pid(), 0);
    ASSERT_TRUE(eventually([&] { return host_->out().find("\"event\":\"listening\"") != std::string::npos; }, kProgramJoinLimit))
        << host_->out() << host_->err();

    // The launch file is written before the listening line.
    launch = nlohmann::json::parse(slurp(data / "shell.launch"), nullptr, false);
    ASSERT_FALSE(launch.is_discarded());
    const auto native = launch.at("native").get<std::string>();
    ASSERT_TRUE(native.starts_with("127.0.0.1:")) << native;
    const auto port = static_cast<std::uint16_t>(std::stoi(native.substr(native.find(':') + 1)));
    const auto pin = launch.at("native_cert_sha256").get<std::string>();

    client_ = std::make_unique<mq::test_support::DoorClient>(io_, port, pin);
    ASSERT_TRUE(pump([&] { return client_->up() || client_->closed().has_value(); }));
    ASSERT_TRUE(client_->up());
    client_->open();

    // The key agreement, checked against the pinned certificate; from here on
    // both directions are sealed.
    client_->offer();
    auto answer = next_frame(static_cast<std::uint8_t>(brindlet_msp::ControlKind::key_answer));
    ASSERT_TRUE(answer) << ::testing::PrintToString(seen_);
    ASSERT_TRUE(client_->accept_answer(*answer, pin));
  }

  // Turns the client's runtime until `done` holds (true) or `limit` passes.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = kProgramJoinLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      io_.restart();
      io_.poll();
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }

  // The client's next control frame of `kind`; none when the connection
  // closed or the limit passed first. Every frame taken is noted in `seen_`.
  std::optional<mq::test_support::ReceivedFrame> next_frame(std::uint8_t kind) {
    std::optional<mq::test_support::ReceivedFrame> found;
    pump([&] {
      while (auto f = client_->take_frame()) {
        seen_.push_back(std::to_string(f->kind) + " " + f->text());
        if (f->kind == kind) {
          found = std::move(*f);
          return true;
        }
      }
      return client_->closed().has_value();
    });
    return found;
  }

  fs::path root_;
  std::unique_ptr<Running> host_;
  boost::asio::io_context io_;
  std::unique_ptr<mq::test_support::DoorClient> client_;
  std::vector<std::string> seen_;
  /// restart.json as the host it replaces left it; none: a first start.
  std::optional<std::string> restart_record_;
};

TEST_F(ProgramJoinTest, TheShellJoinsTheRunningHostAsTheOwnerUntilItStops) {
  nlohmann::json launch;
  ASSERT_NO_FATAL_FAILURE(start_and_agree(launch));

  auto hello = mq::test_support::test_hello({brindlet_msp::MediaMode::datagram});
  hello.caps.tracks = {{"video", 1, std::nullopt}};
  hello.auth.value = brindlet_app_host::test_support::shell_auth(launch);
  brindlet_msp::Subscribe main;
  main.track = "video.main";
  hello.subscribe = {main};
  client_->send_frame(0x01, hello.serialize());

  auto welcome_frame = next_frame(static_cast<std::uint8_t>(brindlet_msp::ControlKind::welcome));
  ASSERT_TRUE(welcome_frame) << ::testing::PrintToString(seen_)
                             << (client_->closed() ? " closed: " + client_->closed()->reason : "");
  auto welcome = brindlet_msp::Welcome::deserialize(welcome_frame->text());
  ASSERT_TRUE(welcome) << welcome_frame->text();
  EXPECT_EQ(welcome->role, brindlet_msp::Role::owner);
  EXPECT_TRUE(welcome->visit.has_value());

  auto config_frame = next_frame(static_cast<std::uint8_t>(brindlet_msp::ControlKind::track_config));
  ASSERT_TRUE(config_frame) << ::testing::PrintToString(seen_);
  auto config = brindlet_msp::TrackConfig::deserialize(config_frame->text());
  ASSERT_TRUE(config) << config_frame->text();
  EXPECT_EQ(config->track, "video.main");
  EXPECT_NE(config_frame->text().find("h264"), std::string::npos) << config_frame->text();

  // The host shares its test picture: the main tier's pictures arrive as video
  // datagrams of the track (kind 1), each picture counted once by its number.
  std::set<std::uint32_t> frames;
  ASSERT_TRUE(pump([&] {
    while (auto d = client_->connection().take_datagram()) {
      if (d->size() < 22) continue;
      const auto track = static_cast<std::uint16_t>((*d)[0] | (*d)[1] << 8);
      if (track != config->id || (*d)[2] != 1) continue;
      frames.insert(static_cast<std::uint32_t>((*d)[10] | (*d)[11] << 8 | (*d)[12] << 16 |
                                               std::uint32_t{(*d)[13]} << 24));
    }
    return frames.size() >= 30 || client_->closed().has_value();
  })) << "pictures received: " << frames.size() << "\n" << host_->err();
  ASSERT_GE(frames.size(), 30u) << "closed early: " << (client_->closed() ? client_->closed()->reason : "")
                                << "\n" << host_->err();

  // The host stops: its session is closed with code 2 and it says so.
  ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
  ASSERT_TRUE(pump([&] { return client_->closed().has_value(); }));
  EXPECT_EQ(client_->closed()->code, 2u) << client_->closed()->reason;
  ASSERT_EQ(host_->wait(kProgramJoinLimit), 0) << host_->err();
  const auto out = host_->out();
  EXPECT_TRUE(out.ends_with("{\"event\":\"stopped\"}\n")) << out;
  // The run's pump passes are the real ones: the first published the encoder.
  EXPECT_NE(host_->err().find("share.encoder: Some("), std::string::npos) << host_->err();
}

// The program refuses a join that carries no ticket: 401 "not_admitted".
TEST_F(ProgramJoinTest, TheRunningHostRefusesAJoinWithoutATicket) {
  nlohmann::json launch;
  ASSERT_NO_FATAL_FAILURE(start_and_agree(launch));
  auto hello = mq::test_support::test_hello({brindlet_msp::MediaMode::datagram});
  hello.auth.value = brindlet_msp::AuthCert{};
  client_->send_frame(0x01, hello.serialize());
  auto refuse = next_frame(static_cast<std::uint8_t>(brindlet_msp::ControlKind::refuse));
  ASSERT_TRUE(refuse) << ::testing::PrintToString(seen_);
  EXPECT_NE(refuse->text().find(R"("status":401)"), std::string::npos) << refuse->text();
  EXPECT_NE(refuse->text().find(R"("error":"not_admitted")"), std::string::npos) << refuse->text();
}

// A link the replaced host handed out lives on: the new host adopts the kept
// link whole, so the pasted link's token (id, this computer's pin, secret)
// admits a viewer as a watch-only guest.
TEST_F(ProgramJoinTest, AViewLinkCarriedInTheRestartRecordAdmitsAViewer) {
  const std::string id = "AAAAAAAAAAQ";
  const std::string secret = std::string(31, 'k') + "A";
  restart_record_ = brindlet_app_host::test_support::restart_record_with_link(id, secret);
  ASSERT_TRUE(restart_record_);

  nlohmann::json launch;
  ASSERT_NO_FATAL_FAILURE(start_and_agree(launch));
  const std::string pin = launch.at("native_cert_sha256").get<std::string>().substr(0, 16);
  auto hello = mq::test_support::test_hello({brindlet_msp::MediaMode::datagram});
  hello.auth.value = brindlet_msp::AuthLink{id + "." + pin + "." + secret};
  client_->send_frame(0x01, hello.serialize());
  auto welcome_frame = next_frame(static_cast<std::uint8_t>(brindlet_msp::ControlKind::welcome));
  ASSERT_TRUE(welcome_frame) << ::testing::PrintToString(seen_) << "\n" << host_->err();
  auto welcome = brindlet_msp::Welcome::deserialize(welcome_frame->text());
  ASSERT_TRUE(welcome) << welcome_frame->text();
  EXPECT_NE(welcome->role, brindlet_msp::Role::owner);
  EXPECT_TRUE(welcome->visit.has_value());
}

// A refused join leaves one problem report in the data root's reports folder:
// valid, the host's, of the kind "join_failed" at the step "door", and without
// anything of the ticket that was refused.
TEST_F(ProgramJoinTest, ARefusedJoinLeavesAValidProblemReport) {
  nlohmann::json launch;
  ASSERT_NO_FATAL_FAILURE(start_and_agree(launch));
  const std::string ticket = "tkt" + std::string(40, 'Q') + "never-in-a-report";
  auto hello = mq::test_support::test_hello({brindlet_msp::MediaMode::datagram});
  hello.auth.value = brindlet_msp::AuthTicket{ticket};
  client_->send_frame(0x01, hello.serialize());
  auto refuse = next_frame(static_cast<std::uint8_t>(brindlet_msp::ControlKind::refuse));
  ASSERT_TRUE(refuse) << ::testing::PrintToString(seen_);

  // The report is filed before the refusal is sent.
  const fs::path reports = root_ / "reports";
  std::vector<fs::path> queued;
  for (const auto& e : fs::directory_iterator(reports / "queue")) queued.push_back(e.path());
  ASSERT_EQ(queued.size(), 1u);
  const std::string json = slurp(queued[0]);
  const auto report = brindlet_reports::Report::from_json(json);
  ASSERT_TRUE(report) << json;
  EXPECT_EQ(report->check(), std::nullopt) << json;
  EXPECT_EQ(queued[0].filename().string(), std::to_string(report->at) + "-" + report->id + ".json");
  EXPECT_TRUE(std::regex_match(queued[0].filename().string(), std::regex("[0-9]+-[0-9a-f]{16}\\.json")));
  EXPECT_EQ(report->program, "host");
  EXPECT_EQ(report->kind, "join_failed");
  EXPECT_EQ(report->reason, "not_admitted");
  EXPECT_EQ(report->step, "door");
  for (const auto& e : fs::recursive_directory_iterator(reports)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(slurp(e.path()).find("QQQQQQQQ"), std::string::npos) << e.path();
  }
}

// With reports switched off (by the user, after the start) a refused join leaves nothing.
TEST_F(ProgramJoinTest, WithReportsOffARefusedJoinLeavesNoReport) {
  nlohmann::json launch;
  ASSERT_NO_FATAL_FAILURE(start_and_agree(launch));
  const fs::path reports = root_ / "reports";
  fs::create_directories(reports);
  std::ofstream(reports / "off") << "";
  auto hello = mq::test_support::test_hello({brindlet_msp::MediaMode::datagram});
  hello.auth.value = brindlet_msp::AuthCert{};
  client_->send_frame(0x01, hello.serialize());
  auto refuse = next_frame(static_cast<std::uint8_t>(brindlet_msp::ControlKind::refuse));
  ASSERT_TRUE(refuse) << ::testing::PrintToString(seen_);
  EXPECT_FALSE(fs::exists(reports / "queue"));
  EXPECT_FALSE(fs::exists(reports / "recent"));
}

}  // namespace
