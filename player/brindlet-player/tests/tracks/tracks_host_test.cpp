// The Player's whole session against the real host program: `brindlet --local
// --fixture` on loopback, joined as its owner (the shell's proof from its
// launch file) with datagram media. The session runner and the Player's own
// handlers reassemble the fixture pattern's units from datagrams and hand
// them through the video queue, where this test decodes them with libavcodec:
// every unit from the first key unit on decodes, and the unit numbers rise.
// The host binary is this build's, or the one BRINDLET_HOST_BIN names;
// without either the test is skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "brindlet_player/identity.hpp"
#include "brindlet_player/net/tracks_handlers.hpp"
#include "brindlet_player/stream_args.hpp"
#include "support/child.hpp"
#include "support/door_plan.hpp"
#include "support/shell_proof.hpp"

namespace brindlet_player::net {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace msp = brindlet_msp;
using namespace std::chrono_literals;

// This test starts the real host as a child process, reads its port, certificate pin and owner
// proof from the launch file, and joins it with datagram media. One thread alternates between
// turning the io_context and emptying the video queue, decoding units as they come. After 60
// pictures it sets the shared finish flag, keeps both sides moving until the runner exits, and
// then stops the host before removing its directory.
fs::path th_host_binary() {
  // The variable wins over this build's binary and is taken as it is; the test checks that the
  // path exists before using it.
  if (const char* given = std::getenv("BRINDLET_HOST_BIN")) return given;
  return fs::path(BRINDLET_BINARY_DIR) / "host/brindlet-app-host/brindlet";
}

TEST(TracksRealHost, TheFixturePatternsUnitsReassembleAndDecode) {
  if (!fs::exists(th_host_binary())) GTEST_SKIP() << "no host program at " << th_host_binary();
  // The process number keeps the directories of test runs side by side apart.
  const fs::path root = fs::temp_directory_path() / ("player-tracks-host-" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  fs::create_directories(root / "data");
  // HOME and the data directory both lie under root, which keeps the host away from the user's own
  // files. Port 0 lets the system choose free ports, so the real one has to be read back from the
  // launch file.
  auto host = brindlet_player::testing::Child::start({"env", "HOME=" + (root / "home").string(),
                                                      th_host_binary().string(), "--local", "--fixture",
                                                      "--no-netcheck", "--native-port", "0", "--wt-port", "0",
                                                      "--data", (root / "data").string()});
  ASSERT_TRUE(host);
  const auto first = host->read_line(150s);  // a sanitized host beside other builds is slow to start
  ASSERT_TRUE(first) << "the host wrote no first line";
  // The launch file is opened only after the host has reported that it is listening.
  ASSERT_EQ(nlohmann::json::parse(*first).value("event", ""), "listening") << *first;
  std::ifstream launch_file(root / "data" / "shell.launch");
  std::stringstream launch_text;
  launch_text << launch_file.rdbuf();
  const auto launch = nlohmann::json::parse(launch_text.str());
  const auto native = launch.at("native").get<std::string>();
  // The search runs from the end because an IPv6 address has colons of its own: "[::1]:4433" gives
  // 4433.
  const auto port = static_cast<std::uint16_t>(std::stoi(native.substr(native.rfind(':') + 1)));
  const auto pin = launch.at("native_cert_sha256").get<std::string>();

  ASSERT_TRUE(ClientIdentity::ensure(root / "player"));
  auto identity = ClientIdentity::load(root / "player");
  ASSERT_TRUE(identity);
  auto plan = player_test::door_plan(pin, port, brindlet_reach::tls::ClientIdentity{{identity->cert}, identity->key.der});
  plan.hello.auth.value = brindlet_app_host::test_support::shell_auth(launch);
  // Datagram is the only media mode offered, which is what the check on each unit's form below
  // relies on.
  plan.hello.caps.media = {msp::MediaMode::datagram};
  plan.hello.caps.tracks.push_back(msp::TrackCap::current("video"));
  msp::Subscribe video_main;
  video_main.track = "video.main";
  plan.hello.subscribe.push_back(video_main);

  asio::io_context io;
  auto channels = make_net_channels(io.get_executor());
  auto [video_tx, video_rx] = video::make_video_queue(8);
  auto shared = StatsCounters::create(StreamArgs{});
  std::vector<LoopMessage> heard;
  RunnerParts parts;
  // The plan is captured by value and connect gets it anew on each call, so joining again would
  // start from the same plan.
  parts.join = [plan](std::optional<VisitToken> visit) { return connect(plan, std::move(visit), false); };
  parts.shared = shared;
  parts.inbox = NetInbox::start(io.get_executor(), std::move(channels.receivers));
  parts.video = video_tx;
  parts.to_loop = [&heard](LoopMessage m) { heard.push_back(std::move(m)); };
  parts.error_line = [](std::string_view) {};
  parts.handlers = track_handlers({video_tx, shared, [](const Event&) {}, [](std::string_view) {}, {}});
  SessionRunner runner(std::move(parts));
  auto visit = std::make_shared<std::optional<VisitToken>>();
  std::optional<SessionExit> exit;
  asio::co_spawn(
      io, [&runner, visit, &exit]() -> Task<void> { exit = co_await runner.run(false, visit); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });

  auto decoder = video::hardware_decoders()(brindlet_player_decode::Codec::h264);
  ASSERT_TRUE(decoder);
  std::vector<std::uint32_t> numbers;
  int decoded = 0;
  int refused = 0;
  int lost = 0;
  bool keyed = false;
  std::vector<std::uint8_t> scratch;
  const auto limit = std::chrono::steady_clock::now() + 90s;
  // The loop ends on 60 decoded pictures, on an early end of the session or after 90 s. The
  // expectations after it tell these apart.
  while (decoded < 60 && !exit && std::chrono::steady_clock::now() < limit) {
    io.run_one_for(5ms);
    // The queue is emptied completely after each short turn of the io_context, so units do not
    // pile up while pictures are being decoded. Any result other than a message ends the inner
    // loop.
    for (;;) {
      auto got = video_rx.recv_for(std::chrono::nanoseconds(0));
      auto* message = std::get_if<video::VideoMessage>(&got);
      if (!message) break;
      // Lost ranges are only counted for the report, since datagrams may go missing even on
      // loopback; they do not fail the test by themselves.
      if (std::holds_alternative<video::VideoMessage::Lost>(message->what)) ++lost;
      auto* unit = std::get_if<video::VideoMessage::Unit>(&message->what);
      if (!unit) continue;
      ASSERT_TRUE(std::holds_alternative<msp::reassembly::Unit>(unit->unit.form)) << "datagram units";
      numbers.push_back(unit->unit.number());
      const auto read = video::read_unit(unit->unit, scratch);
      ASSERT_TRUE(read) << "unit " << unit->unit.number() << " has no readable header";
      // Once set, keyed stays set. Units before the first key unit refer to pictures the decoder
      // has not seen, so they are numbered but not decoded.
      keyed = keyed || read->header.key_frame();
      if (!keyed) continue;
      brindlet_player_decode::DecodeInput input;
      // The header states its own length, and the decoder must get only what follows it: a 24-byte
      // header makes the input start at offset 24.
      input.data = read->data.subspan(read->header.header_length);
      auto picture = decoder->decode(input);
      // There are three outcomes: an error counts as refused, a picture counts as decoded, and a
      // success without a picture counts as neither, because a decoder may take a unit before it
      // has a picture to give.
      if (!picture) {
        ++refused;
      } else if (*picture) {
        ++decoded;
      }
    }
  }
  EXPECT_FALSE(exit) << "the session ended early";
  EXPECT_GE(decoded, 60) << "units: " << numbers.size() << ", lost ranges: " << lost;
  EXPECT_EQ(refused, 0) << "a corrupt picture";
  // Gaps pass this check, so 4, 5, 8 is accepted after a lost range, while 4, 6, 5 is not.
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "unit numbers must rise";
  RecordProperty("decoded", decoded);
  RecordProperty("lost_ranges", lost);

  // The flag asks the running session to end, and the exit checked below must then be a requested
  // quit.
  shared->finish = true;
  const auto leave_limit = std::chrono::steady_clock::now() + 10s;
  while (!exit && std::chrono::steady_clock::now() < leave_limit) {
    io.run_one_for(5ms);
    // Units can still arrive while the session is leaving, so the queue is emptied here too,
    // without decoding.
    while (std::holds_alternative<video::VideoMessage>(video_rx.recv_for(std::chrono::nanoseconds(0)))) {
    }
  }
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (SessionExit{SessionExit::Ended{NetEnd{"quit_requested", std::nullopt, std::nullopt, 0}}}));
  // The host goes first because it works inside root, which is removed at the end.
  host.reset();
  // The context may have stopped when the session ended. The restart lets handlers that are still
  // pending run for up to 100 ms.
  io.restart();
  io.run_for(100ms);
  fs::remove_all(root);
}

}  // namespace
}  // namespace brindlet_player::net
