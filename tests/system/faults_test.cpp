// The product under trouble, as a viewer meets it.
//
// A lossy, narrow path (the host started with --impair): the Player keeps
// presenting the test pattern with its frame code rising through the repairs
// and key frames, its sound has no hole longer than what the jitter buffer
// conceals, and the host's rate controller lowers the bitrate, logging why.
//
// A host that is killed mid-session: the Player says the link was lost and
// why, the shell that runs the host starts it again, and the Player's renewal
// joins the new host by itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

// The shell's journey harness takes its interface pages from the shell's tests.
#define BRINDLET_TEST_DATA_DIR BRINDLET_SOURCE_DIR "/shell/tests/data"
#include "support/journey_run.hpp"
#include "support/frame_codes.hpp"
#include "support/private_pulse.hpp"
#include "support/program.hpp"
#include "support/viewer_evidence.hpp"

namespace brindlet_system_test {
namespace {

using Clock = std::chrono::steady_clock;

// Loss at random and in bursts behind a link too narrow for the picture, with
// a 150 ms queue in front of it that shows the controller a rising delay.
constexpr const char* kLossyPath = "rate=8mbit,queue=150ms,delay=10ms,loss=3%,burst=3";
// What the Player's jitter buffer conceals in a row when nothing later has
// arrived: six 10 ms packets; one period of the sound device on top.
constexpr double kConcealedMs = 6 * 10.0;
constexpr double kDevicePeriodMs = 25.0;

// The rate controller's bitrate cuts for any picture track, each with its
// reason: "video.<track>: bitrate A → B kbps: why".
std::vector<std::string> bitrate_cuts(const std::string& log) {
  static const std::regex cut(R"(video\.[\w.]+: bitrate (\d+) → (\d+) kbps: (.+))");
  std::vector<std::string> out;
  std::istringstream lines(log);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("brindlet_msp_quic::rate") == std::string::npos) continue;
    if (std::regex_search(line, m, cut) && std::stoul(m[2]) < std::stoul(m[1]) && m[3].length() > 3) {
      out.push_back(m[0]);
    }
  }
  return out;
}

// One Player watching the fixture host over the lossy path, judged from
// `settle` after its first picture (the rate controller starts high and walks
// down to what the path carries) for at least `watch`; its pictures from
// `pictures_settle` after the first, when later.
struct LossyRun {
  PresentedCodes presented;
  std::size_t size_changes = 0;     ///< how often the stream's picture size changed
  double longest_gap_ms = 0;        ///< the longest hole in the sound played
  double sound_s = 0;               ///< seconds of sound judged
  std::vector<std::string> cuts;    ///< the host's bitrate cuts, with reasons
  double recoveries = 0;            ///< key frame recoveries the Player counted
  double loss_pct = 0;              ///< summed over its stats lines
  double concealed = 0;             ///< sound packets it concealed
};

void watch_lossy_path(std::chrono::seconds settle, std::chrono::seconds watch, LossyRun& run,
                      std::chrono::seconds pictures_settle = 0s) {
  const auto folder = run_folder("faults-lossy");
  std::string why;
  auto pulse = brindlet_audio_mac::testing::PrivatePulse::start({{"speakers", 48000, 2}}, &why);
  ASSERT_TRUE(pulse) << why;
  const EndsWithTheTest pulse_ends(pulse->pid());

  Program host(
      {"host", fixture_host_args(BRINDLET_HOST_PROGRAM, folder / "data", {"--impair", kLossyPath}), folder, {}});
  ASSERT_TRUE(host.wait_event("listening", 120s)) << host.printed();
  const auto link = make_view_link(BRINDLET_VIEW_LINK_PROGRAM, folder / "data" / "shell.launch", folder, "link");
  ASSERT_TRUE(link);
  Program player(evidence_player(BRINDLET_PLAYER_PROGRAM, "player", folder, *link, {}));
  const fs::path evidence = folder / "player" / "evidence";
  ASSERT_TRUE(player.wait_event("first_picture", 120s)) << player.printed() << host.err();

  // What came before the judged window is left out: the sound played so far,
  // the pictures written so far, the stats lines so far.
  const auto first_picture = Clock::now();
  while (Clock::now() - first_picture < settle) {
    ASSERT_FALSE(player.poll()) << player.printed();
    std::this_thread::sleep_for(200ms);
  }
  const auto judged_from = Clock::now();
  const auto pictures_from = fs::file_time_type::clock::now() + std::max(pictures_settle - settle, 0s);
  const std::size_t sound_from = sound_frames(evidence / "audio.wav");
  const std::size_t stats_from = player.events().size();
  // The bitrate cuts count from the host's start, its controller's walk down
  // whole: on a loaded machine the first picture can come after the first
  // cuts, and once the rate has come down the path needs no later one (the
  // link carries the fixture's picture with its parity).
  const auto sum_since = [&](const std::string& field) {
    const auto events = player.events();
    double sum = 0;
    for (std::size_t i = stats_from; i < events.size(); ++i) {
      const auto& e = events[i];
      if (e.value("event", "") == "stats" && e.contains(field) && e[field].is_number()) sum += e[field].get<double>();
    }
    return sum;
  };

  // At least `watch`, and until the controller has cut the bitrate and the
  // Player has recovered with a key frame within the window.
  for (;;) {
    run.cuts = bitrate_cuts(host.err());
    run.recoveries = sum_since("recoveries");
    if (Clock::now() - judged_from >= watch && !run.cuts.empty() && run.recoveries > 0) break;
    ASSERT_FALSE(player.poll()) << player.printed();
    // The stream keeps flowing: none of the last three stats lines is empty.
    std::vector<double> rates;
    for (const auto& e : player.events()) {
      if (e.value("event", "") == "stats") rates.push_back(e.value("bitrate_kbps", 0.0));
    }
    ASSERT_FALSE(rates.size() >= 3 && rates.end()[-1] == 0 && rates.end()[-2] == 0 && rates.end()[-3] == 0)
        << "the stream stopped while the connection stays:\n" << host.err();
    ASSERT_LT(Clock::now() - judged_from, watch + 120s)
        << "bitrate cuts " << run.cuts.size() << ", key frame recoveries " << run.recoveries << "\n" << host.err();
    std::this_thread::sleep_for(500ms);
  }
  run.loss_pct = sum_since("loss_pct");
  run.concealed = sum_since("audio_concealed");
  ASSERT_TRUE(player.send_line("quit"));
  EXPECT_EQ(player.wait(60s), 0) << player.printed();
  EXPECT_TRUE(player.wait_event("ended", 1s)) << player.out();
  EXPECT_EQ(host.stop(), 0) << host.err();

  const auto widths = announced_widths(player.events());
  std::optional<int> last_width;
  for (const auto& e : player.events()) {
    if (e.value("event", "") != "connected") continue;
    if (last_width && e.value("width", 0) != *last_width) ++run.size_changes;
    last_width = e.value("width", 0);
  }
  run.presented = presented_codes(evidence, widths, pictures_from);
  auto sound = read_sound(evidence / "audio.wav");
  ASSERT_TRUE(sound) << player.printed();
  sound->samples.erase(sound->samples.begin(),
                       sound->samples.begin() + static_cast<std::ptrdiff_t>(
                                                    std::min(sound->samples.size(), sound_from * sound->channels)));
  run.sound_s = static_cast<double>(sound->samples.size()) / sound->channels / sound->rate;
  run.longest_gap_ms = longest_gap_ms(*sound);
  std::cout << run.presented.codes.size() << " pictures (" << run.presented.unreadable << " unreadable, "
            << run.presented.damaged.size() << " damaged, at worst " << 100 * run.presented.worst_departure
            << " % unlike the pattern; " << run.size_changes << " size changes), longest sound hole " << run.longest_gap_ms << " ms in "
            << run.sound_s << " s (" << run.concealed << " packets concealed), " << run.cuts.size()
            << " bitrate cuts, first: " << (run.cuts.empty() ? "none" : run.cuts.front()) << "\n";
}

// How often the code fell from one readable picture to the next.
std::size_t falls(const std::vector<std::uint32_t>& codes) {
  std::size_t n = 0;
  for (std::size_t i = 1; i < codes.size(); ++i) n += codes[i] <= codes[i - 1] ? 1 : 0;
  return n;
}

// Runs alone (tests/system/CMakeLists.txt): beside other tests the sound's
// longest hole goes past the bound. Mended on the way: the picture's datagrams
// waited in the connection for seconds where its window carried less than the
// bitrate (up to the whole 2 MB send queue), a delay the pacer did not see; a
// loss burst stalled the connection until stream bytes happened to go out; and
// after a change of the picture's size the Player dropped every unit of the
// host's new numbering as late, a frozen picture for up to 13 s.
TEST(SystemFaults, OnALossyPathThePictureKeepsRisingTheSoundHasNoHoleAndTheBitrateComesDown) {
  LossyRun run;
  watch_lossy_path(15s, 20s, run);
  if (HasFatalFailure()) return;
  // The path lost packets, the Player recovered with key frames, and the
  // host's controller cut the bitrate, each cut with its reason.
  EXPECT_GT(run.loss_pct, 0);
  EXPECT_GT(run.recoveries, 0);
  ASSERT_FALSE(run.cuts.empty());
  // The pictures presented, about one a second over the repairs and key
  // frames between them, show the pattern with its code rising. The host
  // draws the pattern afresh when the controller changes the picture size:
  // only there may the code fall, and the picture just at a change may be
  // unreadable.
  EXPECT_GE(run.presented.codes.size(), 15u);
  EXPECT_LE(falls(run.presented.codes), run.size_changes) << ::testing::PrintToString(run.presented.codes);
  EXPECT_LE(run.presented.unreadable, 2 * run.size_changes);
  EXPECT_LE(run.presented.damaged.size(), 2 * run.size_changes) << ::testing::PrintToString(run.presented.damaged);
  // The sound has no hole longer than the jitter buffer conceals.
  EXPECT_GT(run.sound_s, 15.0);
  EXPECT_LE(run.longest_gap_ms, kConcealedMs + kDevicePeriodMs) << run.concealed << " packets concealed";
  RecordProperty("longest_sound_gap_ms", std::to_string(run.longest_gap_ms));
}

// From the very first picture, while the controller walks down from its start
// (20 Mbit/s on a link of 8): no picture decoded without its references, none
// unlike the pattern it shows, and no sound hole longer than the jitter buffer
// conceals (behind CUBIC's window it had a hole of 90 to 150 ms here one run
// in four; msp-quic's quic.hpp says why the connections run BBR v2). The
// pictures are judged from the end of the Player's entry, a second: until then
// it fades the picture in, sharpens and settles it while the waiting card
// fades out over it, which no capture shows as the pattern.
TEST(SystemFaults, FromTheFirstPictureNoDamagedPictureAndNoSoundHole) {
  LossyRun run;
  watch_lossy_path(0s, 20s, run, 1s);
  if (HasFatalFailure()) return;
  EXPECT_EQ(run.presented.unreadable, 0u);
  EXPECT_TRUE(run.presented.damaged.empty()) << ::testing::PrintToString(run.presented.damaged);
  EXPECT_LE(falls(run.presented.codes), run.size_changes);
  EXPECT_LE(run.longest_gap_ms, kConcealedMs + kDevicePeriodMs);
}


class SystemFaultsShell : public brindlet_shell::test_support::JourneyRun {
 protected:
  /// The host the launch file names now (its pid), once it names one with a
  /// native door; none within `limit`.
  std::optional<nlohmann::json> door(std::chrono::milliseconds limit, long long not_pid = 0) {
    const auto until = Clock::now() + limit;
    for (;;) {
      auto d = nlohmann::json::parse(slurp(root / "host" / "shell.launch"), nullptr, false);
      if (d.is_object() && d.contains("native") && d.value("pid", 0LL) > 0 && d.value("pid", 0LL) != not_pid) {
        return d;
      }
      if (Clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
  }

  static std::size_t count(const std::vector<nlohmann::json>& events, const std::string& event) {
    std::size_t n = 0;
    for (const auto& e : events) n += e.value("event", "") == event ? 1 : 0;
    return n;
  }

  void TearDown() override {
    // The shell leaves its host running when it quits: end it here.
    for (long long pid : hosts) {
      if (is_host(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  /// `pid` is still a host of this build. A host named in the launch file is
  /// not this test's child: once it ends, its number can go to a process of
  /// any other test running beside this one, which a signal must not reach.
  static bool is_host(long long pid) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe == fs::weakly_canonical(BRINDLET_HOST_PROGRAM, ec);
  }

  std::vector<long long> hosts;

  // The shell runs the host on a fixed native door; a Player admitted by a view
  // link watches it; then the host is ended by `signal` mid-session. The
  // Player must say the link was lost and why, the shell must have a host on
  // the same door again, and, with `rejoins`, the Player's renewal joins it.
  void end_host_mid_session(int signal, bool rejoins) {
    host_bin = BRINDLET_HOST_PROGRAM;
    // A UDP port nothing here holds now: the native door the shell's host
    // keeps across its restarts.
    const std::uint16_t native = brindlet_shell::test_support::free_loopback_port(SOCK_DGRAM);
    ASSERT_NE(native, 0);
    auto d = descriptor();
    d["host_args"] = {"--local", "--fixture", "--no-netcheck", "--native-port", std::to_string(native), "--wt-port",
                      "0", "--page-port", "0"};
    auto shell = start(d);
    const auto shell_started = Clock::now();
    ASSERT_TRUE(shell) << ::testing::PrintToString(before_started);
    brindlet_shell::test_support::JourneyClient client;
    ASSERT_TRUE(client.open(port, brindlet_shell::test_support::kToken));
    ASSERT_TRUE(bridge_ready(client));
    const auto first = door(120s);
    ASSERT_TRUE(first) << slurp(root / "host" / "shell.launch");
    const long long first_pid = first->value("pid", 0LL);
    hosts.push_back(first_pid);

    const fs::path runs = folder.path / "runs";
    const auto link = make_view_link(BRINDLET_VIEW_LINK_PROGRAM, root / "host" / "shell.launch", runs, "link");
    ASSERT_TRUE(link);
    ASSERT_EQ(link->port, native);
    Program player(evidence_player(BRINDLET_PLAYER_PROGRAM, "player", runs, *link, {}));
    ASSERT_TRUE(player.wait_event("first_picture", 120s)) << player.printed();
    ASSERT_EQ(count(player.events(), "connected"), 1u) << player.out();

    // A shell in its first 15 s replaces a host that ends at once: past that,
    // what follows the signal is the host's own doing (or the person's).
    while (Clock::now() - shell_started < 20s) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(is_host(first_pid)) << "the host the launch file named has ended: "
                                    << slurp(root / "host" / "shell.launch");
    ASSERT_EQ(::kill(static_cast<pid_t>(first_pid), signal), 0);
    // The Player says the link was lost, and why, and tries again.
    ASSERT_TRUE(player.wait_text("connection lost (", 90s, true)) << player.printed();
    EXPECT_TRUE(player.wait_text("); reconnecting", 1s, true)) << player.err();
    ASSERT_TRUE(player.wait_events([](const auto& events) { return count(events, "connecting") >= 2; }, 30s))
        << player.out();

    // A host on the same door again: a host that restarts itself starts its
    // successor; a crashed one the shell starts on the person's word from its
    // page (the tray's offer).
    auto second = door(signal == SIGKILL ? 3s : 120s, first_pid);
    if (!second && signal == SIGKILL) {
      ASSERT_EQ(client.eval("brindletShell.call('host.start', {}).then(() => { window.started = true; }, (e) => { "
                            "window.started = String(e.code); }), 1")["ok"],
                true);
      EXPECT_EQ(client.eval_until("window.started ?? null", 60s), true);
      second = door(120s, first_pid);
    }
    ASSERT_TRUE(second) << slurp(root / "host" / "shell.launch");
    hosts.push_back(second->value("pid", 0LL));
    EXPECT_EQ(second->value("native", ""), first->value("native", ""));
    EXPECT_EQ(second->value("native_cert_sha256", ""), first->value("native_cert_sha256", ""));

    if (rejoins) {
      // The Player's renewal joins the new host with the same link, and
      // pictures come again.
      ASSERT_TRUE(player.wait_events([](const auto& events) { return count(events, "connected") >= 2; }, 120s))
          << player.printed() << "--- the hosts' log:\n"
          << slurp(root / "host" / "host.log");
      const auto pictures_before = evidence_pictures(runs / "player" / "evidence").size();
      const auto more = Clock::now() + 60s;
      while (evidence_pictures(runs / "player" / "evidence").size() < pictures_before + 3 && Clock::now() < more) {
        std::this_thread::sleep_for(200ms);
      }
      EXPECT_GE(evidence_pictures(runs / "player" / "evidence").size(), pictures_before + 3)
          << player.printed() << "--- the hosts' log:\n"
          << slurp(root / "host" / "host.log");
      ASSERT_TRUE(player.send_line("quit")) << player.printed();
      EXPECT_EQ(player.wait(60s), 0) << player.printed();
    } else {
      // The renewal reaches the new host, which answers it with a join, or
      // the Player has given up waiting for it.
      EXPECT_TRUE(player.wait_events([](const std::vector<nlohmann::json>& events) {
        return count(events, "connected") >= 2 || std::any_of(events.begin(), events.end(), [](const nlohmann::json& e) {
                 return e.value("event", "") == "error" && e.value("code", "") == "host_ended";
               });
      }, 120s)) << player.printed();
      std::cout << player.err();
    }
    EXPECT_EQ(client.request({{"op", "quit"}})["ok"], true);
    EXPECT_EQ(shell->wait(30s), 0);
    EXPECT_TRUE(secret_sightings(runs, {link->ticket}).empty());
  }
};

// A host that restarts itself (SIGHUP) hands its view link to its successor:
// the Player is told the host is restarting and joins the successor.
TEST_F(SystemFaultsShell, AHostThatRestartsItselfIsJoinedAgainByThePlayersRenewal) {
  end_host_mid_session(SIGHUP, true);
}

// A crash (SIGKILL): the shell has a host on the same door again and the
// Player's renewal reaches it. A killed host writes no restart record; the new
// host takes the view link back from the data folder, so the renewal may join
// (link_room_test.cpp checks that without the shell), unless the shell's
// start on the person's word comes after the Player gave up.
TEST_F(SystemFaultsShell, AKilledHostIsStartedAgainByTheShellAndThePlayersRenewalReachesIt) {
  end_host_mid_session(SIGKILL, false);
}

}  // namespace
}  // namespace brindlet_system_test
