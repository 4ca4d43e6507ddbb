// A change of the picture's size while a Player watches, end to end: the built
// host (`brindlet --local --fixture`) shares its test picture at 1920x1080
// behind a 2 Mbit/s link (`--impair`), the built Player watches it as a link
// guest, and the host soon moves the guest to a smaller tier, a track of its
// own. Read from the Player's stream trace, at every move:
// - the Player asks for no key frame before the new track's first unit has
//   come (the old track's units still on their way were taken for the new
//   track's, withheld one by one with a key frame request each patience, and
//   their key frames shown);
// - no picture of another size is decoded once the new size is configured;
// - the new track's first unit is shown within a second of its arrival.
// How long the new track's first unit takes to come after the move is
// recorded, not judged: on a narrow link it waits behind the old track's
// datagrams still queued in the host's connection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/child.hpp"
#include "support/programs.hpp"

namespace brindlet_player::size_switch_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using brindlet_player::testing::quoted;

/// One stream trace line: when (µs since 1970) and its text.
struct Traced {
  std::int64_t unix_us = 0;
  std::string text;
};

std::vector<Traced> traced(const std::string& err) {
  std::vector<Traced> out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("stream_trace unix_us=")) continue;
    const auto space = line.find(' ', 21);
    if (space == std::string::npos) continue;
    out.push_back({std::stoll(line.substr(21, space - 21)), line.substr(space + 1)});
  }
  return out;
}

class SizeSwitchHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("brindlet-size-switch-{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "data");
    std::ofstream(root_ / "lsan.supp") << "leak:libdbus-1.so\nleak:libX11.so\nleak:libSDL2-2.0.so\n"
                                          "leak:libGLX_mesa.so\nleak:libEGL_mesa.so\nleak:swrast_dri.so\nleak:libLLVM\n";
  }
  void TearDown() override {
    player_.reset();
    host_.reset();
    std::error_code ignored;
    if (!HasFailure()) fs::remove_all(root_, ignored);
  }

  void start(const std::string& impairment) {
    host_ = brindlet_player::testing::Child::start(
        {"env", "HOME=" + (root_ / "home").string(), BRINDLET_HOST_PROGRAM, "--local", "--fixture", "--no-netcheck",
         "--native-port", "0", "--wt-port", "0", "--input", "off", "--impair", impairment, "--data",
         (root_ / "data").string()});
    ASSERT_TRUE(host_);
    const auto first = host_->read_line(150s);
    ASSERT_TRUE(first) << "the host wrote no first line";
    ASSERT_EQ(nlohmann::json::parse(*first, nullptr, false).value("event", ""), "listening") << *first;

    const auto link = brindlet_player::testing::view_link(BRINDLET_VIEW_LINK_PROGRAM, root_ / "data" / "shell.launch");
    ASSERT_TRUE(link) << "brindlet-view-link failed or printed no view link";
    const auto& [port, pin, ticket] = *link;
    ::setenv("BRINDLET_TICKET", ticket.c_str(), 1);
    player_ = brindlet_player::testing::Child::start(
        {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "SDL_AUDIODRIVER=dummy", "BRINDLET_STREAM_TRACE=1",
         "HOME=" + (root_ / "home").string(), "LSAN_OPTIONS=suppressions=" + (root_ / "lsan.supp").string(), "sh",
         "-c", "exec \"$@\" 2>" + quoted(err_path().string()), "sh", BRINDLET_PLAYER_PROGRAM, "stream", "--host",
         "127.0.0.1", "--msp-port", port, "--cert-sha256", pin, "--identity-dir", (root_ / "player-identity").string(),
         "--computer", "this computer", "--mute"});
    ::unsetenv("BRINDLET_TICKET");
    ASSERT_TRUE(player_);
  }

  fs::path err_path() const { return root_ / "player.err"; }
  std::vector<Traced> trace() const { return traced(text_of(err_path())); }

  /// Waits until `done` holds or `limit` passes, reading the Player's event lines.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      while (auto line = player_->read_line(1ms)) events_ += *line + "\n";
      if (done()) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  std::string trail() const {
    std::string out = "\nplayer events:\n" + events_ + "player stream trace (without presents):\n";
    for (const auto& t : trace()) {
      if (!t.text.starts_with("retained") && !t.text.starts_with("presented")) out += t.text + "\n";
    }
    return out.size() > 12000 ? out.substr(0, 2000) + "\n…\n" + out.substr(out.size() - 10000) : out;
  }

  fs::path root_;
  std::optional<brindlet_player::testing::Child> host_;
  std::optional<brindlet_player::testing::Child> player_;
  std::string events_;
};

std::string size_of(const std::string& text) {
  const auto at = text.find(" size=");
  if (at == std::string::npos) return {};
  const auto end = text.find(' ', at + 6);
  return text.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

TEST_F(SizeSwitchHost, AtEachMoveToASmallerTierThePlayerWaitsForTheNewTrackAndShowsItAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start("rate=2mbit,queue=100ms"));
  // The first picture, then a move and the first picture of its size.
  const auto moved_and_shown = [&] {
    std::vector<std::string> sizes;
    for (const auto& t : trace()) {
      if (t.text.starts_with("config track=")) sizes.push_back(size_of(t.text));
      if (sizes.size() >= 2 && t.text.starts_with("decoded frame=") && size_of(t.text) == sizes.back()) return true;
    }
    return false;
  };
  ASSERT_TRUE(until(moved_and_shown, 150s)) << trail();
  player_.reset();  // ends it; its trace is complete up to here

  const auto lines = trace();
  std::optional<std::string> configured;  // the size configured last
  struct Move {
    std::string size;
    std::int64_t configured_us = 0;
    std::optional<std::int64_t> arrived_us;  // its track's first unit
    std::optional<std::int64_t> shown_us;    // its first picture
    std::size_t early_requests = 0;          // key frame requests before its first unit
    bool reset = false;                      // the video thread took the move's reset
  };
  std::vector<Move> moves;
  for (const auto& t : lines) {
    if (t.text.starts_with("config track=")) {
      if (configured && size_of(t.text) != *configured) {
        Move move;
        move.size = size_of(t.text);
        move.configured_us = t.unix_us;
        moves.push_back(std::move(move));
      }
      configured = size_of(t.text);
      continue;
    }
    if (moves.empty()) continue;
    auto& m = moves.back();
    if (t.text == "video reset") m.reset = true;
    if (t.text.starts_with("received frame=") && size_of(t.text) == m.size && !m.arrived_us) m.arrived_us = t.unix_us;
    if (t.text.starts_with("recovery ") && !m.arrived_us) ++m.early_requests;
    // A picture the video thread began before it took the move's reset may
    // end after the configuration's line (the net thread writes that one);
    // after the reset every picture is of the new size.
    if (t.text.starts_with("decoded frame=") && m.reset) {
      EXPECT_EQ(size_of(t.text), m.size) << "a picture of another size after the move to " << m.size << ": " << t.text;
      if (!m.shown_us) m.shown_us = t.unix_us;
    }
  }
  ASSERT_FALSE(moves.empty()) << trail();
  for (const auto& m : moves) {
    SCOPED_TRACE(m.size);
    EXPECT_EQ(m.early_requests, 0u) << "key frame requests before the new track's first unit came" << trail();
    if (!m.shown_us) continue;  // the run ended before this move's first picture
    EXPECT_TRUE(m.reset);
    ASSERT_TRUE(m.arrived_us);
    const auto came_ms = (*m.arrived_us - m.configured_us) / 1000;
    const auto shown_ms = (*m.shown_us - *m.arrived_us) / 1000;
    std::cout << "move to " << m.size << ": its first unit " << came_ms << " ms after the move, shown " << shown_ms
              << " ms after it came\n";
    ::testing::Test::RecordProperty("first_unit_after_move_ms_" + m.size, static_cast<int>(came_ms));
    ::testing::Test::RecordProperty("shown_after_first_unit_ms_" + m.size, static_cast<int>(shown_ms));
    EXPECT_LE(shown_ms, 1000);
  }
  EXPECT_EQ(text_of(err_path()).find("AddressSanitizer"), std::string::npos) << trail();
}

}  // namespace
}  // namespace brindlet_player::size_switch_test
