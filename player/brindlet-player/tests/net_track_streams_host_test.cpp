// Video on streams from the real host program: `brindlet --local --fixture`
// on loopback, joined as its owner (the shell's proof from its launch file)
// with media mode "stream", sends each picture on a stream of its own. Every
// stream is accepted and read by the Player's track stream reader, goes
// through the stream pool and `UnitQueue::offer`, and decodes. (Over the
// native door the session is not sealed.) The host
// binary is this build's, or the one BRINDLET_HOST_BIN names; without either
// the test is skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "brindlet_msp/track_config.hpp"
#include "brindlet_player/identity.hpp"
#include "brindlet_player/net/track_streams.hpp"
#include "support/child.hpp"
#include "support/door_plan.hpp"
#include "support/shell_proof.hpp"

namespace brindlet_player::net {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace msp = brindlet_msp;
namespace mq = brindlet_msp_quic;
namespace wire = brindlet_reach::wire;
using namespace std::chrono_literals;

fs::path tsh_host_binary() {
  if (const char* given = std::getenv("BRINDLET_HOST_BIN")) return given;
  return fs::path(BRINDLET_BINARY_DIR) / "host/brindlet-app-host/brindlet";
}

// Notes the video track's number from every `TrackConfig` that names it.
void tsh_note_video(std::span<const std::uint8_t> body, std::optional<std::uint16_t>& video) {
  auto config = msp::TrackConfig::deserialize(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (config && config->track.rfind("video", 0) == 0) video = config->id;
}

struct TshState {
  std::optional<std::uint16_t> video;
  bool accepted = false;
  std::shared_ptr<const StreamReaderParts> parts;
  int streams = 0;
};

Task<void> tsh_control(std::shared_ptr<wire::Framed> control, std::shared_ptr<TshState> state) {
  for (;;) {
    auto frame = co_await wire::read_control(*control);
    if (!frame || !*frame) co_return;
    if ((*frame)->kind != 4) continue;
    tsh_note_video((*frame)->body, state->video);
    state->parts->stats->track_video = state->video.value_or(0);  // as the session publishes it
  }
}

Task<void> tsh_accept(std::shared_ptr<mq::Binding> binding, std::shared_ptr<TshState> state) {
  const auto& link = binding->link();
  const auto& control = binding->control();
  for (;;) {
    auto stream = co_await link->accept_uni();
    if (!stream) co_return;
    ++state->streams;
    auto reader = incoming_track_stream(std::move(stream), link->kind(),
                                        control->sealed() ? control->receiving_seal() : nullptr);
    asio::co_spawn(co_await asio::this_coro::executor,
                   read_track_stream(std::move(reader), VideoStreams{state->video, state->accepted}, state->parts),
                   asio::detached);
  }
}

TEST(TrackStreamsRealHost, PicturesOnStreamsOfTheirOwnGoThroughThePoolAndDecode) {
  if (!fs::exists(tsh_host_binary())) GTEST_SKIP() << "no host program at " << tsh_host_binary();
  const fs::path root = fs::temp_directory_path() / ("player-track-streams-" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  fs::create_directories(root / "data");
  auto host = brindlet_player::testing::Child::start({"env", "HOME=" + (root / "home").string(), tsh_host_binary().string(), "--local",
                                     "--fixture", "--no-netcheck", "--native-port", "0", "--wt-port", "0", "--data",
                                     (root / "data").string()});
  ASSERT_TRUE(host);
  const auto first = host->read_line(150s);  // a sanitized host beside other builds is slow to start
  ASSERT_TRUE(first) << "the host wrote no first line";
  ASSERT_EQ(nlohmann::json::parse(*first).value("event", ""), "listening") << *first;
  std::ifstream launch_file(root / "data" / "shell.launch");
  std::stringstream launch_text;
  launch_text << launch_file.rdbuf();
  const auto launch = nlohmann::json::parse(launch_text.str());
  const auto native = launch.at("native").get<std::string>();
  const auto port = static_cast<std::uint16_t>(std::stoi(native.substr(native.rfind(':') + 1)));
  const auto pin = launch.at("native_cert_sha256").get<std::string>();

  ASSERT_TRUE(ClientIdentity::ensure(root / "player"));
  auto identity = ClientIdentity::load(root / "player");
  ASSERT_TRUE(identity);
  auto plan = player_test::door_plan(pin, port, brindlet_reach::tls::ClientIdentity{{identity->cert}, identity->key.der});
  plan.hello.auth.value = brindlet_app_host::test_support::shell_auth(launch);
  plan.hello.caps.media = {msp::MediaMode::stream};
  plan.hello.caps.tracks.push_back(msp::TrackCap::current("video"));
  msp::Subscribe video_main;
  video_main.track = "video.main";
  plan.hello.subscribe.push_back(video_main);

  asio::io_context io;
  auto joined = player_test::start_join(io, std::move(plan));
  const auto join_limit = std::chrono::steady_clock::now() + 60s;
  while (!*joined && std::chrono::steady_clock::now() < join_limit) io.run_one_for(20ms);
  ASSERT_TRUE(*joined) << "the join did not end";
  ASSERT_TRUE(**joined) << (*joined)->error().reason << ": " << (*joined)->error().message.value_or("");
  const Joined& session = ***joined;
  EXPECT_EQ(session.welcome.media, msp::MediaMode::stream);
  // The native door's sessions rest on QUIC's own protection and are not
  // sealed; units sealed as the host seals them are read in the reader's tests.
  RecordProperty("sealed", session.connection->control()->sealed() ? "yes" : "no");

  auto state = std::make_shared<TshState>();
  state->accepted = video_streams_accepted(session.welcome.media);
  for (const auto& early : session.early_frames) {
    if (early.kind == 4) tsh_note_video(early.body, state->video);
  }
  auto stats = StatsCounters::create(StreamArgs{});
  auto [units_tx, units_rx] = video::make_video_queue(64);
  auto [records_tx, records_rx] = mq::BoundedChannel<LoopMessage>::make(io.get_executor(), 64);
  auto parts = std::make_shared<StreamReaderParts>();
  parts->pool = msp::reassembly::make_stream_pool();
  parts->units = units_tx;
  parts->lost = std::make_shared<msp::reassembly::LostRange>();
  parts->stats = stats;
  parts->records = records_tx;
  stats->track_video = state->video.value_or(0);
  state->parts = parts;
  asio::co_spawn(io, tsh_control(session.connection->control(), state), asio::detached);
  asio::co_spawn(io, tsh_accept(session.connection, state), asio::detached);

  // Units are decoded as they come, so that their buffers go back to the pool.
  auto decoder = video::hardware_decoders()(brindlet_player_decode::Codec::h264);
  ASSERT_TRUE(decoder);
  std::vector<std::uint32_t> numbers;
  int decoded = 0;
  int refused = 0;
  bool keyed = false;
  std::vector<std::uint8_t> scratch;
  const auto limit = std::chrono::steady_clock::now() + 90s;
  while (decoded < 20 && std::chrono::steady_clock::now() < limit) {
    io.run_one_for(10ms);
    for (;;) {
      auto got = units_rx.recv_for(std::chrono::nanoseconds(0));
      auto* message = std::get_if<video::VideoMessage>(&got);
      if (!message) break;
      auto* unit = std::get_if<video::VideoMessage::Unit>(&message->what);
      if (!unit) continue;
      ASSERT_TRUE(std::holds_alternative<msp::reassembly::StreamUnit>(unit->unit.form));
      numbers.push_back(unit->unit.number());
      const auto read = video::read_unit(unit->unit, scratch);
      ASSERT_TRUE(read) << "unit " << unit->unit.number() << " has no readable header";
      keyed = keyed || read->header.key_frame();
      if (!keyed) continue;
      brindlet_player_decode::DecodeInput input;
      input.data = read->data.subspan(read->header.header_length);
      auto picture = decoder->decode(input);
      if (!picture) {
        ++refused;
      } else if (*picture) {
        ++decoded;
      }
    }
  }
  EXPECT_GE(decoded, 20) << "streams accepted: " << state->streams << ", units: " << numbers.size();
  EXPECT_EQ(refused, 0);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "unit numbers must rise";
  EXPECT_EQ(stats->dropped_pictures.load(), 0u);
  EXPECT_GE(state->streams, decoded);
  RecordProperty("streams", state->streams);
  RecordProperty("decoded", decoded);

  session.connection->close(0, "done");
  host.reset();
  io.restart();
  io.run_for(100ms);
  fs::remove_all(root);
}

}  // namespace
}  // namespace brindlet_player::net
