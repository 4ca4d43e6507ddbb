// A viewer of ours watches the real `brindlet` program: the host is the built
// program started on loopback with its test picture; the viewer reads the
// launch file as the shell does, joins the native door with the shell's proof,
// subscribes the main tier, decodes what comes with libavcodec and reads the
// pattern's frame code from every picture. When the host is told to stop, the
// viewer is closed with code 2 and the host exits 0.
#include "support/frame_codes.hpp"
#include "e2e/program_host.hpp"
#include "support/initial_flood.hpp"

#include <csignal>
#include <map>
#include <regex>

namespace brindlet_app_host::test_support {
namespace {

constexpr auto kNativeProgramViewLimit = kProgramLimit;

using NativeProgramView = ProgramHost;

TEST_F(NativeProgramView, TheViewerDecodesTheFixturePictureUntilTheHostStops) {
  ASSERT_TRUE(start_host()) << printed();
  boost::asio::io_context io;
  ViewClient viewer(io, view_options());
  PictureDecoder decoder;

  std::vector<std::uint32_t> codes;
  std::vector<bool> from_key;  // whether each picture's unit was a key frame
  std::uint64_t unreadable = 0;
  const bool done = turn_until(nullptr, io, {&viewer}, [&] {
    while (auto unit = viewer.take_unit()) {
      if (!unit->decodable) continue;
      for (const auto& picture : decoder.decode(unit->bytes)) {
        if (auto code = pattern_code(picture)) {
          codes.push_back(*code);
          from_key.push_back(unit->keyframe);
        } else {
          ++unreadable;
        }
      }
    }
    return codes.size() >= 120 || viewer.closed().has_value();
  }, kNativeProgramViewLimit);
  ASSERT_TRUE(done) << "pictures: " << codes.size() << ", seen: " << ::testing::PrintToString(viewer.seen());
  ASSERT_FALSE(viewer.closed()) << viewer.closed()->reason << host_->err();
  ASSERT_TRUE(viewer.welcome());
  EXPECT_EQ(viewer.welcome()->role, brindlet_msp::Role::owner);
  EXPECT_EQ(decoder.corrupt, 0u);
  EXPECT_EQ(decoder.errors, 0u);
  EXPECT_EQ(unreadable, 0u);
  EXPECT_EQ(viewer.stats().unseal_failures, 0u);
  // The code rises strictly, falling only where a rebuilt capture chain starts.
  const auto restarts = test_support::pattern_restarts(codes, from_key);
  ASSERT_TRUE(restarts) << restarts.error();
  EXPECT_LE(*restarts, 2u) << host_->err();

  // The host stops: the viewer is closed with code 2, and the host exits 0.
  ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
  ASSERT_TRUE(turn_until(nullptr, io, {&viewer}, [&] { return viewer.closed().has_value(); }, kNativeProgramViewLimit));
  EXPECT_EQ(viewer.closed()->code, 2u) << viewer.closed()->reason;
  ASSERT_EQ(host_->wait(kNativeProgramViewLimit), 0) << host_->err();
  EXPECT_TRUE(host_->out().ends_with("{\"event\":\"stopped\"}\n")) << host_->out();
}

// A viewer asking for a 720-line picture of the 1080-line test picture is moved
// to the tier that fits it and goes on decoding there: the smaller picture, drawn
// at that size, with its frame code still rising.
TEST_F(NativeProgramView, AViewerAskingForASmallerPictureIsMovedToTheTierThatFitsIt) {
  ASSERT_TRUE(start_host()) << printed();
  boost::asio::io_context io;
  auto options = view_options();
  options.wish_height = 720;
  ViewClient viewer(io, options);
  PictureDecoder decoder;

  std::vector<std::uint32_t> codes;
  std::vector<bool> from_key;
  std::uint64_t unreadable = 0;
  int width = 0, height = 0;
  const bool done = turn_until(nullptr, io, {&viewer}, [&] {
    while (auto unit = viewer.take_unit()) {
      if (!unit->decodable) continue;
      for (const auto& picture : decoder.decode(unit->bytes)) {
        width = picture.width;
        height = picture.height;
        if (auto code = pattern_code(picture)) {
          codes.push_back(*code);
          from_key.push_back(unit->keyframe);
        } else {
          ++unreadable;
        }
      }
    }
    return codes.size() >= 30 || viewer.closed().has_value();
  }, kNativeProgramViewLimit);
  ASSERT_TRUE(done) << "pictures: " << codes.size() << ", seen: " << ::testing::PrintToString(viewer.seen());
  ASSERT_FALSE(viewer.closed()) << viewer.closed()->reason << host_->err();
  ASSERT_TRUE(viewer.config());
  EXPECT_EQ(viewer.config()->track, "video.main_720");
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 720);
  EXPECT_EQ(unreadable, 0u);
  const auto restarts = test_support::pattern_restarts(codes, from_key);
  ASSERT_TRUE(restarts) << restarts.error();
}

// A join configures each track the viewer gets once: the first pictures of the
// session come after exactly one `TrackConfig` for `video.main` (kind 4 on the
// control stream), however the host's picture plan settles during the join.
TEST_F(NativeProgramView, AJoinConfiguresEachTrackOnce) {
  ASSERT_TRUE(start_host()) << printed();
  boost::asio::io_context io;
  ViewClient viewer(io, view_options());
  PictureDecoder decoder;
  std::size_t pictures = 0;
  const bool done = turn_until(nullptr, io, {&viewer}, [&] {
    while (auto unit = viewer.take_unit()) {
      if (unit->decodable) pictures += decoder.decode(unit->bytes).size();
    }
    return pictures >= 60 || viewer.closed().has_value();
  }, kNativeProgramViewLimit);
  ASSERT_TRUE(done) << ::testing::PrintToString(viewer.seen());
  ASSERT_FALSE(viewer.closed()) << viewer.closed()->reason;
  std::map<std::string, int> configs;
  static const std::regex config_of(R"re(^4 \{"track":"([^"]+)")re");
  for (const auto& line : viewer.seen()) {
    if (std::smatch m; std::regex_search(line, m, config_of)) ++configs[m[1]];
  }
  ASSERT_TRUE(configs.contains("video.main")) << ::testing::PrintToString(viewer.seen());
  for (const auto& [track, count] : configs) EXPECT_EQ(count, 1) << track << ": " << ::testing::PrintToString(viewer.seen());
}

// 200 half-open QUIC Initials a second at the native door (real handshake
// starts from new source ports, never finished) keep no viewer out: one that
// comes during the flood is welcomed and receives pictures within 3 s.
TEST_F(NativeProgramView, AViewerJoinsWithin3SecondsDuringAFloodOfHalfOpenInitials) {
  ASSERT_TRUE(start_host()) << printed();
  auto options = view_options();
  brindlet_msp_quic::test_support::FloodOptions f;
  f.target = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), options.port);
  f.alpn = "msp/2";
  f.lasting = std::chrono::seconds(60);  // stopped once the viewer has its pictures
  brindlet_msp_quic::test_support::InitialFlood flood(f);
  ASSERT_TRUE(entry_test::eventually([&] { return flood.started() >= 200 || flood.done(); }));

  boost::asio::io_context io;
  const auto asked = std::chrono::steady_clock::now();
  ViewClient viewer(io, options);
  std::size_t units = 0;
  const bool done = turn_until(nullptr, io, {&viewer}, [&] {
    while (auto unit = viewer.take_unit()) ++units;
    return units >= 5 || viewer.closed().has_value();
  }, std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - asked;
  const auto flooded = flood.started();
  flood.stop();
  ASSERT_TRUE(done) << ::testing::PrintToString(viewer.seen());
  ASSERT_FALSE(viewer.closed()) << viewer.closed()->reason;
  EXPECT_TRUE(viewer.welcome());
  EXPECT_LT(took, std::chrono::seconds(3)) << flooded << " half-open Initials";
  EXPECT_FALSE(flood.done()) << "the flood lasted the whole join";
}

}  // namespace
}  // namespace brindlet_app_host::test_support
