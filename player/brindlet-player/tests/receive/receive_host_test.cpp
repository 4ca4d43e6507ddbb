// The receive step against the real host program: `brindlet --local
// --fixture` on loopback, joined over its native door as its owner (the
// shell's proof from its launch file). A small loop of the test's own turns
// the step for 10 s the way the session loop does: it opens datagrams, reads
// `TrackConfig`s and `TrackRefused`s, accepts the host's track streams,
// reassembles video units, decodes them and reads the test pattern's frame
// code, asking for a key frame after a loss. The host binary is this build's,
// or the one BRINDLET_HOST_BIN names; without either the test is skipped.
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
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "brindlet_media/clock.hpp"
#include "brindlet_msp/reassembly.hpp"
#include "brindlet_msp/track_config.hpp"
#include "brindlet_player/identity.hpp"
#include "brindlet_player/net/receive_step.hpp"
#include "brindlet_player/net/track_streams.hpp"
#include "support/child.hpp"
#include "support/door_plan.hpp"
#include "support/frame_codes.hpp"
#include "support/shell_proof.hpp"
#include "support/view_client.hpp"

namespace brindlet_player::net {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace msp = brindlet_msp;
namespace mq = brindlet_msp_quic;
namespace wire = brindlet_reach::wire;
namespace ts = brindlet_app_host::test_support;
using namespace std::chrono_literals;

fs::path rh_host_binary() {
  if (const char* given = std::getenv("BRINDLET_HOST_BIN")) return given;
  return fs::path(BRINDLET_BINARY_DIR) / "host/brindlet-app-host/brindlet";
}

// What the loop saw.
struct RhFigures {
  int track_configs = 0;
  int track_refused = 0;
  int streams = 0;
  std::uint64_t datagrams = 0;
  std::uint64_t video_datagrams = 0;
  int units = 0;
  int out_of_order = 0;  ///< units whose number did not rise
  int gaps = 0;          ///< units that did not follow the one before
  int decoded = 0;
  int decode_errors = 0;
  int unreadable = 0;  ///< pictures whose frame code did not read
  int recovery_sent = 0;
  int ticks = 0;
  std::uint64_t refused = 0;
  std::vector<std::uint32_t> codes;
  std::vector<bool> from_key;
  std::vector<std::uint32_t> numbers;  ///< the unit number of each code
  std::optional<std::string> ended;  ///< why the loop stopped early
  bool done = false;
};

void rh_note_video(std::span<const std::uint8_t> body, std::optional<std::uint16_t>& video) {
  auto config = msp::TrackConfig::deserialize(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (config && config->track.rfind("video", 0) == 0) video = config->id;
}

Task<void> rh_drain(std::unique_ptr<mq::binding::RecvStream> stream) {
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    auto n = co_await stream->read(std::span(buffer));
    if (!n || *n == 0) co_return;
  }
}

// With `streams` the session's media mode is "stream": each unit comes on a
// track stream of its own, read by the Player's track stream reader into the
// stream pool and handed on through `UnitQueue::offer`, where the loop takes it.
Task<void> rh_loop(std::shared_ptr<mq::Binding> binding, std::shared_ptr<NetInbox> inbox,
                   std::vector<EarlyFrame> early, std::shared_ptr<RhFigures> figures, Clock::duration length,
                   bool streams) {
  auto ex = co_await asio::this_coro::executor;
  ReceiveStep::Parts parts;
  parts.binding = binding;
  parts.inbox = inbox;
  ReceiveStep step(ex, std::move(parts));
  const auto& control = binding->control();

  std::optional<std::uint16_t> video_track;
  for (const auto& frame : early) {
    if (frame.kind == 4) rh_note_video(frame.body, video_track);
  }
  msp::reassembly::Reassembler reassembler;
  auto decoder = video::hardware_decoders()(brindlet_player_decode::Codec::h264);
  if (!decoder) {
    figures->ended = "no h264 decoder";
    figures->done = true;
    co_return;
  }
  std::vector<std::uint8_t> scratch;
  bool keyed = false;
  std::optional<Clock::time_point> last_request;
  std::optional<std::uint32_t> last_unit;

  auto stats = StatsCounters::create(StreamArgs{});
  auto [units_tx, units_rx] = video::make_video_queue(64);
  auto [records_tx, records_rx] = mq::BoundedChannel<LoopMessage>::make(ex, 64);
  auto reader_parts = std::make_shared<StreamReaderParts>();
  reader_parts->pool = msp::reassembly::make_stream_pool();
  reader_parts->units = units_tx;
  reader_parts->lost = std::make_shared<msp::reassembly::LostRange>();
  reader_parts->stats = stats;
  reader_parts->records = records_tx;
  stats->track_video = video_track.value_or(0);  // as the session publishes it

  // A key-frame request, at most one each 100 ms.
  const auto ask_keyframe = [&]() -> Task<void> {
    if (!video_track) co_return;
    if (last_request && Clock::now() - *last_request < 100ms) co_return;
    const auto body = recovery_body(*video_track, video::RecoveryRequest{});
    if (!body) co_return;
    last_request = Clock::now();
    auto sent = co_await wire::write_control(*control, recovery_frame_kind, 0, *body);
    if (sent) ++figures->recovery_sent;
  };

  // One whole unit, from either form: in order, decoded from a key frame on.
  const auto take_unit = [&](msp::reassembly::VideoUnit whole) -> Task<void> {
    ++figures->units;
    if (last_unit && static_cast<std::int32_t>(whole.number() - *last_unit) <= 0) ++figures->out_of_order;
    // A unit missing before this one (its stream found every pool buffer held,
    // or its packets were lost) breaks the references: from the next key frame
    // on, as the video thread does.
    if (last_unit && whole.number() != *last_unit + 1) {
      ++figures->gaps;
      keyed = false;
    }
    last_unit = whole.number();
    const auto read = video::read_unit(whole, scratch);
    if (!read) {
      keyed = false;
      co_await ask_keyframe();
      co_return;
    }
    const bool key = read->header.key_frame();
    keyed = keyed || key;
    if (!keyed) {
      co_await ask_keyframe();
      co_return;
    }
    brindlet_player_decode::DecodeInput input;
    input.data = read->data.subspan(read->header.header_length);
    auto picture = decoder->decode(input);
    if (!picture) {
      ++figures->decode_errors;
      keyed = false;
      co_await ask_keyframe();
      co_return;
    }
    if (!*picture || !(*picture)->image.memory) co_return;
    ++figures->decoded;
    const auto& memory = *(*picture)->image.memory;
    ts::DecodedPicture luma;
    luma.width = static_cast<int>(memory.width);
    luma.height = static_cast<int>(memory.height);
    luma.luma.resize(memory.y.size());
    for (std::size_t i = 0; i < memory.y.size(); ++i) luma.luma[i] = static_cast<std::uint8_t>(memory.y[i]);
    if (auto code = ts::pattern_code(luma)) {
      figures->codes.push_back(*code);
      figures->from_key.push_back(key);
      figures->numbers.push_back(whole.number());
    } else {
      ++figures->unreadable;
    }
  };
  // The units the stream readers handed on.
  const auto take_stream_units = [&]() -> Task<void> {
    for (;;) {
      auto got = units_rx.recv_for(std::chrono::nanoseconds(0));
      auto* message = std::get_if<video::VideoMessage>(&got);
      if (!message) co_return;
      auto* unit = std::get_if<video::VideoMessage::Unit>(&message->what);
      if (!unit) continue;
      co_await take_unit(std::move(unit->unit));
    }
  };

  const auto until = Clock::now() + length;
  SourceMask off;
  // The loop has none of the other threads' work to take.
  for (auto s : {Source::Voice, Source::ErrorDeadline, Source::StreamRecord, Source::Input, Source::Model, Source::Marks,
                 Source::FrameTiming, Source::Recovery, Source::Command}) {
    off.set(static_cast<std::size_t>(s));
  }
  while (Clock::now() < until) {
    ReceiveEvent event = co_await step.next(off);
    if (std::holds_alternative<ReceiveEvent::NotReady>(event.what)) {
      co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    if (!event.source()) break;
    switch (*event.source()) {
      case Source::Datagram: {
        const auto& got = std::get<ReceiveEvent::Datagram>(event.what).datagram;
        if (!got) {
          figures->ended = "datagrams: " + got.error();
          off.set(static_cast<std::size_t>(Source::Datagram));
          break;
        }
        ++figures->datagrams;
        const auto head = read_unit_head(*got);
        if (!head || !video_track || head->track != *video_track ||
            (head->kind != datagram_kind::video_data && head->kind != datagram_kind::video_parity)) {
          break;
        }
        ++figures->video_datagrams;
        auto unit = reassembler.push(*got, brindlet_media::now_us());
        if (reassembler.take_lost()) {
          keyed = false;
          co_await ask_keyframe();
        }
        if (!unit) break;
        msp::reassembly::VideoUnit whole{std::move(*unit)};
        co_await take_unit(std::move(whole));
        break;
      }
      case Source::Control: {
        const auto& read = std::get<ReceiveEvent::Control>(event.what).read;
        if (!read || !*read) {
          figures->ended = read ? std::string("the control stream ended") : read.error().message();
          off.set(static_cast<std::size_t>(Source::Control));
          break;
        }
        const auto& frame = **read;
        if (frame.kind == 4) {
          ++figures->track_configs;
          rh_note_video(frame.body, video_track);
          stats->track_video = video_track.value_or(0);
        } else if (frame.kind == 6) {
          ++figures->track_refused;
        }
        break;
      }
      case Source::Stream: {
        auto& got = std::get<ReceiveEvent::Stream>(event.what).stream;
        if (!got) {
          off.set(static_cast<std::size_t>(Source::Stream));
          break;
        }
        ++figures->streams;
        if (streams) {
          auto reader = incoming_track_stream(std::move(got->stream), binding->link()->kind(), std::move(got->seal));
          asio::co_spawn(ex,
                         read_track_stream(std::move(reader),
                                           VideoStreams{video_track, video_streams_accepted(msp::MediaMode::stream)},
                                           reader_parts),
                         asio::detached);
        } else {
          asio::co_spawn(ex, rh_drain(std::move(got->stream)), asio::detached);
        }
        break;
      }
      case Source::Tick:
        ++figures->ticks;
        co_await take_stream_units();
        break;
      default:
        break;
    }
  }
  figures->refused = step.refused();
  figures->done = true;
}

// The host started on loopback with `extra` options, its native door joined.
struct RhRun {
  fs::path root;
  std::optional<brindlet_player::testing::Child> host;
  asio::io_context io;
  std::shared_ptr<std::optional<player_test::JoinResult>> joined;

  ~RhRun() {
    if (joined && *joined && **joined) (**joined)->connection->close(0, "done");
    host.reset();
    io.restart();
    io.run_for(100ms);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void rh_start(RhRun& run, const std::vector<std::string>& extra, std::string_view name,
              msp::MediaMode media = msp::MediaMode::datagram) {
  run.root = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  fs::create_directories(run.root / "home");
  fs::create_directories(run.root / "data");
  std::vector<std::string> args = {"env", "HOME=" + (run.root / "home").string(), rh_host_binary().string(),
                                   "--local", "--fixture", "--no-netcheck", "--native-port", "0", "--wt-port", "0",
                                   "--data", (run.root / "data").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  run.host = brindlet_player::testing::Child::start(args);
  ASSERT_TRUE(run.host);
  const auto first = run.host->read_line(150s);  // a sanitized host beside other builds is slow to start
  ASSERT_TRUE(first) << "the host wrote no first line";
  ASSERT_EQ(nlohmann::json::parse(*first).value("event", ""), "listening") << *first;
  std::ifstream launch_file(run.root / "data" / "shell.launch");
  std::stringstream launch_text;
  launch_text << launch_file.rdbuf();
  const auto launch = nlohmann::json::parse(launch_text.str());
  const auto native = launch.at("native").get<std::string>();
  const auto port = static_cast<std::uint16_t>(std::stoi(native.substr(native.rfind(':') + 1)));
  const auto pin = launch.at("native_cert_sha256").get<std::string>();

  ASSERT_TRUE(ClientIdentity::ensure(run.root / "player"));
  auto identity = ClientIdentity::load(run.root / "player");
  ASSERT_TRUE(identity);
  auto plan = player_test::door_plan(pin, port, brindlet_reach::tls::ClientIdentity{{identity->cert}, identity->key.der});
  plan.hello.auth.value = ts::shell_auth(launch);
  plan.hello.caps.media = {media};
  plan.hello.caps.tracks.push_back(msp::TrackCap::current("video"));
  msp::Subscribe video_main;
  video_main.track = "video.main";
  plan.hello.subscribe.push_back(video_main);
  // A track this host does not have, so that a `TrackRefused` comes too.
  msp::Subscribe nowhere;
  nowhere.track = "no.such.track";
  plan.hello.subscribe.push_back(nowhere);

  run.joined = player_test::start_join(run.io, std::move(plan));
  const auto join_limit = Clock::now() + 60s;
  while (!*run.joined && Clock::now() < join_limit) run.io.run_one_for(20ms);
  ASSERT_TRUE(*run.joined) << "the join did not end";
  ASSERT_TRUE(**run.joined) << (*run.joined)->error().reason << ": " << (*run.joined)->error().message.value_or("");
}

std::shared_ptr<RhFigures> rh_turn(RhRun& run, Clock::duration length, bool streams = false) {
  const Joined& session = ***run.joined;
  auto channels = make_net_channels(run.io.get_executor());
  auto inbox = NetInbox::start(run.io.get_executor(), std::move(channels.receivers));
  auto figures = std::make_shared<RhFigures>();
  asio::co_spawn(run.io, rh_loop(session.connection, inbox, session.early_frames, figures, length, streams), asio::detached);
  const auto limit = Clock::now() + length + 30s;
  run.io.restart();
  while (!figures->done && Clock::now() < limit) run.io.run_one_for(10ms);
  inbox->close();
  return figures;
}

// The units and their codes, for a failure's message.
std::string rh_codes(const RhFigures& f) {
  std::string text = "\nunit:code(key)";
  for (std::size_t i = 0; i < f.codes.size(); ++i) {
    text += " " + std::to_string(f.numbers[i]) + ":" + std::to_string(f.codes[i]) + (f.from_key[i] ? "k" : "");
  }
  return text;
}

void rh_record(const RhFigures& f) {
  ::testing::Test::RecordProperty("datagrams", static_cast<int>(f.datagrams));
  ::testing::Test::RecordProperty("units", f.units);
  ::testing::Test::RecordProperty("decoded", f.decoded);
  ::testing::Test::RecordProperty("recovery_sent", f.recovery_sent);
  ::testing::Test::RecordProperty("streams", f.streams);
  ::testing::Test::RecordProperty("ticks", f.ticks);
  ::testing::Test::RecordProperty("gaps", f.gaps);
  ::testing::Test::RecordProperty("codes", static_cast<int>(f.codes.size()));
  ::testing::Test::RecordProperty("track_configs", f.track_configs);
  ::testing::Test::RecordProperty("track_refused", f.track_refused);
}

TEST(ReceiveStepRealHost, TenSecondsOfTheFixtureComeThroughTheStep) {
  if (!fs::exists(rh_host_binary())) GTEST_SKIP() << "no host program at " << rh_host_binary();
  RhRun run;
  rh_start(run, {}, "player-receive-step");
  if (HasFatalFailure()) return;
  const auto figures = rh_turn(run, 10s);
  ASSERT_TRUE(figures->done) << "the loop did not end";
  rh_record(*figures);
  EXPECT_FALSE(figures->ended) << *figures->ended;
  EXPECT_GE(figures->track_configs, 1);
  EXPECT_GE(figures->track_refused, 1) << "the unknown track is refused";
  EXPECT_GE(figures->decoded, 20) << "datagrams " << figures->datagrams << ", units " << figures->units;
  EXPECT_EQ(figures->decode_errors, 0);
  EXPECT_EQ(figures->unreadable, 0);
  EXPECT_EQ(figures->refused, 0u);
  // The tick has the lowest priority: while datagrams keep coming and the
  // loop decodes on this thread, it wins only now and then.
  EXPECT_GE(figures->ticks, 1);
  EXPECT_EQ(figures->out_of_order, 0);
  const auto restarts = ts::pattern_restarts(figures->codes, figures->from_key);
  ASSERT_TRUE(restarts) << restarts.error();
  // The code rises strictly; it falls only where the host rebuilt its capture
  // chain (a stalled worker on a loaded machine), which starts at a key frame.
  EXPECT_LE(*restarts, 2u);
}

TEST(ReceiveStepRealHost, UnderLossNothingIsRefusedAndKeyFramesAreAskedFor) {
  if (!fs::exists(rh_host_binary())) GTEST_SKIP() << "no host program at " << rh_host_binary();
  RhRun run;
  rh_start(run, {"--impair", "loss=5%"}, "player-receive-step-lossy");
  if (HasFatalFailure()) return;
  const auto figures = rh_turn(run, 10s);
  ASSERT_TRUE(figures->done) << "the loop did not end";
  rh_record(*figures);
  EXPECT_FALSE(figures->ended) << *figures->ended;
  EXPECT_EQ(figures->refused, 0u);
  EXPECT_GE(figures->recovery_sent, 1) << "units " << figures->units;
  EXPECT_GE(figures->decoded, 5);
  const auto restarts = ts::pattern_restarts(figures->codes, figures->from_key);
  ASSERT_TRUE(restarts) << restarts.error();
}

// Media mode "stream": every picture comes on a stream of its own, which the
// step accepts and the Player's track stream reader reads into the stream pool.
TEST(ReceiveStepRealHost, PicturesOnStreamsComeThroughTheStepAndTheReader) {
  if (!fs::exists(rh_host_binary())) GTEST_SKIP() << "no host program at " << rh_host_binary();
  RhRun run;
  rh_start(run, {}, "player-receive-step-streams", msp::MediaMode::stream);
  if (HasFatalFailure()) return;
  EXPECT_EQ((**run.joined)->welcome.media, msp::MediaMode::stream);
  const auto figures = rh_turn(run, 10s, true);
  ASSERT_TRUE(figures->done) << "the loop did not end";
  rh_record(*figures);
  EXPECT_FALSE(figures->ended) << *figures->ended;
  // Our QUIC layer never raises the host's stream limit as streams close, so
  // a session carries at most 64 pictures on streams; a unit whose stream found
  // every pool buffer held is skipped up to the next key frame.
  EXPECT_GE(figures->decoded, 10) << "streams " << figures->streams << ", units " << figures->units;
  EXPECT_GE(figures->streams, figures->decoded);
  EXPECT_EQ(figures->video_datagrams, 0u) << "the pictures came on streams";
  EXPECT_EQ(figures->decode_errors, 0);
  EXPECT_EQ(figures->unreadable, 0);
  EXPECT_EQ(figures->out_of_order, 0);
  const auto restarts = ts::pattern_restarts(figures->codes, figures->from_key);
  ASSERT_TRUE(restarts) << restarts.error() << rh_codes(*figures);
  EXPECT_LE(*restarts, 2u);
}

}  // namespace
}  // namespace brindlet_player::net
