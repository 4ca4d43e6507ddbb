// One person shares, another watches: the shell, driven through its journey
// door, starts its host on the fixture picture and sound; the owner's side
// makes a view link; the page launches a Player with its ticket, which joins
// over the native door. The test then looks and listens as the watcher does:
// the Player's window grabbed from the X server, its sound recorded back from
// the sink it plays into, and what it prints.
#include "support/program.hpp"
#include "support/watch_checks.hpp"

// The shell's journey harness and the private servers of other components' tests.
#include "support/journey_client.hpp"
#include "support/private_pulse.hpp"
#include "support/x_session.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace brindlet_system_test {
namespace {

using json = nlohmann::json;
using brindlet_shell::test_support::AnnouncingServer;
using brindlet_shell::test_support::JourneyClient;

const std::string kJourneyToken = "journey-token-share-and-watch-0123456789";

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

/// The event lines of a Player's `events.jsonl`, as the shell copied them.
std::vector<json> events_in(const fs::path& file) {
  std::vector<json> events;
  std::istringstream lines(slurp(file));
  for (std::string line; std::getline(lines, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object()) events.push_back(std::move(j));
  }
  return events;
}

std::optional<json> first_event(const std::vector<json>& events, const std::string& name) {
  for (const auto& e : events) {
    if (e.value("event", "") == name) return e;
  }
  return std::nullopt;
}

/// Waits for a process that is not this one's child to be gone (or a zombie
/// of another parent).
bool gone(pid_t pid, std::chrono::milliseconds limit) {
  return wait_for(
      [&] {
        const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
      },
      limit);
}

/// The exit status of this process's child `pid` (the code, or 128 + the
/// signal) once it ended within `limit`.
std::optional<int> reaped(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

/// Calls `player.launch` from the main page: the answer, or the error's code.
json launch(JourneyClient& client, const json& args, std::chrono::milliseconds limit) {
  const bool posted = client.eval("brindletShell.call('player.launch', " + args.dump() +
                                  ").then((v) => { window.launched = v; }, (e) => { window.launched = String(e.code); }), 1")
                          ["ok"] == true;
  if (!posted) return "not posted";
  return client.eval_until("window.launched ?? null", limit);
}

TEST(ShareAndWatch, ThePlayerTheShellLaunchesShowsTheRisingPatternAndPlaysTheToneInItsChannels) {
  // The host runs in a session of its own and outlives the shell; once the
  // shell has quit it is this process's child, and its exit status is read here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto folder = run_folder("share-watch");
  std::string why;
  auto pulse = brindlet_audio_mac::testing::PrivatePulse::start({{"speakers", 48000, 2}}, &why);
  ASSERT_TRUE(pulse) << why;
  const EndsWithTheTest pulse_ends(pulse->pid());
  AnnouncingServer xvfb, bus;
  ASSERT_TRUE(xvfb.start("Xvfb", {"-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}));
  const EndsWithTheTest xvfb_ends(xvfb.pid());
  ASSERT_TRUE(bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=3"}));
  const EndsWithTheTest bus_ends(bus.pid());
  const std::string display = ":" + xvfb.announced();
  const fs::path data = folder / "data";
  const fs::path evidence = folder / "evidence";
  fs::create_directories(data / "host");
  const auto door_port = brindlet_shell::test_support::free_loopback_port();
  ASSERT_NE(door_port, 0);
  const json descriptor{{"dir", evidence.string()},
                        {"port", door_port},
                        {"token", kJourneyToken},
                        // The host folder the shell reads, named so that the host's
                        // command line marks it as this test's.
                        {"host_args", {"--local", "--fixture", "--fixture-audio", "--no-netcheck", "--native-port", "0",
                                       "--wt-port", "0", "--data", (data / "host").string()}},
                        {"players_shown", true}};
  const auto journey = brindlet_shell::test_support::write_journey(folder / "journey.json", descriptor);
  // Sanitized programs: the system libraries' own start-up buffers are not ours to free.
  std::ofstream(folder / "lsan.supp") << "leak:libdbus-1.so\nleak:libX11.so\nleak:libSDL2-2.0.so\nleak:libGLX_mesa.so\n"
                                         "leak:libEGL_mesa.so\nleak:swrast_dri.so\nleak:libLLVM\nleak:libpulse\n";

  // Declared before the shell, so ended after it: the hosts it started, which
  // live in sessions of their own.
  EndsWithTest hosts(" " + (data / "host").string());
  Program shell({"shell",
                 {BRINDLET_SHELL_PROGRAM},
                 folder,
                 {{"DISPLAY", display},
                  {"DBUS_SESSION_BUS_ADDRESS", bus.announced()},
                  {"BRINDLET_DATA_DIR", data.string()},
                  {"BRINDLET_UI", std::string(BRINDLET_SOURCE_DIR) + "/shell/tests/data/ui"},
                  {"BRINDLET_JOURNEY", journey.string()},
                  {"BRINDLET_HOST_BIN", BRINDLET_HOST_PROGRAM},
                  {"BRINDLET_PLAYER_BIN", BRINDLET_PLAYER_PROGRAM},
                  {"BRINDLET_TICKET", std::nullopt},
                  {"SDL_AUDIODRIVER", "pulseaudio"},
                  {"LSAN_OPTIONS", "suppressions=" + (folder / "lsan.supp").string()},
                  {"NO_AT_BRIDGE", "1"},
                  {"WEBKIT_A11Y_BUS_ADDRESS", ""}}});
  ASSERT_TRUE(shell.wait_text(R"("event":"started")", 60s, true)) << shell.printed();
  JourneyClient client;
  ASSERT_TRUE(client.open(door_port, kJourneyToken)) << shell.printed();
  ASSERT_EQ(client.eval_until("window.brindletShell ? true : null", 60s), true) << shell.printed();

  // The host the shell started says where its doors are.
  json door;
  ASSERT_TRUE(wait_for(
      [&] {
        door = json::parse(slurp(data / "host" / "shell.launch"), nullptr, false);
        return door.is_object() && door.contains("native") && door.contains("native_cert_sha256") &&
               door.contains("pid");
      },
      120s))
      << door << shell.printed();
  const std::string native = door["native"];
  const std::string cert = door["native_cert_sha256"];
  const int msp_port = std::stoi(native.substr(native.rfind(':') + 1));

  // The owner's side makes a view link; its ticket goes to the page's launch.
  std::string link_line;
  {
    const std::string command = std::string("'") + BRINDLET_VIEW_LINK_PROGRAM + "' '" +
                                (data / "host" / "shell.launch").string() + "' 2>/dev/null";
    FILE* tool = ::popen(command.c_str(), "r");
    ASSERT_NE(tool, nullptr);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, tool) != nullptr) link_line += buffer;
    ASSERT_EQ(::pclose(tool), 0) << "the link tool failed";
  }
  std::istringstream words(link_line);
  std::string link_port, link_cert, ticket;
  words >> link_port >> link_cert >> ticket;
  ASSERT_FALSE(ticket.empty()) << "no ticket from the link tool";
  EXPECT_EQ(link_cert, cert);

  // The watcher's choice (Settings › Watching › Resolution) keeps the picture
  // small enough for a sanitized Player on a loaded machine, so the host has
  // no call to change its size (which starts the pattern's count again).
  std::ofstream(data / "host" / "watching.json") << R"({"resolution":"720"})";
  const json call{{"host", "127.0.0.1"}, {"msp_port", msp_port}, {"cert_sha256", cert}, {"ticket", ticket}};
  ASSERT_EQ(launch(client, call, 60s), (json{{"player", "opened"}})) << shell.printed();
  std::vector<fs::path> players;
  for (const auto& entry : fs::directory_iterator(evidence / "players")) players.push_back(entry.path());
  ASSERT_EQ(players.size(), 1u);
  const fs::path player_folder = players[0];
  const fs::path events_file = player_folder / "events.jsonl";

  // Connected, a first picture and a period's statistics, as it prints them.
  ASSERT_TRUE(wait_for(
      [&] {
        const auto events = events_in(events_file);
        return first_event(events, "connected") && first_event(events, "first_picture") && first_event(events, "stats");
      },
      90s))
      << slurp(events_file) << slurp(player_folder / "player.log");
  const auto early = events_in(events_file);
  const auto connected = *first_event(early, "connected");
  EXPECT_EQ(connected.value("transport", ""), "msp") << connected;
  const int stream_width = connected.value("width", 0);
  ASSERT_GT(stream_width, 0) << connected;
  const auto first_picture = *first_event(early, "first_picture");
  EXPECT_FALSE(first_picture.value("offscreen", true)) << "a shown Player presents its pictures";

  // The Player by its evidence folder, which only its command line names.
  const auto holding = processes_holding(player_folder.string());
  ASSERT_EQ(holding.size(), 1u);
  const pid_t player_pid = holding[0];
  std::optional<WindowPlace> window;
  ASSERT_TRUE(wait_for([&] { return (window = window_of(display, player_pid)).has_value(); }, 30s));
  ASSERT_GT(window->width, 64);

  // The sound it plays, recorded from the sink's monitor while the picture is watched.
  Program recorder({"recorder",
                    {program_on_path("parec"), "-d", "speakers.monitor", "--format=float32le", "--rate=48000", "--channels=2",
                     "--latency-msec=20"},
                    folder,
                    {}});

  // Over five seconds the code read from the grabbed window rises at every
  // look. The host may change the picture's size on a slow machine (a new
  // `connected` line names it): the pattern is then drawn at that size and
  // counts from 0 again, so a look waits until a new size has been on for a
  // moment, and the code may fall only across such a change (or a join again).
  struct Look {
    std::uint32_t code;
    std::size_t size_changes;
  };
  std::vector<Look> looks;
  std::size_t seen_changes = 0;
  auto changed_at = std::chrono::steady_clock::now();
  const auto current_size = [&] {
    std::size_t changes = 0;
    int width = stream_width;
    for (const auto& e : events_in(events_file)) {
      const std::string event = e.value("event", "");
      // A join again (after a lost connection) starts a new picture too.
      if (event == "connecting") ++changes;
      if (event != "connected") continue;
      width = e.value("width", width);
      ++changes;
    }
    if (changes != seen_changes) {
      seen_changes = changes;
      changed_at = std::chrono::steady_clock::now();
    }
    return std::pair{changes, width};
  };
  const auto watch_start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - watch_start < 5s || looks.size() < 6) {
    ASSERT_LT(std::chrono::steady_clock::now() - watch_start, 60s) << "no steady picture to look at";
    std::optional<std::uint32_t> code;
    std::optional<Rgb> shot;
    std::size_t changes = 0;
    for (int attempt = 0; attempt < 20 && !code; ++attempt) {
      auto [before, width] = current_size();
      if (std::chrono::steady_clock::now() - changed_at < 700ms) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      shot = grab(display, *window);
      if (shot && current_size().first == before) {
        code = window_code(*shot, width);
        changes = before;
      }
      if (!code) std::this_thread::sleep_for(50ms);
    }
    // Each look is kept, to be seen when one fails.
    if (shot) write_ppm(folder / ("look-" + std::to_string(looks.size()) + ".ppm"), *shot);
    ASSERT_TRUE(code.has_value()) << "no frame code in the Player's window";
    looks.push_back({*code, changes});
    std::this_thread::sleep_for(1s);
  }
  std::string seen;
  for (const auto& l : looks) seen += std::to_string(l.code) + "@" + std::to_string(l.size_changes) + " ";
  std::size_t rises = 0;
  for (std::size_t i = 1; i < looks.size(); ++i) {
    if (looks[i].size_changes != looks[i - 1].size_changes) continue;
    EXPECT_GT(looks[i].code, looks[i - 1].code) << "look " << i << ": " << seen;
    ++rises;
  }
  EXPECT_GE(rises, 4u) << seen;

  recorder.stop(5s);
  const auto sound = read_raw_float(folder / "recorder.out", 48000, 2);
  ASSERT_GE(sound.frames(), std::size_t{48000} * 4) << "at least four seconds recorded";
  // A second from the middle: left 440 Hz and right 660 Hz, each the strongest
  // frequency of its channel (the playout's speed adjustment may move it by a
  // fraction of a percent), the other's tone far below it.
  const std::size_t from = sound.frames() / 2 - 24000;
  const double tones[2] = {440, 660};
  for (unsigned channel = 0; channel < 2; ++channel) {
    const auto [peak_hz, peak] = strongest_tone(sound, channel, from, 300, 1000);
    EXPECT_NEAR(peak_hz, tones[channel], tones[channel] * 0.015) << "channel " << channel;
    EXPECT_GT(peak, 0.01) << "channel " << channel;
    EXPECT_LT(tone_level(sound, channel, from, 48000, tones[1 - channel]), peak / 10) << "channel " << channel;
  }

  // Its statistics, period after period, count pictures shown and sound played.
  std::optional<json> busy;
  EXPECT_TRUE(wait_for(
      [&] {
        for (const auto& e : events_in(events_file)) {
          if (e.value("event", "") == "stats" && e.value("fps", 0.0) > 0 && e.value("audio_played_ms", 0.0) > 0) busy = e;
        }
        return busy.has_value();
      },
      30s))
      << slurp(events_file);

  // The watcher closes the Player; it says why it ended.
  ASSERT_EQ(::kill(player_pid, SIGTERM), 0);
  EXPECT_TRUE(wait_for([&] { return first_event(events_in(events_file), "ended").has_value(); }, 30s))
      << slurp(events_file);
  EXPECT_TRUE(gone(player_pid, 30s));
  // The shell collected it and wrote how it ended: a quit asked for is a clean end.
  EXPECT_TRUE(wait_for([&] { return !slurp(player_folder / "exit.txt").empty(); }, 10s));
  EXPECT_EQ(slurp(player_folder / "exit.txt"), "0\n");
  // The latency log, written out as the Player ends, has a row per presented picture.
  std::istringstream log(slurp(player_folder / "latency.csv"));
  std::size_t rows = 0;
  for (std::string line; std::getline(log, line);) rows += line.empty() ? 0 : 1;
  EXPECT_GE(rows, 10u);

  // The shell quits; its host, left running, now this process's child, ends at TERM.
  EXPECT_EQ(client.request({{"op", "quit"}})["ok"], true);
  EXPECT_EQ(shell.wait(30s), 0) << shell.printed();
  // The host the shell runs now (it may have started another on the way).
  door = json::parse(slurp(data / "host" / "shell.launch"), nullptr, false);
  ASSERT_TRUE(door.is_object() && door.contains("pid")) << door;
  const auto host_pid = door["pid"].get<pid_t>();
  ASSERT_EQ(::kill(host_pid, SIGTERM), 0);
  const auto host_status = reaped(host_pid, 30s);
  if (!host_status) ::kill(host_pid, SIGKILL);
  EXPECT_EQ(host_status, 0);

  // Sanitizer reports in any program's error output fail the run.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const auto name = entry.path().filename().string();
    if (!name.ends_with(".log") && !name.ends_with(".err")) continue;
    const std::string text = slurp(entry.path());
    EXPECT_EQ(text.find("AddressSanitizer"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("runtime error:"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(secret_sightings(folder, {ticket}), std::vector<std::string>{});
  if (!::testing::Test::HasFailure()) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

}  // namespace
}  // namespace brindlet_system_test
