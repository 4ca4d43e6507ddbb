/*
 * Checks what start-up works out before the loop runs: arguments, data folders, log lines and
 * whether the replace step applies. The functions under test take their environment as a reader
 * callback, so tests pass a map and leave the real process environment alone. The log sink and
 * start instant are process-wide, so a test that sets a sink clears it again before its local
 * lines go away.
 */
#include "brindlet_shell/main.hpp"

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

namespace shell_main = brindlet_shell::main;

// One leading plus and then digits alone are accepted, leading zeros included. The largest 64-bit
// value passes and one more gives nothing, so a too large number is neither wrapped nor clamped.
TEST(QuitAfter, ValueTable) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"5", 5},
      {"+5", 5},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-5", std::nullopt},
      {"5x", std::nullopt},
      {"++5", std::nullopt},
      {" 5", std::nullopt},
      {"5.0", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(shell_main::quit_after_value(text), want) << text;
}

TEST(Arguments, WholeArgumentsOnlyAndTheFirstQuitAfterCounts) {
  // Flags must match exactly: another case, an added value or a trailing space makes them ordinary
  // arguments. Links are more lenient: " BRINDLET:a " is trimmed and its scheme lowered, while
  // "brindlet:" with nothing after it is no link.
  const std::vector<std::string> args{"--QUIT", "--quit=1", "--no-focus ", "--quit-after=x", "--quit-after=3",
                                      " BRINDLET:a ", "--login", "other", "brindlet:", "brindlet:b"};
  const auto a = shell_main::read_arguments(args);
  EXPECT_FALSE(a.quit);
  EXPECT_FALSE(a.no_focus);
  EXPECT_TRUE(a.login);
  // The unusable --quit-after=x comes first and settles the matter, so the valid --quit-after=3
  // behind it is not used.
  EXPECT_EQ(a.quit_after_s, std::nullopt);  // the first one was unusable
  EXPECT_EQ(a.links, (std::vector<std::string>{"brindlet:a", "brindlet:b"}));
  // The full list keeps the arguments as they came, with their spaces and case.
  EXPECT_EQ(a.all, args);
}

TEST(Arguments, FlagsAnywhere) {
  const std::vector<std::string> args{"brindlet:x", "--offscreen", "--quit-after=+5", "--quit-after=1", "--quit"};
  const auto a = shell_main::read_arguments(args);
  EXPECT_TRUE(a.quit);
  // True although --no-focus is not among the arguments.
  EXPECT_TRUE(a.no_focus);
  EXPECT_FALSE(a.login);
  EXPECT_EQ(a.quit_after_s, 5u);
}

// The first "--" ends the shell's own arguments. What follows goes to the host unchanged, a second
// "--" included, and counts neither as a link nor as a flag.
TEST(Arguments, AfterTwoDashesEverythingIsTheHosts) {
  const std::vector<std::string> args{"--no-focus", "--", "--fixture", "brindlet:a", "--quit", "--"};
  const auto a = shell_main::read_arguments(args);
  EXPECT_TRUE(a.no_focus);
  EXPECT_FALSE(a.quit);
  EXPECT_TRUE(a.links.empty());
  EXPECT_EQ(a.host_args, (std::vector<std::string>{"--fixture", "brindlet:a", "--quit", "--"}));
  EXPECT_TRUE(shell_main::read_arguments(std::vector<std::string>{"--login"}).host_args.empty());
}

// BRINDLET_DATA_DIR is taken as it stands, even when relative, and an empty one counts as unset.
// XDG_DATA_HOME is used only when absolute, with brindlet added. Then comes HOME, with /tmp
// standing in when it is missing or empty.
TEST(DataRoot, Rule) {
  using Env = std::map<std::string, std::string>;
  const std::pair<Env, std::string> cases[] = {
      {{{"BRINDLET_DATA_DIR", "rel/d"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "rel/d"},
      {{{"BRINDLET_DATA_DIR", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/brindlet"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/share/brindlet"},
      {{{"HOME", "/h"}}, "/h/.local/share/brindlet"},
      {{}, "/tmp/.local/share/brindlet"},
      {{{"HOME", ""}}, "/tmp/.local/share/brindlet"},
  };
  for (const auto& [env, want] : cases) {
    // An unset name gives nullopt and a name set to nothing gives an empty string, so the table
    // can tell the two cases apart.
    auto reader = [&env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(shell_main::data_root(reader).string(), want);
  }
  const auto f = shell_main::folders_of("/r");
  EXPECT_EQ(f.shell, "/r/shell");
  EXPECT_EQ(f.host, "/r/host");
  EXPECT_EQ(f.reports, "/r/reports");
  EXPECT_EQ(f.player, "/r/player");
}

// Capitals sort before small letters, and "ms" before "mé" because s is 0x73 and é starts with
// 0xc3. NaN has no JSON form and becomes null. The stray byte 0xff is replaced by U+FFFD, so a bad
// string still gives a valid line instead of an exception.
TEST(Log, CompactKeysInByteOrderAndNonFiniteAsNull) {
  std::vector<std::string> lines;
  shell_main::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  shell_main::log({{"stage", "x"}, {"event", "e"}, {"Zed", 1}, {"ms", std::nan("")}, {"m\xc3\xa9", "a\xff"}});
  shell_main::log_error("instance", "File name too long");
  shell_main::set_log_sink({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"Zed\":1,\"event\":\"e\",\"ms\":null,\"m\xc3\xa9\":\"a\xef\xbf\xbd\",\"stage\":\"x\"}");
  EXPECT_EQ(lines[1], R"({"event":"error","message":"File name too long","stage":"instance"})");
}

TEST(Log, MillisecondsSinceTheStartInstant) {
  const auto start = shell_main::Clock::now();
  shell_main::set_start_instant(start);
  const auto ms = shell_main::ms_since_start(start + std::chrono::microseconds(1500));
  ASSERT_TRUE(ms.is_number_float());
  // 1500 microseconds are 1.5 ms: the fraction is kept, not cut to whole milliseconds.
  EXPECT_DOUBLE_EQ(ms.get<double>(), 1.5);
}

// Lays out a bundle with its program, a home folder, a link to that home and a folder for earlier
// apps, all in one temporary folder.
struct ReplaceStep : ::testing::Test {
  void SetUp() override {
    bundle = folder.path / "Brindlet Shell.app";
    exe = bundle / "Contents" / "MacOS" / "brindlet-shell";
    std::filesystem::create_directories(exe.parent_path());
    // An empty file is enough, since the program only has to exist; a path to a missing one gives
    // no context.
    std::ofstream(exe) << "";
    home = folder.path / "home";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(folder.path / "apps");
    std::filesystem::create_directory_symlink(home, folder.path / "home-link");
  }
  // The env map is copied into the reader, so the reader does not depend on the caller's
  // temporary. The account argument is the home the system has on record, or nullopt when there is
  // none.
  std::optional<brindlet_shell::replace::ReplaceContext> context(
      std::map<std::string, std::string> env, const std::optional<std::filesystem::path>& account,
      const std::filesystem::path& program) const {
    auto reader = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return shell_main::replace_context(program, reader, account);
  }

  brindlet_shell::test_support::TempFolder folder;
  std::filesystem::path bundle, exe, home;
};

TEST_F(ReplaceStep, WhenItRunsAndWithWhichFolders) {
  using Ctx = brindlet_shell::replace::ReplaceContext;
  const std::string h = home.string();
  const std::string apps = (folder.path / "apps").string();
  // The standard case: HOME is the account's home, by the same path through a link too.
  EXPECT_EQ(context({{"HOME", h}}, home, exe), (Ctx{"/Applications", h, bundle, true}));
  // HOME is compared after following the link, but the result keeps the path as HOME spelled it.
  EXPECT_EQ(context({{"HOME", (folder.path / "home-link").string()}}, home, exe),
            (Ctx{"/Applications", folder.path / "home-link", bundle, true}));
  // Any override of the folders leaves the standard case; the earlier-apps folder then decides.
  for (const char* name : {"BRINDLET_DATA_DIR", "BRINDLET_UI", "BRINDLET_HOST_BIN", "BRINDLET_PLAYER_BIN"}) {
    EXPECT_EQ(context({{"HOME", h}, {name, "x"}}, home, exe), std::nullopt) << name;
    // The trailing "/." is gone from the result, so the folder is normalised before use. The last
    // field is false outside the standard case.
    EXPECT_EQ(context({{"HOME", h}, {name, "x"}, {"BRINDLET_EARLIER_APPS", apps + "/."}}, home, exe),
              (Ctx{apps, h, bundle, false}))
        << name;
  }
  // The earlier-apps folder does not have to exist, and it decides even without a known account
  // home.
  EXPECT_EQ(context({{"HOME", h}, {"BRINDLET_EARLIER_APPS", "/no/such/folder"}}, std::nullopt, exe),
            (Ctx{"/no/such/folder", h, bundle, false}));
  // Not the account's home, no HOME, no bundle, a translocated bundle: no step.
  EXPECT_EQ(context({{"HOME", apps}}, home, exe), std::nullopt);
  EXPECT_EQ(context({}, home, exe), std::nullopt);
  const auto loose = folder.path / "bin" / "brindlet-shell";
  std::filesystem::create_directories(loose.parent_path());
  std::ofstream(loose) << "";
  EXPECT_EQ(context({{"HOME", h}}, home, loose), std::nullopt);
  // macOS runs a quarantined app from a temporary read-only copy under a folder of this name, so
  // such a path does not lead to the installed bundle.
  const auto moved = folder.path / "AppTranslocation" / "X" / "B.app" / "brindlet-shell";
  std::filesystem::create_directories(moved.parent_path());
  std::ofstream(moved) << "";
  EXPECT_EQ(context({{"HOME", h}}, home, moved), std::nullopt);
  EXPECT_EQ(context({{"HOME", h}}, home, folder.path / "missing"), std::nullopt);
}

// AlreadyReplaced writes no line, so three calls leave two. In the last one an empty "earlier"
// stays an empty string, while a preview that is not there is written as null.
TEST(ReplaceOutcome, LoggedAsStartUpSaysAndNothingWhenDoneBefore) {
  std::vector<std::string> lines;
  shell_main::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  shell_main::log_replace_outcome(brindlet_shell::replace::AlreadyReplaced{});
  shell_main::log_replace_outcome(brindlet_shell::replace::Failed{"could not trash"});
  shell_main::log_replace_outcome(brindlet_shell::replace::Replaced{{"ended it", "trashed it"}, "", std::nullopt});
  shell_main::set_log_sink({});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"event":"error","message":"could not trash","stage":"replace"})",
                       R"({"did":["ended it","trashed it"],"earlier":"","event":"replaced","preview":null})"}));
}

}  // namespace
