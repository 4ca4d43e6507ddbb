// The Player's microphone as the owner meets it on another of their devices:
// the host shares an X server's screen with talk-through on, playing voices
// into a cable (a null sink described "brindlet virtual microphone") of a
// private PulseAudio daemon; it is signed in against a stand-in of the account
// service, whose model names the pass key the test signs each device's pass
// with. Each Player joins off-screen with --mic, and the test reads its
// interface through the notices an evidence run tells as they show:
//
// - with --mic-tone the host hears the microphone: "Microphone on. Use
//   headphones";
// - with a microphone that gives only silence (a null source of the sound
//   server), the microphone goes off two seconds after it started, with the
//   silence notice;
// - with no microphone at all (SDL's dummy sound, which has none), the
//   no-microphone notice.
#include "support/private_pulse.hpp"
#include "support/program.hpp"
#include "support/viewer_evidence.hpp"

#include "brindlet_capture_mac_testing/xvfb.hpp"
#include "e2e/signed_in_service.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace brindlet_system_test {
namespace {

using Clock = std::chrono::steady_clock;
namespace ts = brindlet_app_host::test_support;

// The cable the host plays viewers' voices into, by the name apps hear it by.
constexpr const char* kCableDescription = "brindlet virtual microphone";

struct MicCase {
  const char* what;
  std::vector<std::string> options;
  const char* sound_driver;  ///< the Player's SDL sound driver
  std::string notice;        ///< the notice that tells the microphone's state
  std::string tone;
  /// The least time from the microphone's first `microphone` line to that
  /// notice; none when the notice may come at once. The line comes a
  /// main-loop turn or so after the microphone started, and the test sees it
  /// a poll later: a delay of two seconds shows as somewhat less.
  std::optional<std::chrono::milliseconds> after;
};

TEST(PlayerMicrophone, HeardSilentAndMissingMicrophonesEachShowTheirNotice) {
  const auto xvfb_exe = brindlet_capture_mac::testing::find_xvfb();
  if (!xvfb_exe) GTEST_SKIP() << "Xvfb is not installed";
  brindlet_capture_mac::testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.start(*xvfb_exe, "1280x720x24")) << "Xvfb did not start";
  const EndsWithTheTest xvfb_ends(xvfb.pid);
  std::string why;
  auto pulse = brindlet_audio_mac::testing::PrivatePulse::start({{"speakers", 48000, 2}}, &why);
  ASSERT_TRUE(pulse) << why;
  const EndsWithTheTest pulse_ends(pulse->pid());
  ASSERT_TRUE(pulse->pactl(std::string("load-module module-null-sink sink_name=cable rate=48000 "
                                       "\"sink_properties='device.description=\\\"") +
                           kCableDescription + "\\\"'\""));
  // The microphone the sound server offers: a source that gives only silence.
  ASSERT_TRUE(pulse->pactl("load-module module-null-source source_name=silence rate=48000"));
  ASSERT_TRUE(pulse->pactl("set-default-source silence"));

  const auto folder = run_folder("player-microphone");
  const fs::path data = folder / "data";
  ts::SignedInService service(data, folder / "keys");
  std::ofstream(data / "settings.json") << R"({"format": "brindlet.host-settings", "v": 1, "talk_through": true})";
  // The real platform (the fixture's has no voice output, so no talk-through):
  // the X server's screen and the private sound server.
  std::vector<std::string> args{BRINDLET_HOST_PROGRAM, "--local",  "--no-netcheck", "--native-port", "0",
                                "--wt-port",           "0",        "--page-port",   "0",             "--data",
                                data.string()};
  for (const auto& a : service.host_args()) args.push_back(a);
  ProgramStart host_start{"host", std::move(args), folder, {{"DISPLAY", xvfb.display}}};
  for (const auto& [key, value] : service.host_env()) host_start.env[key] = value;
  Program host(std::move(host_start));
  ASSERT_TRUE(host.wait_event("listening", 120s)) << host.printed();
  const auto launch = nlohmann::json::parse(slurp(data / "shell.launch"), nullptr, false);
  ASSERT_TRUE(launch.is_object() && launch.contains("native")) << launch.dump();
  const std::string native = launch["native"];
  // The gate holds the pass key once the host mirrors the account's domain.
  const auto served_by = Clock::now() + 60s;
  while (!service.served() && Clock::now() < served_by && !host.poll()) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(service.served()) << host.printed();

  const std::vector<MicCase> cases = {
      {"a tone the host hears", {"--mic", "--mic-tone", "440"}, "dummy", "Microphone on. Use headphones", "positive",
       std::nullopt},
      {"a microphone that gives only silence", {"--mic"}, "pulseaudio",
       "Your microphone sends no sound. Check that it is not muted", "problem", 1000ms},
      {"no microphone", {"--mic"}, "dummy", "No microphone on this computer", "problem", std::nullopt},
  };
  std::vector<std::string> tickets;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const MicCase& c = cases[i];
    SCOPED_TRACE(c.what);
    // One of the owner's own devices, a person of its own.
    const auto pass = service.key().device_pass("mic-" + std::to_string(i), "k1", "c-1", "p-" + std::to_string(i),
                                                "Me", "own_device", "device-" + std::to_string(i), ts::wall_ms());
    tickets.push_back(std::get<brindlet_msp::AuthPass>(pass.value).token);
    const ViewLink door{static_cast<std::uint16_t>(std::stoi(native.substr(native.rfind(':') + 1))),
                        launch["native_cert_sha256"], tickets.back()};
    auto start = evidence_player(BRINDLET_PLAYER_PROGRAM, "player-" + std::to_string(i), folder, door, c.options);
    start.env["SDL_AUDIODRIVER"] = c.sound_driver;
    start.env["DISPLAY"] = std::nullopt;
    Program player(std::move(start));

    // The microphone starts once the session plays and the row offers it:
    // its first `microphone` line.
    std::optional<Clock::time_point> started;
    std::optional<Clock::time_point> told;
    std::optional<nlohmann::json> notice;
    const auto until = Clock::now() + 120s;
    while (!told && Clock::now() < until && !player.poll()) {
      const auto events = player.events();
      for (const auto& e : events) {
        if (!started && e.value("event", "") == "microphone") started = Clock::now();
        if (e.value("event", "") == "notice" && e.value("text", "") == c.notice) {
          notice = e;
          told = Clock::now();
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(notice.has_value()) << "no notice \"" << c.notice << "\"\n" << player.printed();
    EXPECT_EQ(notice->value("tone", ""), c.tone) << player.printed();
    if (c.after) {
      ASSERT_TRUE(started.has_value()) << player.printed();
      EXPECT_GE(*told - *started, *c.after) << "the notice came before the microphone's delay\n" << player.printed();
      EXPECT_LE(*told - *started, 10s) << player.printed();
    }
    EXPECT_TRUE(player.send_line("quit"));
    EXPECT_EQ(player.wait(60s), std::optional<int>(0)) << player.printed();
    const std::string err = player.err();
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
  }
  EXPECT_EQ(host.stop(), 0) << host.printed();
  // No pass reached what any program printed or logged.
  std::vector<std::string> signatures;
  for (const auto& t : tickets) signatures.push_back(t.substr(t.rfind('.') + 1));
  EXPECT_EQ(secret_sightings(folder, signatures), std::vector<std::string>{});
}

}  // namespace
}  // namespace brindlet_system_test
