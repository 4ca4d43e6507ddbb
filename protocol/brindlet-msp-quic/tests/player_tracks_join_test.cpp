// The Player's track handling against the real host program: `brindlet
// --local --fixture` on loopback, joined through the door arm by the test join
// with the Player's own `Hello` (its join list of ten subscriptions) and the
// shell's proof. The host's `TrackConfig`s are read and filed by the Player's
// `TrackSession` (a refusal, for a track the build stands in for, reads
// "not_built"), and a `TrackControl` keyframe sent by the Player's control
// sender brings a key unit through the reassembler. The host binary is this
// build's, or the one BRINDLET_HOST_BIN names; without either the test is
// skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <nlohmann/json.hpp>

#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_msp_quic/race.hpp"
#include "brindlet_player/hello_parts.hpp"
#include "brindlet_player/net/datagrams.hpp"
#include "brindlet_player/net/sends.hpp"
#include "brindlet_player/net/tracks.hpp"
#include "support/child_process.hpp"
#include "support/quic_fixture.hpp"
#include "support/run.hpp"
#include "support/shell_proof.hpp"
#include "support/test_join.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace msp = brindlet_msp;
namespace mq = brindlet_msp_quic;
namespace bp = brindlet_player;
namespace net = brindlet_player::net;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

fs::path tracks_join_host_binary() {
  if (const char* given = std::getenv("BRINDLET_HOST_BIN")) return given;
  return fs::path(BRINDLET_BINARY_DIR) / "host/brindlet-app-host/brindlet";
}

std::string tracks_join_slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What the Player filed and what the host refused, for a failure's message.
std::string tracks_join_seen(const net::TrackSession& session, const std::map<std::string, std::string>& refused) {
  const auto& t = session.tracks();
  std::string out = "filed:";
  for (const auto& [name, role] : {std::pair{"video", t.video}, {"audio", t.audio}, {"input", t.input},
                                   {"cursor", t.cursor}, {"model.state", t.model_state}, {"marks", t.marks}}) {
    if (role) out += " " + std::string(name) + "=" + std::to_string(*role);
  }
  out += "; refused:";
  for (const auto& [track, error] : refused) out += " " + track + "(" + error + ")";
  return out + "\n";
}

class PlayerTracksJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(tracks_join_host_binary())) GTEST_SKIP() << "no host program at " << tracks_join_host_binary();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "data");
  }
  void TearDown() override {
    host_.reset();
    io_.restart();
    mq::test_support::run_until(io_, [] { return false; }, 200ms);
    fs::remove_all(root_);
  }

  void start_host() {
    host_ = std::make_unique<mq::test_support::ChildProcess>(std::vector<std::string>{
        "env", "HOME=" + (root_ / "home").string(), tracks_join_host_binary().string(), "--local", "--fixture",
        "--no-netcheck", "--native-port", "0", "--wt-port", "0", "--data", (root_ / "data").string()});
    std::string first;
    ASSERT_TRUE(mq::test_support::run_until(io_, [&] {
      if (host_->poll()) return true;
      const auto out = host_->out();
      if (const auto end = out.find('\n'); end != std::string::npos) first = out.substr(0, end);
      return !first.empty();
    }, 150s));
    ASSERT_FALSE(first.empty()) << "the host ended: " << host_->err();
    const auto listening = nlohmann::json::parse(first);
    const auto native = listening.at("native").get<std::string>();
    port_ = static_cast<std::uint16_t>(std::stoi(native.substr(native.rfind(':') + 1)));
    pin_ = listening.at("native_cert_sha256").get<std::string>();
    launch_ = nlohmann::json::parse(tracks_join_slurp(root_ / "data" / "shell.launch"));
  }

  // The Player's own `Hello`, as its stream run builds it, with the shell's proof.
  msp::Hello player_hello() const {
    bp::StreamArgs args;
    args.name = "tracks-join";
    const std::vector<bp::DecodableCodec> decoders = {bp::DecodableCodec{"h264", {"high"}, false}};
    const std::optional<bp::Ticket> ticket;
    msp::Hello hello = bp::hello_template(bp::HelloInputs{args, ticket, decoders, false, {2}, std::nullopt});
    hello.auth.value = brindlet_app_host::test_support::shell_auth(launch_);
    hello.caps.media = {msp::MediaMode::datagram};
    return hello;
  }

  asio::io_context io_;
  fs::path root_ = fs::temp_directory_path() / ("player-tracks-join-" + std::to_string(::getpid()));
  std::unique_ptr<mq::test_support::ChildProcess> host_;
  std::uint16_t port_ = 0;
  std::string pin_;
  nlohmann::json launch_;
};

TEST_F(PlayerTracksJoin, TheHostsTracksAreFiledAndAKeyframeRequestBringsAKeyUnit) {
  start_host();
  auto arrival = reach_test::run_task(
      io_, mq::race::door_arm({"127.0.0.1", pin_, port_}, "door 127.0.0.1", std::nullopt), 30000ms);
  ASSERT_TRUE(arrival) << arrival.error();
  const msp::Hello hello = player_hello();
  ASSERT_EQ(hello.subscribe.size(), 10U);
  EXPECT_EQ(hello.subscribe[0].serialize(),
            R"({"track":"video.main","video":{"view":"fit","data_saver":false,"hdr":false}})");
  const auto player = mq::test_support::make_identity("player");
  auto answer = reach_test::run_task(
      io_, mq::test_support::test_join(*arrival->control, pin_, {player.chain, player.key.der}, hello), 60000ms);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->kind, static_cast<std::uint8_t>(msp::ControlKind::welcome)) << answer->body;

  // What the tasks below touch lives as long as the last of them: a task may
  // still wake after the test's body has ended, until the connection is gone.
  struct State {
    std::shared_ptr<bp::StatsCounters> shared = bp::StatsCounters::create(bp::StreamArgs{});
    std::pair<bp::video::VideoQueueSender, bp::video::VideoQueueReceiver> video = bp::video::make_video_queue(64);
    msp::reassembly::Reassembler reassembler;
    msp::reassembly::LostRange lost;
    std::vector<net::NetEvent> events;
    std::vector<std::string> lines;
    net::TrackSession session;
    std::map<std::string, std::string> refused;  // track → error word
    bool control_done = false;
    std::size_t units = 0;
    std::size_t key_units_after_ask = 0;
    bool asked = false;
    bool ask_sent = false;
  };
  auto state = std::make_shared<State>();
  const auto ports = std::make_shared<net::TrackConfigPorts>(net::TrackConfigPorts{
      *state->shared, state->video.first, state->reassembler, state->lost,
      [state = state.get()](net::NetEvent e) { state->events.push_back(std::move(e)); },
      [state = state.get()](std::string_view l) { state->lines.emplace_back(l); }, [](std::string_view) {}});

  // The control stream: configurations filed, refusals kept.
  auto control = arrival->control;
  asio::co_spawn(
      io_,
      [state, ports, control]() -> asio::awaitable<void> {
        for (;;) {
          auto frame = co_await brindlet_reach::wire::read_control(*control);
          if (!frame || !*frame) break;
          const auto& f = **frame;
          if (f.kind == static_cast<std::uint8_t>(msp::ControlKind::track_config)) {
            (void)state->session.on_track_config(f.body, *ports);
          } else if (f.kind == static_cast<std::uint8_t>(msp::ControlKind::track_refused)) {
            auto r = msp::TrackRefused::deserialize(std::string(f.body.begin(), f.body.end()));
            if (r) state->refused[r->track] = r->error;
          }
        }
        state->control_done = true;
      },
      asio::detached);
  // However the test ends, the connection closes here.
  struct Closer {
    std::shared_ptr<mq::quic::Connection> connection;
    ~Closer() {
      if (connection) connection->close(0, "");
    }
  } closer{arrival->connection()};

  ASSERT_TRUE(mq::test_support::run_until(io_, [&] {
    const auto& t = state->session.tracks();
    return state->control_done || (t.video && t.audio && t.input && t.cursor && t.model_state && t.marks);
  }, 30000ms)) << tracks_join_seen(state->session, state->refused) << host_->err();
  const auto& tracks = state->session.tracks();
  ASSERT_TRUE(tracks.video);
  EXPECT_EQ(tracks.video_name, "video.main");
  EXPECT_TRUE(tracks.audio);
  EXPECT_TRUE(tracks.input);
  EXPECT_TRUE(tracks.cursor);
  EXPECT_EQ(state->shared->track_input.load(), *tracks.input);
  EXPECT_TRUE(tracks.model_state);
  EXPECT_EQ(state->shared->track_model_state.load(), *tracks.model_state);
  // Whatever this build of the host still stands in for is refused as not built.
  for (const auto& [track, error] : state->refused) EXPECT_EQ(error, "not_built") << track;
  EXPECT_TRUE(std::ranges::any_of(state->events, [](const net::NetEvent& e) {
    return std::holds_alternative<bp::loop::VideoConfigured>(e.kind);
  }));

  // The picture: datagrams opened and reassembled; after the first unit the
  // Player asks for a key frame, and a key unit follows.
  auto link = mq::binding::quic_link(arrival->hub, arrival->control_stream >= 0
                                                       ? std::optional(arrival->control_stream)
                                                       : std::nullopt);
  const std::uint16_t video_track = *tracks.video;
  asio::co_spawn(
      io_,
      [state, link, video_track, intake = std::make_shared<net::DatagramIntake>(control->receiving_seal())]()
          -> asio::awaitable<void> {
        for (;;) {
          auto datagram = co_await link->recv_datagram();
          if (!datagram) co_return;
          auto plain = intake->open(*datagram);
          if (!plain || plain->size() < 4) continue;
          const auto track = static_cast<std::uint16_t>((*plain)[0] | ((*plain)[1] << 8));
          const std::uint8_t kind = (*plain)[2];
          if (track != video_track || (kind != 1 && kind != 2)) continue;
          auto unit = state->reassembler.push(*plain, 1);
          if (!unit) continue;
          ++state->units;
          if (state->asked && unit->key_frame()) ++state->key_units_after_ask;
        }
      },
      asio::detached);
  ASSERT_TRUE(mq::test_support::run_until(io_, [&] { return state->units > 0; }, 30000ms)) << host_->err();
  state->asked = true;
  asio::co_spawn(
      io_,
      [state, control, keyframe = msp::TrackControl{*tracks.video_name, msp::TrackAction::keyframe}]()
          -> asio::awaitable<void> {
        auto sent = co_await net::send_track_control(*control, keyframe);
        state->ask_sent = sent.has_value();
      },
      asio::detached);
  EXPECT_TRUE(mq::test_support::run_until(io_, [&] { return state->key_units_after_ask > 0; }, 30000ms))
      << "units " << state->units << "; " << host_->err();
  EXPECT_TRUE(state->ask_sent);
}

}  // namespace
