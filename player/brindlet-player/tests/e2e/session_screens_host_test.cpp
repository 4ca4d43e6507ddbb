// The built Player's waiting and ended screens against the built host, as a
// viewer meets them: the Player runs off-screen, writes evidence pictures and,
// for each screen it shows over the picture, a `screen` line with the screen's
// texts; the host runs on loopback with its fixture picture and a view link
// from the link tool.
//
// - A join under way shows its waiting screen from the first picture, and an
//   off-screen run whose join failed ends by itself with the end's status.
// - A viewer who leaves sees "You left", never the removed screen.
// - A host killed mid-session: the Player shows that it is connecting again,
//   and the ended screen does not blame the viewer's internet connection.
// - A link whose pin no longer matches the computer's certificate reads as a
//   link that points at a different computer, not as an unreachable one.
// - A guest by the link started with --mic is told why nothing is sent.
// - With --overlay the statistics band over the picture carries the run's own
//   figures, those of a `stats` line, and Control+Alt+Shift+S takes it away and
//   brings it back.
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <brindlet_player_present/stats_image.hpp>

#include "support/programs.hpp"
#include "support/xvfb.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {
// A namespace of its own: the folder's test files share compile units.
namespace screens {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(BRINDLET_HOST_PROGRAM) && defined(BRINDLET_VIEW_LINK_PROGRAM) && defined(BRINDLET_PLAYER_PROGRAM)

using brindlet_player::testing::quoted;

using brindlet_player::testing::read_all;

// A program run through `sh -c`, its standard input and output on pipes of
// the test; stopped by its pid when the test is done with it.
class Program {
 public:
  explicit Program(const std::string& command) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string sh = "sh";
    std::string c = "-c";
    std::string line = command;
    char* argv[] = {sh.data(), c.data(), line.data(), nullptr};
    const int rc = ::posix_spawnp(&pid_, "sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(in[1]);
      ::close(out[0]);
      return;
    }
    in_ = in[1];
    out_ = out[0];
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Writes one line on its standard input.
  void say(const std::string& line) {
    const std::string text = line + "\n";
    if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
  }

  // The next line of its standard output, waiting at most `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string out = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        printed_ += out + "\n";
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (out_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(out_);
        out_ = -1;
        return std::nullopt;
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Its exit status once it ended within `timeout` (its output read on the
  // way), else nothing.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (!status_) {
      int raw = 0;
      const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
      if (got == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (Clock::now() >= until) return std::nullopt;
      (void)line(50ms);
    }
    while (line(0ms)) {
    }
    return status_;
  }

  void kill_now() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
      status_ = 128 + SIGKILL;
    }
  }

  // Every line read so far.
  [[nodiscard]] const std::string& printed() const { return printed_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  std::string printed_;
  std::optional<int> status_;
};

std::optional<nlohmann::json> parse(const std::string& line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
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

// Pixels of the middle third of the picture (both ways) that are not black:
// a card drawn there, or a picture.
int lit_in_middle(const Rgb& shot) {
  int lit = 0;
  for (int y = shot.height / 3; y < shot.height * 2 / 3; ++y)
    for (int x = shot.width / 3; x < shot.width * 2 / 3; ++x) {
      const std::uint8_t* p = &shot.pixels[(static_cast<std::size_t>(y) * shot.width + x) * 3];
      if (std::max({p[0], p[1], p[2]}) > 24) ++lit;
    }
  return lit;
}

// How many pixels of the middle third differ between two pictures of one size.
int changed_in_middle(const Rgb& a, const Rgb& b) {
  if (a.width != b.width || a.height != b.height) return a.width * a.height;
  int changed = 0;
  for (int y = a.height / 3; y < a.height * 2 / 3; ++y)
    for (int x = a.width / 3; x < a.width * 2 / 3; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * a.width + x) * 3;
      for (int k = 0; k < 3; ++k)
        if (std::abs(int{a.pixels[i + k]} - int{b.pixels[i + k]}) > 24) {
          ++changed;
          break;
        }
    }
  return changed;
}

class PlayerScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/player-screens-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    run_ = pattern;
    fs::create_directories(run_ / "data");
    // The sanitized programs: the system libraries' own start-up buffers are
    // not ours to free.
    std::ofstream(run_ / "lsan.supp") << "leak:libdbus-1.so\nleak:libX11.so\nleak:libSDL2-2.0.so\nleak:libGLX_mesa.so\n"
                                         "leak:libEGL_mesa.so\nleak:swrast_dri.so\nleak:libLLVM\n";
    env_ = "env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER SDL_AUDIODRIVER=dummy LSAN_OPTIONS=suppressions=" +
           quoted((run_ / "lsan.supp").string()) + " ";
  }
  void TearDown() override {
    player_.reset();
    host_.reset();
    if (!player_err_checked_) check_player_err();
    std::error_code ignored;
    if (!HasFailure()) fs::remove_all(run_, ignored);
  }

  // The host with its fixture picture, listening; false when it did not come up.
  bool start_host() {
    host_ = std::make_unique<Program>("exec " + env_ + quoted(BRINDLET_HOST_PROGRAM) +
                                      " --local --fixture --no-netcheck --native-port 0 --wt-port 0 --data " +
                                      quoted((run_ / "data").string()) + " 2>" + quoted((run_ / "host.err").string()));
    if (!host_->started()) return false;
    while (auto line = host_->line(60s)) {
      if (line->find(R"("event":"listening")") != std::string::npos && line->find(R"("native":)") != std::string::npos)
        return true;
    }
    return false;
  }

  // A view link as the owner's shell gets one: the port, the pin and the ticket.
  std::optional<std::array<std::string, 3>> view_link() {
    return brindlet_player::testing::view_link(BRINDLET_VIEW_LINK_PROGRAM, run_ / "data" / "shell.launch");
  }

  // The Player, off-screen with evidence and control commands on its input;
  // `extra` options after the others.
  void start_player(const std::string& port, const std::string& pin, const std::string& ticket,
                    const std::string& extra = {}) {
    ::setenv("BRINDLET_TICKET", ticket.c_str(), 1);
    player_ = std::make_unique<Program>(
        "exec " + env_ + quoted(BRINDLET_PLAYER_PROGRAM) + " stream --host 127.0.0.1 --msp-port " + port +
        " --cert-sha256 " + pin + " --identity-dir " + quoted((run_ / "identity").string()) +
        " --computer 'this computer' --control-stdin --mute --evidence " + quoted((run_ / "evidence").string()) +
        " " + extra + " 2>" + quoted((run_ / "player.err").string()));
    ::unsetenv("BRINDLET_TICKET");
  }

  // Reads the Player's events until one passes `match` or `timeout` passes.
  std::optional<nlohmann::json> until_event(const std::function<bool(const nlohmann::json&)>& match,
                                            std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      auto line = player_->line(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
      if (!line) continue;
      auto event = parse(*line);
      if (!event) continue;
      events_.push_back(*event);
      if (match(*event)) return event;
    }
    return std::nullopt;
  }
  static std::function<bool(const nlohmann::json&)> named(std::string name) {
    return [name](const nlohmann::json& e) { return e.value("event", "") == name; };
  }

  // The `screen` lines read so far, by their phases.
  std::vector<nlohmann::json> screens() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events_)
      if (e.value("event", "") == "screen") out.push_back(e);
    return out;
  }

  std::vector<fs::path> pictures() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(run_ / "evidence", ec))
      if (e.path().extension() == ".png") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  std::string seen() const {
    return "player printed:\n" + (player_ ? player_->printed() : std::string()) + "player err:\n" +
           read_all(run_ / "player.err").substr(0, 6000);
  }

  void check_player_err() {
    player_err_checked_ = true;
    const std::string err = read_all(run_ / "player.err");
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
  }

  fs::path run_;
  std::string env_;
  std::unique_ptr<Program> host_;
  std::unique_ptr<Program> player_;
  std::vector<nlohmann::json> events_;
  bool player_err_checked_ = false;
};

TEST_F(PlayerScreens, AJoinUnderWayShowsItsWaitingScreenAndAFailedOffScreenRunEndsByItself) {
  // Nothing answers: the race gives up after 10 s.
  start_player(std::to_string(brindlet_player::testing::closed_udp_port()), std::string(64, 'a'), "pp1.nobody-answers");
  ASSERT_TRUE(player_->started());

  // The waiting screen is the first thing the run shows, with the names it was given.
  // A sanitized Player beside a loaded suite takes seconds to draw its first
  // frame (six at once here: up to 9 s); the join is still out then.
  const auto waiting = until_event(named("screen"), 20s);
  EXPECT_TRUE(waiting.has_value()) << "no waiting screen\n" << seen();
  if (waiting) {
    EXPECT_EQ(waiting->value("phase", ""), "asking") << seen();
    EXPECT_EQ(waiting->value("title", ""), "Waiting for the owner of this computer") << seen();
    EXPECT_EQ(waiting->value("line", ""), "They get a notice with Join.") << seen();
  }

  // An evidence picture taken while the join is out shows the card in the
  // middle of an otherwise black window. The card fades in: on a loaded machine
  // the first picture can come before it shows, so the pictures are looked at
  // until one shows it, and only while the run has shown no other screen (the
  // ended card would light the middle too).
  int lit = 0;
  const auto until = Clock::now() + 15s;
  while (lit <= 2000 && Clock::now() < until) {
    (void)until_event([](const nlohmann::json&) { return false; }, 100ms);
    if (screens().size() > 1) break;
    for (const auto& file : pictures()) {
      if (const auto shot = read_png(file)) lit = std::max(lit, lit_in_middle(*shot));
    }
  }
  EXPECT_GT(lit, 2000) << "no picture taken while the join was out shows the card in its middle\n" << seen();

  // Without --close-after-end-ms the run still ends, with the end's status (4:
  // nothing answered), having shown the unreachable screen.
  const auto status = player_->wait(40s);
  if (!status) {
    player_->say("quit");
    (void)player_->wait(20s);
  }
  std::istringstream rest(player_->printed());
  events_.clear();
  for (std::string l; std::getline(rest, l);)
    if (auto e = parse(l)) events_.push_back(*e);
  EXPECT_EQ(status, std::optional<int>(4)) << "the off-screen run did not end by itself\n" << seen();
  const auto shown = screens();
  ASSERT_FALSE(shown.empty()) << seen();
  EXPECT_EQ(shown.back().value("phase", ""), "timed_out") << seen();
  EXPECT_EQ(shown.back().value("title", ""), "Can't reach this computer") << seen();
}

TEST_F(PlayerScreens, AViewerWhoLeavesSeesTheLeftScreenAndTheRunEndsAsAsked) {
  ASSERT_TRUE(start_host()) << read_all(run_ / "host.err");
  const auto link = view_link();
  ASSERT_TRUE(link.has_value()) << "the link tool failed";
  start_player((*link)[0], (*link)[1], (*link)[2]);
  ASSERT_TRUE(player_->started());
  ASSERT_TRUE(until_event(
      [](const nlohmann::json& e) { return e.value("event", "") == "session" && e.value("phase", "") == "playing"; },
      60s))
      << seen();
  // The host lists session.leave among its commands once the model is in.
  std::this_thread::sleep_for(1s);

  player_->say("press leave");
  // The screen the session ends on.
  const auto ended = until_event(
      [](const nlohmann::json& e) {
        return e.value("event", "") == "screen" && e.value("phase", "") != "playing" && !e.value("title", "").empty();
      },
      20s);
  ASSERT_TRUE(ended.has_value()) << "no ended screen after leaving\n" << seen();
  EXPECT_EQ(ended->value("phase", ""), "ended:left") << seen();
  EXPECT_EQ(ended->value("title", ""), "You left") << seen();
  EXPECT_EQ(ended->value("line", ""), "You can join again while the link works.") << seen();

  // Nobody closes an off-screen Player's ended screen: the run ends by itself,
  // as the viewer asked.
  auto status = player_->wait(20s);
  if (!status) {
    player_->say("quit");
    (void)player_->wait(20s);
  }
  std::istringstream all(player_->printed());
  events_.clear();
  for (std::string l; std::getline(all, l);)
    if (auto e = parse(l)) events_.push_back(*e);
  EXPECT_EQ(status, std::optional<int>(0)) << "the off-screen run did not end by itself after leaving\n" << seen();
  for (const auto& s : screens()) EXPECT_NE(s.value("phase", ""), "removed") << seen();
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().value("event", ""), "ended") << seen();
  EXPECT_EQ(events_.back().value("reason", ""), "quit_requested") << seen();
}

TEST_F(PlayerScreens, AHostThatStopsAnsweringShowsConnectingAtOnceAndIsNotTheViewersNetwork) {
  ASSERT_TRUE(start_host()) << read_all(run_ / "host.err");
  const auto link = view_link();
  ASSERT_TRUE(link.has_value()) << "the link tool failed";
  start_player((*link)[0], (*link)[1], (*link)[2]);
  ASSERT_TRUE(player_->started());
  ASSERT_TRUE(until_event(
      [](const nlohmann::json& e) { return e.value("event", "") == "session" && e.value("phase", "") == "playing"; },
      60s))
      << seen();
  // Pictures arrive.
  ASSERT_TRUE(until_event(named("first_picture"), 30s) || !pictures().empty()) << seen();
  std::this_thread::sleep_for(2s);

  host_->kill_now();
  const auto before = pictures();
  ASSERT_FALSE(before.empty()) << seen();
  const auto frozen = read_png(before.back());
  ASSERT_TRUE(frozen.has_value());

  // The Player notices the silence and says it is connecting again: the
  // waiting screen's words, over the last picture, within a few seconds (a
  // live host is never 2.5 s without a packet); long before the link's idle
  // time (10 s) ends the link.
  const auto killed_at = Clock::now();
  const auto connecting = until_event(
      [](const nlohmann::json& e) { return e.value("event", "") == "screen" && e.value("phase", "") == "connecting"; },
      5s);
  EXPECT_TRUE(connecting.has_value()) << "no screen while connecting again, 5 s after the host died\n" << seen();
  std::cout << "the connecting screen came "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed_at).count()
            << " ms after the host was killed\n";
  if (connecting) {
    EXPECT_EQ(connecting->value("phase", ""), "connecting") << seen();
    // The computer's own name, as the host gave it, has taken the place of --computer.
    EXPECT_TRUE(connecting->value("title", "").starts_with("Connecting to ")) << seen();
  }

  // An evidence picture taken after that is no longer the frozen picture.
  bool changed = false;
  const auto until = Clock::now() + 5s;
  std::set<fs::path> old(before.begin(), before.end());
  while (!changed && Clock::now() < until) {
    (void)player_->line(100ms);
    for (const auto& file : pictures()) {
      if (old.contains(file)) continue;
      const auto shot = read_png(file);
      if (!shot) continue;
      old.insert(file);
      if (fs::last_write_time(file) < fs::file_time_type::clock::now() - 10s) continue;
      changed = changed || changed_in_middle(*frozen, *shot) > 2000;
    }
  }
  EXPECT_TRUE(changed) << "no evidence picture shows the connecting card over the frozen picture\n" << seen();
  // Then the link ends and its renewal begins.
  EXPECT_TRUE(until_event(named("connecting"), 20s).has_value()) << seen();

  // The renewal gives up; the run ends by itself with the lost connection's
  // status, and its ended screen does not send the viewer to check their own
  // internet connection.
  auto status = player_->wait(60s);
  if (!status) {
    player_->say("quit");
    (void)player_->wait(20s);
  }
  std::istringstream all(player_->printed());
  events_.clear();
  for (std::string l; std::getline(all, l);)
    if (auto e = parse(l)) events_.push_back(*e);
  EXPECT_EQ(status, std::optional<int>(8)) << "the off-screen run did not end by itself\n" << seen();
  const auto shown = screens();
  ASSERT_FALSE(shown.empty()) << seen();
  EXPECT_EQ(shown.back().value("phase", ""), "ended:host_gone") << seen();
  EXPECT_TRUE(shown.back().value("title", "").starts_with("Can't reach ")) << seen();
  EXPECT_EQ(shown.back().value("line", "").find("internet connection"), std::string::npos) << seen();
}

TEST_F(PlayerScreens, ALinkWhosePinNoLongerMatchesSaysTheLinkPointsElsewhere) {
  ASSERT_TRUE(start_host()) << read_all(run_ / "host.err");
  const auto link = view_link();
  ASSERT_TRUE(link.has_value()) << "the link tool failed";
  // The same link with another computer's certificate hash.
  std::string pin = (*link)[1];
  pin[0] = pin[0] == '0' ? '1' : '0';
  start_player((*link)[0], pin, (*link)[2]);
  ASSERT_TRUE(player_->started());

  const auto status = player_->wait(40s);
  if (!status) {
    player_->say("quit");
    (void)player_->wait(20s);
  }
  std::istringstream all(player_->printed());
  events_.clear();
  for (std::string l; std::getline(all, l);)
    if (auto e = parse(l)) events_.push_back(*e);
  // A refusal at the door: status 5.
  EXPECT_EQ(status, std::optional<int>(5)) << seen();
  const auto shown = screens();
  ASSERT_FALSE(shown.empty()) << seen();
  EXPECT_EQ(shown.back().value("phase", ""), "denied:changed_identity") << seen();
  EXPECT_EQ(shown.back().value("title", ""), "This link no longer works") << seen();
  EXPECT_EQ(shown.back().value("line", ""), "That link now points at a different computer. Ask for a new one.")
      << seen();
  for (const auto& e : events_) {
    if (e.value("event", "") != "error") continue;
    EXPECT_EQ(e.value("message", "").find("code 298"), std::string::npos) << seen();
  }
}

// Not a screen, but the same kind of silence: a guest by the view link who
// asked for the microphone learns, as an event with the reason, that the host
// takes no voice from them.
TEST_F(PlayerScreens, ALinkGuestWhoAsksForTheMicrophoneIsToldWhyNothingIsSent) {
  ASSERT_TRUE(start_host()) << read_all(run_ / "host.err");
  const auto link = view_link();
  ASSERT_TRUE(link.has_value()) << "the link tool failed";
  start_player((*link)[0], (*link)[1], (*link)[2], "--mic --mic-tone 440");
  ASSERT_TRUE(player_->started());
  // Told once the session plays (a few seconds after the first picture at most).
  ASSERT_TRUE(until_event(named("first_picture"), 60s)) << seen();
  (void)until_event([](const nlohmann::json&) { return false; }, 3s);
  std::optional<nlohmann::json> mic;
  for (const auto& e : events_)
    if (e.value("event", "") == "microphone") mic = e;
  ASSERT_TRUE(mic.has_value()) << "nothing said about the microphone\n" << seen();
  EXPECT_FALSE(mic->value("on", true)) << seen();
  EXPECT_EQ(mic->value("why", ""), "own_devices_only") << seen();
}

// The statistics band's font read back: each character's 8 × 8 dots (a dot
// 2 × 2 pixels, a cell 16 pixels a side), taken from the band's own drawing of
// that character alone.
std::map<std::uint64_t, std::string> band_font() {
  using brindlet_player_present::StatsImage;
  std::vector<std::string> characters;
  for (char c = '!'; c <= '~'; ++c) characters.emplace_back(1, c);
  characters.emplace_back("\u00b7");
  std::map<std::uint64_t, std::string> font;
  for (const std::string& c : characters) {
    StatsImage image;
    (void)image.show(c);
    const auto pixels = image.layer().pixels();
    std::uint64_t dots = 0;
    for (std::size_t row = 0; row < 8; ++row)
      for (std::size_t bit = 0; bit < 8; ++bit) {
        const std::size_t at = ((8 + 2 * row) * StatsImage::kWidth + 8 + 2 * bit) * 4;
        if (pixels[at + 3] == 255) dots |= std::uint64_t{1} << (row * 8 + bit);
      }
    font.emplace(dots, c);
  }
  return font;
}

// The band's lines as an evidence picture shows them; a window at least as
// wide as the band has it pixel for pixel at its top left. Ink is light grey on
// the darkened picture; a cell whose dots are no character reads "?".
std::vector<std::string> band_lines(const Rgb& shot, const std::map<std::uint64_t, std::string>& font) {
  std::vector<std::string> lines;
  if (shot.width < 1552 || shot.height < 112) return lines;
  for (int k = 0; k < 6; ++k) {
    std::string line;
    for (int c = 0; c < 96; ++c) {
      std::uint64_t dots = 0;
      for (int row = 0; row < 8; ++row)
        for (int bit = 0; bit < 8; ++bit) {
          const int x = 8 + 16 * c + 2 * bit + 1;
          const int y = 8 + 16 * k + 2 * row + 1;
          const std::uint8_t* p = &shot.pixels[(static_cast<std::size_t>(y) * shot.width + x) * 3];
          if (std::min({p[0], p[1], p[2]}) >= 180) dots |= std::uint64_t{1} << (row * 8 + bit);
        }
      const auto known = font.find(dots);
      line += dots == 0 ? " " : known != font.end() ? known->second : "?";
    }
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(line);
  }
  return lines;
}

// The number after `word` in `line` ("decode 1.25 ms" gives 1.25 for "decode "),
// or before it (" fps"); nothing when the word is missing.
std::optional<double> number_after(const std::string& line, const std::string& word) {
  const auto at = line.find(word);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(line.c_str() + at + word.size(), nullptr);
}
std::optional<double> number_before(const std::string& line, const std::string& word) {
  const auto at = line.find(word);
  if (at == std::string::npos) return std::nullopt;
  const auto start = line.rfind(' ', at - 1);
  return std::strtod(line.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr);
}

// Whether the band's lines carry the figures of the `stats` line `e`: frames
// shown, bitrate, dropped frames, decode and present times, as the band
// rounds them.
bool band_tells(const std::vector<std::string>& lines, const nlohmann::json& e) {
  if (lines.size() < 2 || !lines[0].starts_with("route ") || !lines[1].starts_with("decode ")) return false;
  const auto fps = number_before(lines[0], " fps");
  const auto mbps = number_after(lines[0], "receiving ");
  const auto dropped = number_after(lines[0], "dropped ");
  const auto decode = number_after(lines[1], "decode ");
  const auto present = number_after(lines[1], "present ");
  if (!fps || !mbps || !dropped || !decode || !present) return false;
  const auto near = [](double a, double b, double within) { return std::abs(a - b) <= within; };
  return near(*fps, e.value("fps", -1.0), 0.001 + 1e-5 * *fps) &&
         near(*mbps, e.value("bitrate_kbps", -1.0) / 1000.0, 0.051) &&
         *dropped == e.value("dropped_frames", -1.0) && near(*decode, e.value("decode_ms", -1.0), 0.0051) &&
         near(*present, e.value("present_ms", -1.0), 0.0051);
}

TEST_F(PlayerScreens, TheStatisticsBandCarriesTheRunsOwnFiguresAndItsShortcutTogglesIt) {
  // The Player's window is as wide as its display allows: a display of its
  // own makes room for a window wider than the band, which then shows the band
  // pixel for pixel (the window stays hidden; evidence is drawn off-screen).
  auto xvfb = brindlet_player::testing::start_xvfb();
  if (!xvfb) GTEST_SKIP() << "no X server";
  // The Player ends before its display does, however the test ends.
  struct EndsFirst {
    std::unique_ptr<Program>& player;
    ~EndsFirst() { player.reset(); }
  } ends_first{player_};
  ASSERT_TRUE(start_host()) << read_all(run_ / "host.err");
  const auto link = view_link();
  ASSERT_TRUE(link.has_value()) << "the link tool failed";
  env_ = "env -u WAYLAND_DISPLAY SDL_AUDIODRIVER=dummy LSAN_OPTIONS=suppressions=" +
         quoted((run_ / "lsan.supp").string()) + " ";
  start_player((*link)[0], (*link)[1], (*link)[2], "--overlay --window-size 1600x900");
  ASSERT_TRUE(player_->started());
  const auto font = band_font();

  std::set<fs::path> looked_at;
  std::string looked;  // each picture's first band line, for a failure's message
  // The pictures not looked at yet, with their band's lines.
  const auto new_bands = [&] {
    std::vector<std::vector<std::string>> bands;
    for (const auto& file : pictures()) {
      if (looked_at.contains(file)) continue;
      const auto shot = read_png(file);
      if (!shot) continue;  // still being written
      looked_at.insert(file);
      auto lines = band_lines(*shot, font);
      looked += file.filename().string() + " " + std::to_string(shot->width) + "x" + std::to_string(shot->height) +
                ": " + (lines.empty() ? std::string("-") : lines[0]) + "\n";
      bands.push_back(std::move(lines));
    }
    return bands;
  };
  const auto stats_lines = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& e : events_)
      if (e.value("event", "") == "stats") out.push_back(e);
    return out;
  };

  // A picture whose band tells the figures of one of the run's `stats` lines,
  // once pictures flow.
  bool told = false;
  auto until = Clock::now() + 60s;
  while (!told && Clock::now() < until) {
    (void)until_event([](const nlohmann::json&) { return false; }, 200ms);
    for (const auto& band : new_bands()) {
      // Pictures flow (an evidence run presents none, so its `fps` is 0).
      for (const auto& e : stats_lines()) told = told || (e.value("decoded_fps", 0.0) > 1 && band_tells(band, e));
    }
  }
  ASSERT_TRUE(told) << "no band tells a stats line's figures:\n" << looked << seen();

  // The shortcut takes the band away, and brings it back.
  const auto press_chord = [&] {
    player_->say("window key 22 down 321");  // S with left Control, Alt and Shift
    player_->say("window key 22 up 321");
  };
  const auto shows_band = [](const std::vector<std::string>& band) {
    return !band.empty() && band[0].starts_with("route ");
  };
  press_chord();
  bool gone = false;
  until = Clock::now() + 15s;
  while (!gone && Clock::now() < until) {
    (void)until_event([](const nlohmann::json&) { return false; }, 200ms);
    for (const auto& band : new_bands()) gone = gone || (band.size() == 6 && !shows_band(band));
  }
  EXPECT_TRUE(gone) << "the band stayed after the shortcut:\n" << looked << seen();
  press_chord();
  bool back = false;
  until = Clock::now() + 15s;
  while (gone && !back && Clock::now() < until) {
    (void)until_event([](const nlohmann::json&) { return false; }, 200ms);
    for (const auto& band : new_bands()) back = back || shows_band(band);
  }
  EXPECT_TRUE(back) << "the band did not come back with the shortcut:\n" << looked << seen();

  player_->say("quit");
  (void)player_->wait(20s);
}

#endif

}  // namespace screens
}  // namespace
