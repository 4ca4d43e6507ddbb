// The real `brindlet` program makes a clip of what rewind kept: with rewind on in
// its settings it keeps its test picture and sound; the owner, joined as the
// shell joins, makes a clip of the last 10 s through the model and asks for its
// address; the program's page server then serves the MP4 file, whole and by
// range, and programs not written here find H.264 and Opus in it, decode it
// cleanly, and see the pattern's frame codes rise from picture to picture.
#include "e2e/program_host.hpp"
#include "support/view_client.hpp"

#include "brindlet_app_host/store/settings.hpp"

#include <brindlet_model/record.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

namespace brindlet_app_host::test_support {
namespace {

namespace bm = brindlet_model;

// Output and status of a shell command.
std::pair<int, std::string> clips_program_run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::vector<std::uint8_t> clips_program_read(const entry_test::fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class NativeProgramClips : public ProgramHost {};

TEST_F(NativeProgramClips, AClipOfWhatRewindKeptIsServedByThePage) {
  store::Stored stored;
  stored.rewind = store::StoredRewind{};
  stored.rewind->on = true;
  write_settings(stored);
  const auto page = root_ / "page";
  entry_test::fs::create_directories(page);
  ASSERT_TRUE(start_host({"--input", "off", "--page-dir", page.string(), "--page-port", "0"})) << printed();
  ASSERT_TRUE(entry_test::eventually([&] { return printed().find("keeping track=video.") != std::string::npos; },
                                     kProgramLimit))
      << printed();
  // 12 s kept before the clip of 10 s is asked for.
  std::this_thread::sleep_for(std::chrono::seconds(12));

  boost::asio::io_context io;
  ViewOptions options = view_options();
  options.track.clear();
  options.records = {"model.state", "model.commands", "facts"};
  ViewClient viewer(io, options);
  std::map<std::uint64_t, bm::ModelRecord::Answer> answers;
  const auto drain = [&] {
    while (auto r = viewer.take_record()) {
      if (r->track != "model.commands") continue;
      auto decoded = bm::ModelRecord::decode(r->record.kind, r->record.body);
      if (!decoded) continue;
      if (const auto* a = decoded->get_if<bm::ModelRecord::Answer>()) answers.insert_or_assign(a->id, *a);
    }
  };
  const auto answer = [&](std::uint64_t id) -> const bm::ModelRecord::Answer* {
    const bool got = turn_until(nullptr, io, {&viewer}, [&] {
      drain();
      return answers.contains(id) || viewer.closed().has_value();
    }, kProgramLimit);
    return got && answers.contains(id) ? &answers.at(id) : nullptr;
  };
  ASSERT_TRUE(turn_until(nullptr, io, {&viewer}, [&] {
    drain();
    return viewer.records_configs().contains("model.commands");
  }, kProgramLimit)) << printed();

  ASSERT_TRUE(viewer.send_model("model.commands",
                                bm::ModelRecord::Command{1, "clip.make", bm::Value(bm::Map{{"seconds", bm::Value(10)}}), {}}));
  const auto* made = answer(1);
  ASSERT_NE(made, nullptr) << printed();
  ASSERT_TRUE(made->result.has_value()) << made->result.error().code << "\n" << printed();
  const auto* id = made->result->get("id").if_text();
  ASSERT_NE(id, nullptr);
  const auto* length_ms = made->result->get("length_ms").if_int();
  ASSERT_NE(length_ms, nullptr);
  // From the keyframe at or before 10 s back, at most one keyframe interval more.
  EXPECT_GE(*length_ms, 10'000);
  EXPECT_LE(*length_ms, 14'000);

  ASSERT_TRUE(viewer.send_model("model.commands",
                                bm::ModelRecord::Command{2, "clip.file", bm::Value(bm::Map{{"id", bm::Value(*id)}}), {}}));
  const auto* file = answer(2);
  ASSERT_NE(file, nullptr) << printed();
  ASSERT_TRUE(file->result.has_value()) << file->result.error().code;
  const auto* address = file->result->get("address").if_text();
  ASSERT_NE(address, nullptr);
  ASSERT_EQ(address->size(), std::string("/clip/.mp4").size() + 32) << *address;
  EXPECT_TRUE(address->starts_with("/clip/") && address->ends_with(".mp4")) << *address;
  const auto* bytes = file->result->get("bytes").if_int();
  ASSERT_NE(bytes, nullptr);
  // The token is a secret of the address: the host never prints it.
  EXPECT_EQ(printed().find(address->substr(6, 32)), std::string::npos);

  // With a page, the native door answers on the page's port number.
  const auto native = launch_.at("native").get<std::string>();
  const std::string url = "http://127.0.0.1:" + native.substr(native.find(':') + 1) + *address;
  const auto whole_path = root_ / "whole.mp4";
  const auto part_path = root_ / "part.bin";
  auto [status, code] = clips_program_run("curl -s -o '" + whole_path.string() + "' -w '%{http_code}' '" + url + "'");
  ASSERT_EQ(status, 0);
  ASSERT_EQ(code, "200");
  const auto whole = clips_program_read(whole_path);
  ASSERT_EQ(static_cast<std::int64_t>(whole.size()), *bytes);
  std::tie(status, code) =
      clips_program_run("curl -s -r 1000-1999 -o '" + part_path.string() + "' -w '%{http_code}' '" + url + "'");
  EXPECT_EQ(code, "206");
  EXPECT_EQ(clips_program_read(part_path), std::vector<std::uint8_t>(whole.begin() + 1000, whole.begin() + 2000));

  const std::string q = " '" + whole_path.string() + "'";
  std::string out;
  std::tie(status, out) = clips_program_run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0" + q);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "h264\nopus\n");
  // The pictures keep their own times (90 kHz): the host's frames come when they
  // were captured, not on a grid of the frame rate that ffmpeg would put them on.
  std::tie(status, out) = clips_program_run("ffmpeg -hide_banner -nostdin -v error -i" + q +
                                            " -fps_mode passthrough -enc_time_base -1 -f null - 2>&1");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "");

  // The pattern's frame codes, picture by picture, from the luma of the top-left
  // corner where the pattern draws them (32 blocks of 16 pixels).
  constexpr int width = 512;
  constexpr int height = 16;
  const auto gray = root_ / "gray.raw";
  std::tie(status, out) = clips_program_run("ffmpeg -hide_banner -nostdin -v error -i" + q +
                                            " -fps_mode passthrough -enc_time_base -1 -vf crop=512:16:0:0 -f rawvideo -pix_fmt gray -y '" + gray.string() +
                                            "' 2>&1");
  ASSERT_EQ(status, 0) << out;
  const auto luma = clips_program_read(gray);
  const std::size_t frame = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  ASSERT_EQ(luma.size() % frame, 0u);
  std::vector<std::uint32_t> codes;
  for (std::size_t at = 0; at + frame <= luma.size(); at += frame) {
    DecodedPicture picture;
    picture.width = width;
    picture.height = height;
    picture.luma.assign(luma.begin() + static_cast<std::ptrdiff_t>(at),
                        luma.begin() + static_cast<std::ptrdiff_t>(at + frame));
    const auto c = pattern_code(picture);
    ASSERT_TRUE(c.has_value()) << "picture " << codes.size();
    codes.push_back(*c);
  }
  EXPECT_GE(codes.size(), 10u * 30u);
  for (std::size_t i = 1; i < codes.size(); ++i) {
    ASSERT_LT(codes[i - 1], codes[i]) << "picture " << i;
  }
}

}  // namespace
}  // namespace brindlet_app_host::test_support
