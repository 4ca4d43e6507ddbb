// The built Player against the built host, as the main job runs them: the host
// on loopback with its fixture picture, a view link from the link tool, and the
// Player off-screen writing evidence pictures. Once the host's session row
// says the session plays, the Player's control bar shows over the picture in
// an evidence picture, and once the controls have hidden themselves a later
// picture shows the picture alone there.
//
// The host on an X server of its own (the fixture host has no cursor): the
// Player draws the host's cursor, from the shapes it was sent, where the
// host's cursor records say it is.
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/programs.hpp"
#include "support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using brindlet_player::testing::Child;
using namespace std::chrono_literals;

#if defined(BRINDLET_HOST_PROGRAM) && defined(BRINDLET_VIEW_LINK_PROGRAM) && defined(BRINDLET_PLAYER_PROGRAM)

// Evidence runs paint the interface at scale 2.
constexpr int scale = 2;

struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  [[nodiscard]] const std::uint8_t* at(int x, int y) const {
    return &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
  }
};

std::optional<Rgb> read_png(const fs::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, file.c_str()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  Rgb out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

// The bar's card: a dark, nearly grey glass.
bool glass(const std::uint8_t* p) {
  const int hi = std::max({p[0], p[1], p[2]});
  const int lo = std::min({p[0], p[1], p[2]});
  return hi < 120 && hi - lo < 45;
}

// An unbroken run of glass through the middle of the window along row `y`,
// at least `length` pixels long and clear of the window's left edge.
bool glass_run(const Rgb& shot, int y, int length) {
  const int middle = shot.width / 2;
  if (!glass(shot.at(middle, y))) return false;
  int left = middle;
  while (left > 0 && glass(shot.at(left - 1, y))) --left;
  int right = middle;
  while (right + 1 < shot.width && glass(shot.at(right + 1, y))) ++right;
  return right - left >= length && left > 12 * scale;
}

// Whether the control bar's card (44 points tall from 12 points down, at least
// 120 points wide) crosses the picture's top middle: its glass runs along a
// row above its buttons and a row below them.
bool shows_bar(const Rgb& shot) {
  if (shot.width < 400 || shot.height <= 56 * scale) return false;
  return glass_run(shot, 16 * scale, 120 * scale) && glass_run(shot, 52 * scale, 120 * scale);
}

using brindlet_player::testing::read_all;

using brindlet_player::testing::quoted;

class InterfaceAgainstTheHost : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/player-interface-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    run_ = pattern;
    fs::create_directories(run_ / "data");
    // The sanitized programs: the system libraries' own start-up buffers are
    // not ours to free.
    std::ofstream(run_ / "lsan.supp") << "leak:libdbus-1.so\nleak:libX11.so\nleak:libSDL2-2.0.so\nleak:libGLX_mesa.so\n"
                                         "leak:libEGL_mesa.so\nleak:swrast_dri.so\nleak:libLLVM\n";
  }
  void TearDown() override {
    std::error_code ignored;
    if (!HasFailure()) fs::remove_all(run_, ignored);
  }

  std::vector<fs::path> pictures() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(run_ / "evidence", ec))
      if (e.path().extension() == ".png") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  // Starts the host (`env` before it, `args` after `--local`) and waits for its
  // listening line; nothing when the line does not come.
  std::optional<Child> start_host(const std::string& env, const std::string& args) {
    auto host = Child::start({"sh", "-c",
                              "exec " + env + quoted(BRINDLET_HOST_PROGRAM) + " --local " + args +
                                  " --no-netcheck --native-port 0 --wt-port 0 --data " +
                                  quoted((run_ / "data").string()) + " 2>" + quoted((run_ / "host.err").string())});
    if (!host) return std::nullopt;
    while (auto line = host->read_line(60s)) {
      if (line->find(R"("event":"listening")") != std::string::npos && line->find(R"("native":)") != std::string::npos)
        return host;
    }
    return std::nullopt;
  }

  // A view link as the owner's shell gets one: the port, the pin and the
  // ticket, or nothing when the link tool failed.
  std::optional<std::array<std::string, 3>> view_link() {
    return brindlet_player::testing::view_link(BRINDLET_VIEW_LINK_PROGRAM, run_ / "data" / "shell.launch");
  }

  fs::path run_;
};

TEST_F(InterfaceAgainstTheHost, TheControlBarShowsInAnEvidencePictureOnceTheSessionPlays) {
  const std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY SDL_AUDIODRIVER=dummy LSAN_OPTIONS=suppressions=" +
                          quoted((run_ / "lsan.supp").string()) + " ";
  auto host = start_host(env, "--fixture");
  ASSERT_TRUE(host.has_value()) << read_all(run_ / "host.err");

  // A view link as the owner's shell gets one.
  const auto link = view_link();
  ASSERT_TRUE(link.has_value()) << "the link tool failed";
  const auto& [port, pin, ticket] = *link;

  // The Player's control commands come through a named pipe: the test moves
  // its pointer through it (below).
  const fs::path control = run_ / "control";
  ASSERT_EQ(::mkfifo(control.c_str(), 0600), 0);
  // The ticket travels in the environment only.
  ::setenv("BRINDLET_TICKET", ticket.c_str(), 1);
  auto player = Child::start(
      {"sh", "-c",
       "exec " + env + quoted(BRINDLET_PLAYER_PROGRAM) + " stream --host 127.0.0.1 --msp-port " + port +
           " --cert-sha256 " + pin + " --identity-dir " + quoted((run_ / "identity").string()) +
           " --computer 'this computer' --control-stdin --evidence " + quoted((run_ / "evidence").string()) +
           " <" + quoted(control.string()) + " 2>" + quoted((run_ / "player.err").string())});
  ::unsetenv("BRINDLET_TICKET");
  ASSERT_TRUE(player.has_value());
  // The writing end opens once the Player's shell has opened the other; a
  // Player that ended early closes it, and a write then fails rather than
  // ending the test.
  ::signal(SIGPIPE, SIG_IGN);
  int commands = -1;
  for (const auto give_up = std::chrono::steady_clock::now() + 30s;
       commands < 0 && std::chrono::steady_clock::now() < give_up;) {
    commands = ::open(control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (commands < 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(commands, 0) << "the Player never opened its control pipe";

  std::string events;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (events.find(R"("event":"session","phase":"playing")") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    if (auto line = player->read_line(1s)) events += *line + "\n";
  }
  ASSERT_NE(events.find(R"("event":"session","phase":"playing")"), std::string::npos)
      << events << read_all(run_ / "player.err");

  // The bar shows while the controls are up, and is gone once they hid
  // themselves (2.6 s after the last activity, then a short fade). The first
  // evidence picture normally shows the bar the session's start brought in; on
  // a loaded machine it can come after the bar already hid, and then the
  // pointer moves over the picture (away from the bar), which brings the bar
  // back until a picture shows it.
  const auto move_pointer = [&] {
    const std::string line = "window move 480 540\n";
    (void)!::write(commands, line.data(), line.size());
  };
  std::set<fs::path> seen;
  std::string looked;  // what each picture showed, for a failure's message
  std::optional<fs::path> with_bar;
  std::optional<fs::path> without_bar;
  const auto last = std::chrono::steady_clock::now() + 30s;
  while ((!with_bar || !without_bar) && std::chrono::steady_clock::now() < last) {
    while (player->read_line(10ms)) {
    }
    for (const fs::path& file : pictures()) {
      if (seen.contains(file)) continue;
      const auto shot = read_png(file);
      if (!shot) continue;  // still being written
      seen.insert(file);
      looked += file.filename().string() + (shows_bar(*shot) ? " bar\n" : " -\n");
      if (shows_bar(*shot)) {
        if (!with_bar) with_bar = file;
      } else if (with_bar) {
        without_bar = file;
      }
    }
    if (!with_bar && !seen.empty()) move_pointer();
    std::this_thread::sleep_for(200ms);
  }
  ::close(commands);
  EXPECT_TRUE(with_bar.has_value()) << "no evidence picture shows the bar:\n" << looked;
  EXPECT_TRUE(without_bar.has_value()) << "the bar never went:\n" << looked;

  player.reset();
  host.reset();
  const std::string err = read_all(run_ / "player.err");
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

// Bright pixels (any channel above 100) in the square of side 2r + 1 around
// (cx, cy), clipped to the picture.
int bright_around(const Rgb& shot, int cx, int cy, int r) {
  int count = 0;
  for (int y = std::max(0, cy - r); y <= std::min(shot.height - 1, cy + r); ++y)
    for (int x = std::max(0, cx - r); x <= std::min(shot.width - 1, cx + r); ++x) {
      const std::uint8_t* p = shot.at(x, y);
      if (std::max({p[0], p[1], p[2]}) > 100) ++count;
    }
  return count;
}

// A number after `"key":` in an event line.
std::optional<double> number_in(const std::string& line, const std::string& key) {
  const auto at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(line.c_str() + at + key.size() + 3, nullptr);
}

TEST_F(InterfaceAgainstTheHost, TheHostsCursorIsDrawnWhereTheHostSaysInAnEvidencePicture) {
  // The host shares an X server's screen, black but for its cursor, which the
  // capture leaves out of the picture.
  auto xvfb = brindlet_player::testing::start_xvfb();
  if (!xvfb) GTEST_SKIP() << "no X server";
  const std::string lsan = "LSAN_OPTIONS=suppressions=" + quoted((run_ / "lsan.supp").string()) + " ";
  auto host = start_host("env -u WAYLAND_DISPLAY SDL_AUDIODRIVER=dummy " + lsan, "");
  ASSERT_TRUE(host.has_value()) << read_all(run_ / "host.err");

  const auto link = view_link();
  ASSERT_TRUE(link.has_value()) << "the link tool failed";
  const auto& [port, pin, ticket] = *link;

  // The Player stays off-screen: no display for it.
  ::setenv("BRINDLET_TICKET", ticket.c_str(), 1);
  auto player = Child::start(
      {"sh", "-c",
       "exec env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER SDL_AUDIODRIVER=dummy " + lsan +
           quoted(BRINDLET_PLAYER_PROGRAM) + " stream --host 127.0.0.1 --msp-port " + port + " --cert-sha256 " + pin +
           " --identity-dir " + quoted((run_ / "identity").string()) +
           " --computer 'this computer' --evidence " + quoted((run_ / "evidence").string()) + " 2>" +
           quoted((run_ / "player.err").string())});
  ::unsetenv("BRINDLET_TICKET");
  ASSERT_TRUE(player.has_value());

  // Evidence runs write each cursor record the Player receives.
  std::string events;
  std::optional<std::string> cursor;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!cursor && std::chrono::steady_clock::now() < until) {
    if (auto line = player->read_line(1s)) {
      events += *line + "\n";
      if (line->find(R"("event":"cursor")") != std::string::npos &&
          line->find(R"("visible":true)") != std::string::npos)
        cursor = *line;
    }
  }
  ASSERT_TRUE(cursor.has_value()) << events << read_all(run_ / "player.err");
  const auto x = number_in(*cursor, "x");
  const auto y = number_in(*cursor, "y");
  ASSERT_TRUE(x && y) << *cursor;

  // A picture shows the cursor around its spot, and the same square elsewhere
  // black.
  std::set<fs::path> seen;
  std::string looked;
  bool drawn = false;
  const auto last = std::chrono::steady_clock::now() + 30s;
  while (!drawn && std::chrono::steady_clock::now() < last) {
    while (player->read_line(10ms)) {
    }
    for (const fs::path& file : pictures()) {
      if (seen.contains(file)) continue;
      const auto shot = read_png(file);
      if (!shot) continue;
      seen.insert(file);
      const int cx = static_cast<int>(*x * shot->width);
      const int cy = static_cast<int>(*y * shot->height);
      const int at_cursor = bright_around(*shot, cx, cy, 20);
      const int elsewhere = bright_around(*shot, shot->width / 4, shot->height * 3 / 4, 20);
      looked += file.filename().string() + " " + std::to_string(at_cursor) + " / " + std::to_string(elsewhere) + "\n";
      if (at_cursor >= 8 && elsewhere == 0) drawn = true;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(drawn) << "no evidence picture shows the cursor at " << *cursor << ":\n" << looked;

  player.reset();
  host.reset();
  const std::string err = read_all(run_ / "player.err");
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

// What `command` printed on its standard output.
std::string output_of(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

TEST_F(InterfaceAgainstTheHost, TheWindowTitleNamesTheHostInUtf8ForWindowLists) {
  if (!brindlet_player::testing::on_path("xprop") || !brindlet_player::testing::on_path("xdotool"))
    GTEST_SKIP() << "xprop or xdotool is missing";
  auto xvfb = brindlet_player::testing::start_xvfb();
  if (!xvfb) GTEST_SKIP() << "no X server";
  const std::string lsan = "LSAN_OPTIONS=suppressions=" + quoted((run_ / "lsan.supp").string()) + " ";
  auto host = start_host("env -u DISPLAY -u WAYLAND_DISPLAY SDL_AUDIODRIVER=dummy " + lsan, "--fixture");
  ASSERT_TRUE(host.has_value()) << read_all(run_ / "host.err");
  const auto link = view_link();
  ASSERT_TRUE(link.has_value()) << "the link tool failed";
  const auto& [port, pin, ticket] = *link;

  // The Player's window on the X server, started with a name of its own for
  // the computer; the session then tells it the host's.
  ::setenv("BRINDLET_TICKET", ticket.c_str(), 1);
  auto player = Child::start(
      {"sh", "-c",
       "exec env -u WAYLAND_DISPLAY " + lsan + quoted(BRINDLET_PLAYER_PROGRAM) +
           " stream --host 127.0.0.1 --msp-port " + port + " --cert-sha256 " + pin + " --identity-dir " +
           quoted((run_ / "identity").string()) +
           " --computer 'this computer' 2>" + quoted((run_ / "player.err").string())});
  ::unsetenv("BRINDLET_TICKET");
  ASSERT_TRUE(player.has_value());
  std::string events;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (events.find(R"("event":"session","phase":"playing")") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    if (auto line = player->read_line(1s)) events += *line + "\n";
  }
  ASSERT_NE(events.find(R"("event":"session","phase":"playing")"), std::string::npos)
      << events << read_all(run_ / "player.err");

  // Both title properties are UTF-8 text, the same, and name the computer the
  // bar names: the host's, not the one the Player was started with.
  const std::string net_name = "_NET_WM_NAME(UTF8_STRING) = \"brindlet \u2014 ";
  std::string props;
  const auto last = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < last) {
    const std::string window = output_of("xdotool search --classname brindlet-player 2>/dev/null | head -n 1");
    if (!window.empty()) props = output_of("LC_ALL=C.UTF-8 xprop -id " + window.substr(0, window.find('\n')) +
                                           " _NET_WM_NAME WM_NAME 2>&1");
    if (props.find(net_name) != std::string::npos && props.find("this computer") == std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  const auto at = props.find(net_name);
  ASSERT_NE(at, std::string::npos) << props;
  const auto from = at + net_name.size();
  const std::string name = props.substr(from, props.find('"', from) - from);
  EXPECT_FALSE(name.empty()) << props;
  EXPECT_NE(name, "this computer") << props;
  // (WM_NAME on a line of its own, after _NET_WM_NAME's.)
  EXPECT_NE(props.find("\nWM_NAME(UTF8_STRING) = \"brindlet \u2014 " + name + "\""), std::string::npos) << props;

  player.reset();
  host.reset();
  const std::string err = read_all(run_ / "player.err");
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

#endif

}  // namespace
