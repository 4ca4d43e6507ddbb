// Clips as the owner makes them: with rewind on, a clip of the last seconds is
// made through the model command and saved to the clips folder, and a program
// not written here reads H.264 and Opus of the clip's stated length from the
// file. A Player given the clip downloads it and says so with its `clip` event.
#include "support/owner_tool.hpp"
#include "support/program.hpp"
#include "support/journey_client.hpp"

#include <gtest/gtest.h>

#include <iostream>

#include <cstdio>
#include <sstream>
#include <thread>

#include <sys/wait.h>

namespace brindlet_system_test {
namespace {

// Output and exit status of a shell command (paths of the test's own folders only).
std::pair<int, std::string> run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The value of `key=` in an answer line (its %XX escapes undone), or "".
std::string field(const std::string& answer, const std::string& key) {
  std::istringstream words(answer);
  std::string word;
  while (words >> word) {
    if (!word.starts_with(key + "=")) continue;
    std::string value;
    for (std::size_t i = key.size() + 1; i < word.size(); ++i) {
      if (word[i] == '%' && i + 2 < word.size()) {
        value += static_cast<char>(std::stoi(word.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        value += word[i];
      }
    }
    return value;
  }
  return {};
}

TEST(SystemClips, AClipMadeThroughTheModelIsSavedWithPictureAndSoundOfItsLength) {
  const auto folder = run_folder("clips");
  const auto clips = folder / "clips";
  fs::create_directories(clips);
  OwnedHost owned(folder, {"--fixture", "--fixture-audio"});
  ASSERT_TRUE(owned.start_owner()) << owned.why();

  auto answer = owned.command("clips.set", "save_to_disk=true folder=" + clips.string());
  ASSERT_TRUE(answer) << owned.owner_printed();
  ASSERT_TRUE(answer->starts_with("answer clips.set ok")) << *answer;
  answer = owned.command("rewind.set", "on=true clips=true");
  ASSERT_TRUE(answer) << owned.owner_printed();
  ASSERT_TRUE(answer->starts_with("answer rewind.set ok")) << *answer;
  ASSERT_TRUE(owned.host().wait_text("keeping track=video.", 120s, true)) << owned.host().printed();
  // What the clip is made of has to be kept first: twelve seconds of it.
  std::this_thread::sleep_for(12s);

  // A clip holds what was kept: on a machine too busy to keep pictures from
  // the start, less than ten seconds may be kept yet, and a later clip, made
  // when more is kept, has its full length.
  std::string id;
  long length_ms = 0;
  for (int attempt = 0; attempt < 3 && length_ms < 10'000; ++attempt) {
    if (attempt > 0) {
      std::cout << "a clip of " << length_ms << " ms: made again 3 s later\n";
      std::this_thread::sleep_for(3s);
    }
    answer = owned.command("clip.make", "seconds=10");
    ASSERT_TRUE(answer) << owned.owner_printed();
    ASSERT_TRUE(answer->starts_with("answer clip.make ok")) << *answer;
    id = field(*answer, "id");
    const std::string length_text = field(*answer, "length_ms");
    ASSERT_FALSE(id.empty()) << *answer;
    ASSERT_FALSE(length_text.empty()) << *answer;
    length_ms = std::stol(length_text);
  }
  // From the key frame at or before ten seconds back: at most one key frame interval more.
  EXPECT_GE(length_ms, 10'000);
  EXPECT_LE(length_ms, 14'000);

  answer = owned.command("clip.save", "id=\"" + id + "\"");
  ASSERT_TRUE(answer) << owned.owner_printed();
  ASSERT_TRUE(answer->starts_with("answer clip.save ok")) << *answer;
  const fs::path saved = field(*answer, "path");
  ASSERT_TRUE(fs::is_regular_file(saved)) << *answer;
  EXPECT_EQ(saved.parent_path(), clips) << *answer;
  EXPECT_GT(fs::file_size(saved), 10'000u);

  const std::string file = " '" + saved.string() + "'";
  auto [status, out] = run_command("ffprobe -v error -show_entries stream=codec_name -of csv=p=0" + file);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "h264\nopus\n");
  std::tie(status, out) =
      run_command("ffprobe -v error -show_entries stream=codec_type,duration -of csv=p=0" + file);
  EXPECT_EQ(status, 0);
  // The picture lasts the stated length within a frame or two; the sound
  // within a quarter of a second (it is cut on its own packets, which need not
  // meet the key frame the picture starts on).
  std::istringstream streams(out);
  std::string line;
  int seen = 0;
  while (std::getline(streams, line)) {
    const auto comma = line.find(',');
    ASSERT_NE(comma, std::string::npos) << out;
    const double seconds = std::stod(line.substr(comma + 1));
    const double slack_ms = line.starts_with("video") ? 50.0 : 250.0;
    EXPECT_NEAR(seconds * 1000.0, static_cast<double>(length_ms), slack_ms) << line;
    ++seen;
  }
  EXPECT_EQ(seen, 2) << out;
  // The pictures keep their own times (the host's capture times), not a grid of
  // the frame rate that ffmpeg would otherwise put them on.
  std::tie(status, out) = run_command("ffmpeg -hide_banner -nostdin -v error -i" + file +
                                           " -fps_mode passthrough -enc_time_base -1 -f null - 2>&1");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "") << "the clip decodes cleanly";

  owned.owner().close_input();
  EXPECT_EQ(owned.owner().wait(60s), 0) << owned.owner_printed();
  EXPECT_EQ(owned.host().stop(60s), 0) << owned.host().printed();
  const std::string& ticket = owned.link().ticket;
  EXPECT_EQ(secret_sightings(folder, {ticket.substr(ticket.rfind('.') + 1)}), std::vector<std::string>{});
}

// The Player's part: a guest may make clips. Its clip button makes one of the
// last 30 s through the model; the notice that follows offers to save it, and
// its Save button downloads the clip into the Player's clips folder. The
// control words reach both buttons through `press`.
// The clip comes from the host's page, so this host serves one (an empty
// page folder is enough for its clips).
TEST(SystemClips, APlayerDownloadsTheClipItMadeAndSaysSoWithItsClipEvent) {
  const auto folder = run_folder("clips-player");
  const auto clips = folder / "player-clips";
  fs::create_directories(folder / "page");
  const auto page_port = brindlet_shell::test_support::free_loopback_port();
  ASSERT_NE(page_port, 0);
  OwnedHost owned(folder, {"--fixture", "--fixture-audio", "--page-port", std::to_string(page_port), "--page-dir",
                           (folder / "page").string()});
  ASSERT_TRUE(owned.start_owner()) << owned.why();
  auto answer = owned.command("rewind.set", "on=true clips=true");
  ASSERT_TRUE(answer && answer->starts_with("answer rewind.set ok")) << owned.owner_printed();
  Program player(owned.player("player", folder,
                              {"--evidence", (folder / "evidence").string(), "--control-stdin", "--clips-dir",
                               clips.string()}));
  ASSERT_TRUE(player.wait_event("connected", 120s)) << player.printed();
  // Twelve seconds kept for the clip to be made of.
  std::this_thread::sleep_for(12s);
  // The bar shows once the pointer moves over the picture, and only what is
  // shown can be pressed. The Player's window is narrow here, so Clip sits in
  // the bar's menu, after Sound and Go back. The clip's notice comes with its
  // answer, and its Save button starts the download.
  std::optional<nlohmann::json> clip;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!clip && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(player.send_line("window move 200 200"));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(player.send_line("press more"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(player.send_line("press item:2"));
    for (int i = 0; i < 5 && !clip; ++i) {
      ASSERT_TRUE(player.send_line(i % 2 == 0 ? "window move 210 210" : "window move 200 200"));
      ASSERT_TRUE(player.send_line("press notice"));
      clip = player.wait_event("clip", 1s);
    }
  }
  ASSERT_TRUE(clip) << player.printed();
  ASSERT_TRUE(clip->contains("path")) << clip->dump() << player.printed();
  const fs::path saved = clip->at("path").get<std::string>();
  EXPECT_EQ(saved.parent_path(), clips);
  auto [status, out] = run_command("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                                   saved.string() + "'");
  EXPECT_EQ(out, "h264\nopus\n");
  EXPECT_EQ(player.stop(60s), 0) << player.printed();
  owned.owner().close_input();
  EXPECT_EQ(owned.owner().wait(60s), 0);
  EXPECT_EQ(owned.host().stop(60s), 0) << owned.host().printed();
}

}  // namespace
}  // namespace brindlet_system_test
