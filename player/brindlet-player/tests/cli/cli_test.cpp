// The command line: the forms that parse and what they give, each refusal and
// its text, the help screen and the two environment variables.
#include <gtest/gtest.h>

#include <cstdlib>

#include "brindlet_player/cli.hpp"

namespace brindlet_player {
namespace {

using Args = std::vector<std::string>;

// The environment variables a test sets, cleared again when it ends.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_env(); }
  void TearDown() override { clear_env(); }
  static void clear_env() {
    ::unsetenv("BRINDLET_TICKET");
    ::unsetenv("BRINDLET_REPORTS_DIR");
  }
  static Args stream(Args extra) {
    Args args = {"stream", "--host", "h", "--msp-port", "48302", "--identity-dir", "d"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  static StreamArgs parsed(const Args& args) {
    auto command = parse_cli(args);
    if (!command) {
      ADD_FAILURE() << "refused: " << command.error().text;
      return {};
    }
    return std::get<StreamArgs>(*command);
  }
  static std::string refusal(const Args& args) {
    auto command = parse_cli(args);
    if (command) {
      ADD_FAILURE() << "accepted";
      return {};
    }
    EXPECT_EQ(command.error().status, 2);
    return command.error().text;
  }
  static std::string help_text(const Args& args) {
    auto command = parse_cli(args);
    if (command || command.error().status != 0) {
      ADD_FAILURE() << "no help";
      return {};
    }
    return command.error().text;
  }
};

TEST_F(CliTest, TheThreeRequiredOptionsAloneGiveTheDefaults) {
  const StreamArgs a = parsed(stream({}));
  EXPECT_EQ(a.host, "h");
  EXPECT_EQ(a.msp_port, 48302);
  EXPECT_EQ(a.identity_dir, "d");
  EXPECT_EQ(a.name, "brindlet");
  EXPECT_EQ(a.codec, Codec::auto_);
  EXPECT_EQ(a.view, View::fit);
  EXPECT_EQ(a.present, PresentMode::balanced);
  EXPECT_EQ(a.system_keys, SystemKeysPolicy::controlling);
  EXPECT_EQ(a.let_go_with, LetGoKey::default_);
  EXPECT_EQ(a.evidence_frames, 0u);
  EXPECT_TRUE(a.doors.empty());
  for (bool flag : {a.pill_pinned, a.test_window, a.fullscreen, a.windowed, a.hdr, a.control_stdin, a.data_saver,
                    a.overlay, a.mic, a.mute}) {
    EXPECT_FALSE(flag);
  }
  EXPECT_FALSE(a.server_cert || a.cert_sha256 || a.pin || a.relay || a.relay_local || a.relay_ws || a.slug ||
               a.relay_cert_sha256 || a.ticket || a.session || a.computer || a.owner || a.evidence ||
               a.close_after_end_ms || a.close_after_ms || a.clips_dir || a.tier || a.resolution || a.window_size ||
               a.fps || a.bitrate || a.mic_tone || a.latency_log || a.reports_dir);
}

TEST_F(CliTest, EveryOptionReachesItsField) {
  const StreamArgs a = parsed(stream({"--door", "a:1", "--door=[::1]:443", "--server-cert", "s.pem",
                                      "--cert-sha256", "c", "--pin", "p", "--relay", "r:1", "--relay-local",
                                      "192.0.2.7:4433", "--relay-ws", "wss://x", "--slug", "sl", "--relay-cert-sha256",
                                      "rc", "--ticket", "t", "--session", "k", "--name=", "--computer", "OFFICE",
                                      "--owner", "o", "--evidence", "ev", "--evidence-frames", "+5", "--pill-pinned",
                                      "--close-after-end-ms", "18446744073709551615", "--test-window",
                                      "--close-after-ms", "0", "--clips-dir", "clips", "--codec", "av1", "--windowed",
                                      "--view", "fill", "--present", "lowest", "--hdr", "--control-stdin",
                                      "--data-saver", "--tier", "1000", "--window-size", "1x1", "--fps", "0",
                                      "--bitrate", "4294967295", "--overlay", "--mic", "--mic-tone", "440",
                                      "--system-keys", "full-screen", "--let-go-with", "right-alt", "--mute",
                                      "--latency-log", "lat.csv", "--reports-dir", "rep"}));
  EXPECT_EQ(a.doors, (std::vector<Door>{{"a", 1}, {"::1", 443}}));
  EXPECT_EQ(a.server_cert, "s.pem");
  EXPECT_EQ(a.cert_sha256, "c");
  EXPECT_EQ(a.pin, "p");
  EXPECT_EQ(a.relay, "r:1");
  ASSERT_TRUE(a.relay_local);
  EXPECT_EQ(a.relay_local->address.to_string(), "192.0.2.7");
  EXPECT_EQ(a.relay_local->port, 4433);
  EXPECT_EQ(a.relay_ws, "wss://x");
  EXPECT_EQ(a.slug, "sl");
  EXPECT_EQ(a.relay_cert_sha256, "rc");
  EXPECT_EQ(a.ticket, "t");
  EXPECT_EQ(a.session, "k");
  EXPECT_EQ(a.name, "");
  EXPECT_EQ(a.computer, "OFFICE");
  EXPECT_EQ(a.owner, "o");
  EXPECT_EQ(a.evidence, "ev");
  EXPECT_EQ(a.evidence_frames, 5u);
  EXPECT_TRUE(a.pill_pinned);
  EXPECT_EQ(a.close_after_end_ms, 18446744073709551615ull);
  EXPECT_TRUE(a.test_window);
  EXPECT_EQ(a.close_after_ms, 0u);
  EXPECT_EQ(a.clips_dir, "clips");
  EXPECT_EQ(a.codec, Codec::av1);
  EXPECT_TRUE(a.windowed);
  EXPECT_FALSE(a.fullscreen);
  EXPECT_EQ(a.view, View::fill);
  EXPECT_EQ(a.present, PresentMode::lowest);
  EXPECT_TRUE(a.hdr && a.control_stdin && a.data_saver && a.overlay && a.mic && a.mute);
  EXPECT_EQ(a.tier, 1000);
  EXPECT_EQ(a.window_size, (Size{1, 1}));
  EXPECT_EQ(a.fps, 0u);
  EXPECT_EQ(a.bitrate, 4294967295u);
  EXPECT_EQ(a.mic_tone, 440u);
  EXPECT_EQ(a.system_keys, SystemKeysPolicy::full_screen);
  EXPECT_EQ(a.let_go_with, LetGoKey::right_alt);
  EXPECT_EQ(a.latency_log, "lat.csv");
  EXPECT_EQ(a.reports_dir, "rep");
}

TEST_F(CliTest, OtherAcceptedForms) {
  EXPECT_EQ(parsed(stream({"--door", "a:1", "--door", "b:2"})).doors, (std::vector<Door>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(parsed(stream({"--resolution", "+1920x+1080"})).resolution, (Size{1920, 1080}));
  EXPECT_EQ(parsed(stream({"--evidence-frames", "5", "--evidence", "e"})).evidence_frames, 5u);
  EXPECT_EQ(parsed(stream({"--fullscreen"})).fullscreen, true);
  // Paths are the argument's bytes; only texts must be UTF-8.
  const std::string bytes = "d\xff\xfe";
  auto a = parsed({"stream", "--host", "h", "--msp-port", "1", "--identity-dir", bytes});
  EXPECT_EQ(a.identity_dir.native(), bytes);
  // The value after an option is its value, whatever it looks like.
  EXPECT_EQ(parsed(stream({"--name", "--mute"})).name, "--mute");
  auto identity = parse_cli({"identity", "--identity-dir=" + bytes});
  ASSERT_TRUE(identity);
  EXPECT_EQ(std::get<IdentityCommand>(*identity).identity_dir.native(), bytes);
}

struct Refusal {
  Args args;
  std::string text;  // the usage message, or a part of it the refusal must name
};

TEST_F(CliTest, RefusalsAreUsageErrorsNamingTheFault) {
  const std::vector<Refusal> cases = {
      {{"identity"}, "--identity-dir is required"},
      {{"stream", "--host", "h", "--msp-port", "1"}, "--identity-dir is required"},
      {{"stream", "--msp-port", "1", "--identity-dir", "d"}, "--host is required"},
      {{"frobnicate"}, "unrecognized subcommand 'frobnicate'"},
      {{"--identity-dir", "d"}, "a subcommand is required but one was not provided"},
      {{"help", "frobnicate"}, "unrecognized subcommand 'frobnicate'"},
      {stream({"--present", "Balanced"}), "--present: Balanced not in {lowest,balanced,smooth}"},
      {stream({"--system-keys", "full_screen"}), "--system-keys: full_screen not in {controlling,full-screen,never}"},
      {stream({"--codec", "H264"}), "--codec: H264 not in {auto,h264,hevc,av1}"},
      {stream({"--let-go-with", "right-cmd"}), "right-cmd not in {default,right-command,right-control,right-alt}"},
      {{"stream", "--host", "h", "--msp-port", "65536", "--identity-dir", "d"},
       "--msp-port: 65536 is not a number from 0 to 65535"},
      {stream({"--tier", "-1"}), "--tier: -1 is not a number from 0 to 65535"},
      {stream({"--tier=-1"}), "--tier: -1 is not a number from 0 to 65535"},
      {stream({"--fps", "0x10"}), "--fps: 0x10 is not a number from 0 to 4294967295"},
      {stream({"--close-after-ms", "18446744073709551616"}), "is not a number from 0 to 18446744073709551615"},
      {stream({"--bitrate", " 1"}), "is not a number"},
      {stream({"--mute", "--mute"}), "--mute: At Most 1 required but received 2"},
      {stream({"--name", "a", "--name", "b"}), "--name"},
      {stream({"--mute=1"}), "--mute takes no value"},
      {stream({"--fullscreen", "--windowed"}), "excludes"},
      {stream({"--windowed", "--fullscreen"}), "excludes"},
      {stream({"--test-window", "--fullscreen"}), "excludes"},
      {stream({"--fullscreen", "--test-window"}), "excludes"},
      {stream({"--window-size", "1x1", "--fullscreen"}), "excludes"},
      {stream({"--fullscreen", "--window-size", "1x1"}), "excludes"},
      {stream({"--tier", "720", "--resolution", "1x1"}), "excludes"},
      {stream({"--resolution", "1x1", "--tier", "720"}), "excludes"},
      {stream({"--evidence-frames", "5"}), "--evidence-frames requires --evidence"},
      {stream({"--name", "caf\xc3"}), "--name: the value is not valid UTF-8"},
      {stream({"--resolution", "1920X1080"}), "--resolution: expected WxH, got 1920X1080"},
      {stream({"--window-size", "0x1080"}), "--window-size: resolution must be non-zero"},
      {stream({"--resolution", "x1080"}), "--resolution: bad width in x1080"},
      {stream({"--resolution", "1920x1080x2"}), "--resolution: bad height in 1920x1080x2"},
      {stream({"--door", "::1:443"}), "--door: expected host:port, got ::1:443"},
      {stream({"--door", "host:70000"}), "--door: bad port in host:70000"},
      {stream({"--door", "a:1", "b:2"}), "b:2"},
      {stream({"--relay-local", "relay.example:1"}), "--relay-local: invalid socket address syntax"},
      {stream({"--bogus"}), "The following argument was not expected: --bogus"},
      {{"stream", "--bogus=1", "x"}, "The following argument was not expected: --bogus"},
      {stream({"--ticket"}), "--ticket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::string text = refusal(c.args);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line: " << text;
  }
}

TEST_F(CliTest, NoArgumentsAtAllShowTheHelpAsTheError) {
  auto command = parse_cli({});
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().status, 2);
  const std::string help = help_text({"--help"});
  ASSERT_FALSE(help.empty());
  EXPECT_EQ(command.error().text + "\n", help.substr(0, help.find_last_not_of('\n') + 1) + "\n");
  EXPECT_NE(help.find("Ferrowind Player"), std::string::npos);
  EXPECT_NE(help.find("identity"), std::string::npos);
  EXPECT_NE(help.find("stream"), std::string::npos);
}

TEST_F(CliTest, VersionAndHelpArePrintedTexts) {
  for (const char* flag : {"--version", "-V"}) {
    auto command = parse_cli({flag});
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error().status, 0);
    EXPECT_EQ(command.error().text, "brindlet-player 0.4.3\n");
  }
  EXPECT_EQ(help_text({"-h"}), help_text({"--help"}));
  EXPECT_EQ(help_text({"help"}), help_text({"--help"}));
  EXPECT_EQ(help_text({"help", "stream"}), help_text({"stream", "--help"}));
  EXPECT_NE(help_text({"identity", "--help"}).find("--identity-dir IDENTITY_DIR"), std::string::npos);
}

TEST_F(CliTest, TheStreamHelpCarriesEveryShownOptionWithItsText) {
  ::setenv("BRINDLET_TICKET", "secret-ticket-value", 1);
  const std::string help = help_text({"stream", "--help"});
  for (const char* words :
       {"--host HOST", "--msp-port MSP_PORT", "--door DOORS", "--relay-local RELAY_LOCAL", "--ticket TICKET",
        "BRINDLET_TICKET", "BRINDLET_REPORTS_DIR", "--name NAME", "=brindlet", "=auto", "=fit", "=balanced",
        "=controlling", "=default", "Every door is raced at once with `--host`/`--msp-port` before the relay; the "
        "first to complete its handshake under the pin wins",
        "sealed end to end against the computer's pin\n", "(my own computer with Talk through on). Elsewhere",
        "This install's problem reports folder (the app passes it): a join",
        "- lowest: No V-sync wait, no pacing: each frame is presented the moment it is decoded (tearing where the "
        "platform tears; macOS windows do not)",
        "- controlling: While I control (my own computer: a guest's system keys are the host's to refuse)",
        "- full-screen: Only while I control in full screen", "Fixed resolution `WxH`",
        "titled \"brindlet test \u2014 player, closes by itself\""}) {
    EXPECT_NE(help.find(words), std::string::npos) << words;
  }
  for (const char* absent : {"secret-ticket-value", "--mic-tone", "\u00a7", "VOICE.md", "docs/"}) {
    EXPECT_EQ(help.find(absent), std::string::npos) << absent;
  }
  // The options appear in the order of the record.
  std::size_t at = 0;
  for (const char* name : {"--host", "--msp-port", "--door", "--identity-dir", "--ticket", "--evidence-frames",
                           "--codec", "--present", "--tier", "--mute", "--latency-log", "--reports-dir"}) {
    const std::size_t found = help.find(std::string("\n  ") + name, at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
}

TEST_F(CliTest, HelpIsShownWhateverTheOtherValues) {
  const std::string help = help_text({"stream", "--help"});
  EXPECT_EQ(help_text({"stream", "--tier", "x", "--help", "--bogus"}), help);
  EXPECT_EQ(help_text({"stream", "--name", "n", "-h"}), help);
  ::setenv("BRINDLET_TICKET", "secret\xff", 1);
  EXPECT_EQ(help_text({"stream", "--help"}), help);
  clear_env();
  // A fault before the help flag is still a fault, and a value that reads
  // "--help" is a value.
  EXPECT_NE(refusal({"stream", "--bogus", "--help"}).find("--bogus"), std::string::npos);
  EXPECT_EQ(parsed(stream({"--name", "--help"})).name, "--help");
}

TEST_F(CliTest, TheEnvironmentStandsInForAbsentOptionsAndIsCheckedAlike) {
  ::setenv("BRINDLET_TICKET", "t", 1);
  ::setenv("BRINDLET_REPORTS_DIR", "reports", 1);
  StreamArgs a = parsed(stream({}));
  EXPECT_EQ(a.ticket, "t");
  EXPECT_EQ(a.reports_dir, "reports");
  a = parsed(stream({"--ticket", "u", "--reports-dir", "mine"}));
  EXPECT_EQ(a.ticket, "u");
  EXPECT_EQ(a.reports_dir, "mine");

  // A ticket that is no text is refused, and its value is not repeated.
  ::setenv("BRINDLET_TICKET", "secret\xff", 1);
  const std::string text = refusal(stream({}));
  EXPECT_NE(text.find("--ticket"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

}  // namespace
}  // namespace brindlet_player
