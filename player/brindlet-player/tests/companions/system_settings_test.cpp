// The Allow button's choice between asking the system and opening its
// settings, the test-build rule, the host's asked.json, and this system's
// settings layer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "brindlet_player/app.hpp"
#include "companions/temp_dir.hpp"
#include "support/loop_fakes.hpp"
#include "brindlet_player/system_settings.hpp"

namespace brindlet_player {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Stands in for the system and records what it was asked. The answer to the accessibility ask is a
// fixed false, so the System outcomes below come from having asked, not from a permission being
// granted.
class RecordingSystemSettings final : public SystemSettings {
 public:
  bool ask_accessibility() override {
    ++asks;
    return false;
  }
  std::expected<void, std::string> open(SettingsPane pane) override {
    // Recorded before any refusal, so a failed attempt is still seen in the list.
    opened.push_back(pane);
    if (refuse) return std::unexpected(*refuse);
    return {};
  }
  int asks = 0;
  std::vector<SettingsPane> opened;
  std::optional<std::string> refuse;
};

// A reason means the program must not ask; no reason means it may. The flags are looked at before
// the executable's path, and the evidence flag wins when both are set, as the first case shows.
TEST(TestBuildReason, OnlyAnInstalledBundleMayAsk) {
  struct Case {
    bool evidence;
    bool test_window;
    std::optional<fs::path> executable;
    std::optional<std::string> reason;
  };
  const std::optional<std::string> not_installed = "not an installed brindlet";
  // The path has to end in a named bundle: a folder with the exact ending .app, then Contents,
  // MacOS and the program. A folder called just .app has no name before the ending, and .App
  // differs in case. The translocated copy has the right shape but is refused for where it runs
  // from. An unknown path counts as not installed.
  const Case cases[] = {
      {true, true, fs::path("/Applications/X.app/Contents/MacOS/player"), "--evidence"},
      {false, true, fs::path("/Applications/X.app/Contents/MacOS/player"), "--test-window"},
      {false, false, fs::path("/Applications/X.app/Contents/MacOS/player"), std::nullopt},
      {false, false, fs::path("/private/var/folders/xy/AppTranslocation/1F2E/d/X.app/Contents/MacOS/player"),
       not_installed},
      {false, false, fs::path("/usr/local/bin/player"), not_installed},
      {false, false, fs::path("/A/.app/Contents/MacOS/player"), not_installed},
      {false, false, fs::path("/A/../Contents/MacOS/player"), not_installed},
      {false, false, fs::path("/A/X.App/Contents/MacOS/player"), not_installed},
      {false, false, fs::path("/A/X.app/Contents/Resources/player"), not_installed},
      {false, false, fs::path("/Contents/MacOS/player"), not_installed},
      {false, false, fs::path("player"), not_installed},
      {false, false, std::nullopt, not_installed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test_build_reason(c.evidence, c.test_window, c.executable), c.reason)
        << (c.executable ? c.executable->string() : "(unknown)");
  }
}

// The file belongs to another program, so anything but a well-formed list of texts reads as not
// asked instead of raising an error.
TEST(HostAsked, OnlyAnArrayOfTextsHoldingAccessibility) {
  struct Case {
    std::string text;
    bool asked;
  };
  // The whole text is judged, not just the entry looked for. One number, nested list or invalid
  // UTF-8 text beside the right entry spoils it, as do a second value after the array and a
  // missing bracket. White space around the array is fine. The last case nests 200 deep and has to
  // come back as a plain false.
  const Case cases[] = {
      {R"(["screen","accessibility"])", true},
      {"  [\"accessibility\"]\n\t ", true},
      {R"(["screen_recording"])", false},
      {R"([])", false},
      {R"({"accessibility":true})", false},
      {R"(["accessibility",1])", false},
      {R"(["accessibility",["x"]])", false},
      {R"(["accessibility"] [])", false},
      {R"(["accessibility")", false},
      {R"("accessibility")", false},
      {"[\"accessibility\",\"\xff\"]", false},
      {"", false},
      {std::string(200, '[') + std::string(200, ']'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(host_asked_accessibility(c.text), c.asked) << c.text;
}

// Both paths are worked out from the identity folder alone: the marker lies inside it, and the
// host's file in a sibling folder named host.
TEST(AskRecord, MarkerInTheIdentityFolderAndTheHostsFileBesideIt) {
  const AskRecord r = AskRecord::create("/data/brindlet/player", "--evidence");
  EXPECT_EQ(r.marker, fs::path("/data/brindlet/player/asked-accessibility"));
  EXPECT_EQ(r.host_asked, fs::path("/data/brindlet/host/asked.json"));
  EXPECT_EQ(r.test_build_reason, "--evidence");
  // With a trailing slash, the standard parent_path merely strips the slash and gives the player
  // folder itself. The host's file would then be looked for inside the player folder, so this form
  // needs its own check.
  EXPECT_EQ(AskRecord::create("/data/brindlet/player/", std::nullopt).host_asked,
            fs::path("/data/brindlet/host/asked.json"));
  // The root has no folder beside it, so the host's path stays empty.
  EXPECT_EQ(AskRecord::create("/", std::nullopt).host_asked, fs::path());
}

// Runs the call with standard error captured and returns the text. GoogleTest allows one such
// capture at a time, so the function passed in must not capture standard error itself.
std::string stderr_of(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

// A refusal leaves nothing behind: the system is not asked, no pane opens and no marker is made. A
// marker here would tell later runs that the ask had already been used up.
TEST(AllowSystemKeys, ATestBuildNeverAsks) {
  TempDir data;
  RecordingSystemSettings settings;
  const AskRecord ask = AskRecord::create(data.path / "player", "--evidence");
  AllowOutcome outcome;
  const std::string err = stderr_of([&] { outcome = allow_system_keys(ask, settings); });
  EXPECT_EQ(outcome, (AllowOutcome{AllowOutcome::Kind::Refused, "--evidence"}));
  // The reason is logged before the outcome, and the outcome line repeats it in brackets.
  EXPECT_EQ(err,
            "brindlet-player: accessibility not asked (--evidence: a test build never asks macOS)\n"
            "brindlet-player: system keys: Allow pressed (Refused(\"--evidence\"))\n");
  EXPECT_EQ(settings.asks, 0);
  EXPECT_TRUE(settings.opened.empty());
  EXPECT_FALSE(fs::exists(ask.marker));
}

// The marker file is what links the two presses: the first press makes it, and the second finds it
// and goes to the settings instead.
TEST(AllowSystemKeys, AsksOncePerInstallThenOpensTheSettings) {
  TempDir data;
  // The marker's folder has to exist beforehand; a later test shows what happens when it does not.
  fs::create_directories(data.path / "player");
  RecordingSystemSettings settings;
  const AskRecord ask = AskRecord::create(data.path / "player", std::nullopt);
  AllowOutcome first;
  const std::string err = stderr_of([&] { first = allow_system_keys(ask, settings); });
  EXPECT_EQ(first.kind, AllowOutcome::Kind::System);
  EXPECT_EQ(err, "brindlet-player: system keys: Allow pressed (System)\n");
  EXPECT_EQ(settings.asks, 1);
  EXPECT_TRUE(fs::is_regular_file(ask.marker));
  // The marker is empty, as its existence is the whole record.
  EXPECT_EQ(fs::file_size(ask.marker), 0U);

  AllowOutcome second;
  const std::string err2 = stderr_of([&] { second = allow_system_keys(ask, settings); });
  EXPECT_EQ(second.kind, AllowOutcome::Kind::Settings);
  EXPECT_EQ(err2, "brindlet-player: system keys: Allow pressed (Settings)\n");
  // Still one ask after two presses.
  EXPECT_EQ(settings.asks, 1);
  EXPECT_EQ(settings.opened, std::vector<SettingsPane>{SettingsPane::Accessibility});
}

// An ask made by the host counts as the one ask for the player too, but only when the host's file
// has the right form. A malformed file leads to a fresh ask.
TEST(AllowSystemKeys, TheHostsAskCountsOnlyAsAnArrayOfTexts) {
  struct Case {
    std::string asked_json;
    AllowOutcome::Kind kind;
  };
  const Case cases[] = {
      {R"(["screen","accessibility"])", AllowOutcome::Kind::Settings},
      {R"({"accessibility":true})", AllowOutcome::Kind::System},
      {R"(["screen"])", AllowOutcome::Kind::System},
  };
  for (const Case& c : cases) {
    TempDir data;
    fs::create_directories(data.path / "player");
    fs::create_directories(data.path / "host");
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the call below reads it.
    std::ofstream(data.path / "host" / "asked.json") << c.asked_json;
    RecordingSystemSettings settings;
    const AskRecord ask = AskRecord::create(data.path / "player", std::nullopt);
    AllowOutcome outcome;
    (void)stderr_of([&] { outcome = allow_system_keys(ask, settings); });
    EXPECT_EQ(outcome.kind, c.kind) << c.asked_json;
    EXPECT_EQ(settings.asks, c.kind == AllowOutcome::Kind::System ? 1 : 0) << c.asked_json;
    // The player leaves its marker only when it asked itself; when the host's file decides, no
    // marker appears.
    EXPECT_EQ(fs::exists(ask.marker), c.kind == AllowOutcome::Kind::System) << c.asked_json;
  }
}

// Failing to record the ask must not cost the user the ask itself, so the error goes to the log
// and the outcome is the same as with a marker.
TEST(AllowSystemKeys, AMarkerThatCannotBeMadeIsLoggedAndTheAskGoesOn) {
  TempDir data;  // the identity folder itself is missing
  RecordingSystemSettings settings;
  const AskRecord ask = AskRecord::create(data.path / "player", std::nullopt);
  AllowOutcome outcome;
  const std::string err = stderr_of([&] { outcome = allow_system_keys(ask, settings); });
  EXPECT_EQ(outcome.kind, AllowOutcome::Kind::System);
  EXPECT_EQ(settings.asks, 1);
  // The marker's error comes first, which shows that making the marker is tried before the outcome
  // is logged.
  EXPECT_EQ(err, "brindlet-player: " + ask.marker.string() +
                     ": No such file or directory\n"
                     "brindlet-player: system keys: Allow pressed (System)\n");
}

// PATH set to `folders` for one test, and given back after it.
class PathFor {
 public:
  explicit PathFor(const std::string& folders) {
    // The value is copied into a string because the pointer from getenv may go stale once setenv
    // replaces the variable.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", folders.c_str(), 1);
  }
  // A PATH that was not set before is removed again, since an empty PATH is not the same as none.
  ~PathFor() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  // A copy would restore PATH a second time, perhaps while another test has its own value in
  // place.
  PathFor(const PathFor&) = delete;
  PathFor& operator=(const PathFor&) = delete;

 private:
  // Empty when PATH was not set at the start.
  std::optional<std::string> old_;
};

// A program in `folder` that writes its arguments into `{folder}/{name}.args`.
void fake_program(const fs::path& folder, const std::string& name) {
  const fs::path file = folder / name;
  const std::string args = (folder / (name + ".args")).string();
  // The script writes to a .part file and then renames it, so a reader that polls for the final
  // name never sees half a line. The mv needs a PATH that holds the usual system folders. The
  // paths stand in single quotes, so the folder's name must not contain one.
  std::ofstream(file) << "#!/bin/sh\necho \"$@\" > '" << args << ".part' && mv '" << args << ".part' '" << args
                      << "'\n";
  // Sets the execute bit, without which the file could not be started as a program.
  fs::permissions(file, fs::perms::owner_all);
}

// What the fake program `name` was started with, once it wrote it (5 s at most).
std::optional<std::string> started_with(const fs::path& folder, const std::string& name) {
  // The program runs on its own after the open call, so its file may not be there yet. The wait is
  // 500 tries of 10 ms each.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(folder / (name + ".args"));
    std::string line;
    if (in && std::getline(in, line)) return line;
    ::usleep(10'000);
  }
  return std::nullopt;
}

TEST(SystemSettingsLinux, NothingToAskNoAccessibilityPaneAndNoSoundProgramSaysSo) {
  TempDir empty;
  // PATH holds nothing but an empty folder, so the result does not depend on what the machine has
  // installed.
  PathFor path(empty.path.string());
  const auto settings = make_system_settings();
  // True here means there is nothing left to ask for on this system.
  EXPECT_TRUE(settings->ask_accessibility());
  EXPECT_EQ(settings->open(SettingsPane::Accessibility), std::unexpected(std::string("no settings pane on this system")));
  const std::string err = stderr_of([&] { open_microphone_settings(*settings); });
  EXPECT_EQ(err,
            "brindlet-player: the microphone's settings did not open: no sound settings program was found "
            "(gnome-control-center or pavucontrol)\n");
}

// Fake programs stand in for the real ones, so the test sees which was started and with which
// arguments, without opening a window.
TEST(SystemSettingsLinux, TheMicrophonesSettingsAreTheDesktopsSoundProgram) {
  struct Case {
    const char* name;
    std::vector<std::string> installed;
    std::string started;
    std::string args;
  };
  // The second case lists the GNOME program last but expects it to be started, so the choice
  // follows a fixed preference and not the order of installation.
  const Case cases[] = {
      {"PulseAudio's volume control alone", {"pavucontrol"}, "pavucontrol", "--tab=4"},
      {"GNOME's panel first", {"pavucontrol", "gnome-control-center"}, "gnome-control-center", "sound"},
  };
  for (const Case& c : cases) {
    TempDir folder;
    for (const auto& program : c.installed) fake_program(folder.path, program);
    // The missing folder in front shows that the search goes past an entry that does not exist.
    // The fake programs come before the system folders so that real ones cannot win, and the
    // system folders stay for the script's mv.
    PathFor path("/nonexistent-folder:" + folder.path.string() + ":/usr/bin:/bin");
    const auto settings = make_system_settings();
    EXPECT_TRUE(settings->open(SettingsPane::Microphone).has_value()) << c.name;
    EXPECT_EQ(started_with(folder.path, c.started), std::optional<std::string>(c.args)) << c.name;
    // This runs after the wait for the chosen program's file, which gives a wrongly started second
    // program some time to show itself.
    for (const auto& program : c.installed) {
      if (program != c.started) {
        EXPECT_FALSE(fs::exists(folder.path / (program + ".args"))) << c.name;
      }
    }
    // The accessibility ask keeps its rule: no pane here, whatever is installed.
    EXPECT_FALSE(settings->open(SettingsPane::Accessibility).has_value()) << c.name;
  }
}

// Follows both buttons from the app's actions to the log and the interface, with the test window
// flag as the reason not to ask.
TEST(SystemSettingsLinux, TheAppsButtonsInATestRun) {
  StreamArgs args;
  args.host = "198.51.100.7";
  args.identity_dir = "/nonexistent-identity";
  args.test_window = true;
  App app = App::with_stand_ins(args, StatsCounters::create(args));
  auto recorded = std::make_unique<testing::RecordingUi>();
  // Taken before the move, because the app owns the interface afterwards and the test still needs
  // to read its notices.
  auto* ui = recorded.get();
  app.ui = std::move(recorded);
  EXPECT_EQ(app.ask.marker, fs::path("/nonexistent-identity/asked-accessibility"));
  EXPECT_EQ(app.ask.test_build_reason, "--test-window");
  TempDir empty;
  // PATH changes after the app is built, so on a machine with one of these programs the expected
  // error depends on the search being made at the press.
  PathFor path(empty.path.string());
  const std::string err = stderr_of([&] {
    // Both actions go in one call, and the log lines below follow their order.
    app.perform(std::vector{UiAction::of(UiActionKind::AllowSystemKeys), UiAction::of(UiActionKind::MicrophoneSettings)});
  });
  EXPECT_EQ(err,
            "brindlet-player: accessibility not asked (--test-window: a test build never asks macOS)\n"
            "brindlet-player: system keys: Allow pressed (Refused(\"--test-window\"))\n"
            "brindlet-player: the microphone's settings did not open: no sound settings program was found "
            "(gnome-control-center or pavucontrol)\n");
  // The viewer is told too, in the interface.
  EXPECT_EQ(ui->notices, (std::vector<UiNotice>{UiNotice{
                             UiNotice::Kind::SettingsNotOpened,
                             "no sound settings program was found (gnome-control-center or pavucontrol)"}}));
  // A test program is no installed bundle either.
  args.test_window = false;
  // With the flag off the check falls through to the executable's path, and the test program is
  // not inside a bundle.
  EXPECT_EQ(App::with_stand_ins(args, StatsCounters::create(args)).ask.test_build_reason, "not an installed brindlet");
}

}  // namespace
}  // namespace brindlet_player
