// End to end through a real tier pipeline: the test pattern, and an Xvfb display
// through the shared capture, encoded by libx264 into a file outlet; ffprobe decodes
// the files, and the pattern's frame code rises from picture to picture.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <brindlet_capture_mac_testing/xvfb.hpp>

#include "brindlet_pipeline/file_outlet.hpp"
#include "brindlet_pipeline/shared_capture.hpp"
#include "brindlet_pipeline/video_chain.hpp"
#include "brindlet_pipeline/video_family.hpp"
#include "support/eventually.hpp"
#include "support/media_doubles.hpp"

namespace brindlet_pipeline {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

bool have_ffmpeg() { return std::system("ffprobe -version >/dev/null 2>&1 && ffmpeg -version >/dev/null 2>&1") == 0; }

std::filesystem::path temp_file(const std::string& name) {
  return std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".h264");
}

// Runs one video.main subscriber writing into `path` for `how_long`, and on a loaded
// machine on until the pipeline has published `pictures` (at most 10 s more), then
// closes it and waits until the pipeline has let go of the file.
void record(VideoFamily& family, const std::filesystem::path& path, std::chrono::milliseconds how_long,
            std::uint64_t pictures) {
  auto sender = AnnexBFileSender::create(path);
  ASSERT_TRUE(sender);
  const auto track = *TrackName::parse("video.main");
  auto media = family.open(SessionRights{std::nullopt, SessionId{1}, 2, Role::viewer}, track, Outlet(std::move(sender)));
  ASSERT_TRUE(media) << media.error().message;
  const auto runner = family.find(track)->runner;
  std::this_thread::sleep_for(how_long);
  testing::eventually([&] { return runner->counters().pictures.load() >= pictures; });
  family.close(SessionId{1}, track);
  ASSERT_TRUE(testing::eventually([&] { return runner->exit_gate().is_open(); }));
  const auto record = runner->record();
  EXPECT_FALSE(record.last_stop && !std::holds_alternative<PipelineStop::Requested>(record.last_stop->value))
      << stop_text(*record.last_stop);
}

// ffprobe's count of decoded frames, and anything it complained about.
std::pair<int, std::string> probe(const std::filesystem::path& path) {
  const auto out = run("ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries "
                       "stream=nb_read_frames -of csv=p=0 '" + path.string() + "' 2>&1");
  int frames = 0;
  std::string complaints;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit)) {
      frames = std::stoi(line);
    } else if (!line.empty()) {
      complaints += line + "\n";
    }
  }
  return {frames, complaints};
}

// The pattern's frame code of every decoded picture: 32 blocks of 16 pixels in the
// top rows, most significant first, light for 1.
std::vector<std::uint32_t> frame_codes(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h) {
  const auto raw = run("ffmpeg -v error -f h264 -i '" + path.string() + "' -f rawvideo -pix_fmt gray - 2>/dev/null");
  std::vector<std::uint32_t> codes;
  const std::size_t frame = std::size_t{w} * h;
  for (std::size_t at = 0; at + frame <= raw.size(); at += frame) {
    std::uint32_t c = 0;
    for (std::uint32_t k = 0; k < 32; ++k) {
      const auto v = static_cast<std::uint8_t>(raw[at + 8 * w + 16 * k + 8]);
      c = (c << 1) | (v > 128 ? 1u : 0u);
    }
    codes.push_back(c);
  }
  return codes;
}

TEST(VideoEncodeEndToEnd, ThePatternThroughLibx264DecodesWithRisingFrameCodes) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
  MediaFamilyParts parts;
  parts.launcher = thread_launcher(video_chain_kind());
  VideoFamily family(std::make_shared<SharedTiers>(testing::display_tiers(1280, 720, "vt")), std::move(parts));
  const auto path = temp_file("pattern");
  record(family, path, 2s, 30);

  const auto [frames, complaints] = probe(path);
  EXPECT_EQ(complaints, "");
  EXPECT_GE(frames, 30) << "at least 2 s at 60 fps, on a loaded machine";
  const auto codes = frame_codes(path, 1280, 720);
  ASSERT_EQ(static_cast<int>(codes.size()), frames);
  for (std::size_t i = 1; i < codes.size(); ++i) EXPECT_GT(codes[i], codes[i - 1]) << "picture " << i;
  std::filesystem::remove(path);
}

TEST(VideoEncodeEndToEnd, AnXvfbDisplayThroughTheSharedCaptureAndLibx264Decodes) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
  const auto exe = brindlet_capture_mac::testing::find_xvfb();
  if (!exe) GTEST_SKIP() << "Xvfb is not installed";
  brindlet_capture_mac::testing::Xvfb server;
  ASSERT_TRUE(server.start(*exe, "1280x720x24"));

  brindlet_capture_mac::OpenOptions options;
  options.display = server.display;
  // The capture runs larger than the tier, as for the largest of several tiers: the
  // chain scales each picture down to its own size.
  auto hub = std::make_shared<SharedCaptures>(RunnerConfig::video(), capture_layer_opener(options), 1920, 1080, 60);
  ChainHandle handle;
  handle.hub = hub;
  MediaFamilyParts parts;
  parts.launcher = thread_launcher(video_chain_kind(handle));
  VideoFamily family(std::make_shared<SharedTiers>(testing::display_tiers(1280, 720, "display")), std::move(parts));
  const auto path = temp_file("xvfb");
  record(family, path, 2s, 10);

  const auto [frames, complaints] = probe(path);
  EXPECT_EQ(complaints, "");
  EXPECT_GE(frames, 10);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace brindlet_pipeline
