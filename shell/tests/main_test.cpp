#include "brindlet_shell/main.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

namespace shell_main = brindlet_shell::main;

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
  const std::vector<std::string> args{"--QUIT", "--quit=1", "--no-focus ", "--quit-after=x", "--quit-after=3",
                                      " BRINDLET:a ", "--login", "other", "brindlet:", "brindlet:b"};
  const auto a = shell_main::read_arguments(args);
  EXPECT_FALSE(a.quit);
  EXPECT_FALSE(a.no_focus);
  EXPECT_TRUE(a.login);
  EXPECT_EQ(a.quit_after_s, std::nullopt);  // the first one was unusable
  EXPECT_EQ(a.links, (std::vector<std::string>{"brindlet:a", "brindlet:b"}));
  EXPECT_EQ(a.all, args);
}

TEST(Arguments, FlagsAnywhere) {
  const std::vector<std::string> args{"brindlet:x", "--offscreen", "--quit-after=+5", "--quit-after=1", "--quit"};
  const auto a = shell_main::read_arguments(args);
  EXPECT_TRUE(a.quit);
  EXPECT_TRUE(a.no_focus);
  EXPECT_FALSE(a.login);
  EXPECT_EQ(a.quit_after_s, 5u);
}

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
  EXPECT_DOUBLE_EQ(ms.get<double>(), 1.5);
}

}  // namespace
