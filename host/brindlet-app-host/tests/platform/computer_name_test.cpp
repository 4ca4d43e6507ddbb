/*
 * Checks how a display name is chosen from a pretty name and a host name, how invalid UTF-8 is
 * replaced, and how the pretty name is read from a file.
 */
#include "brindlet_app_host/platform/computer_name.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace brindlet_app_host::platform;

// A blank pretty name counts as none. The .local ending is dropped in either case of letters, but
// a bare ".local" stays, since cutting it would leave nothing.
TEST(ComputerName, PicksTrimmedNameThenHostNameThenBrindlet) {
  struct Case {
    const char* pretty;
    const char* host;
    const char* want;
  } cases[] = {
      {" Studio ", "ignored", "Studio"},
      {"", "mac-mini.LOCAL", "mac-mini"},
      {"   ", " mac-mini.local ", "mac-mini"},
      {"", ".local", ".local"},
      {"", "a.local", "a"},
      {"", "box", "box"},
      {"", "", "Brindlet"},
      {"\t", " ", "Brindlet"},
  };
  for (auto& c : cases) EXPECT_EQ(computer_name_from(c.pretty, c.host), c.want) << c.pretty << "|" << c.host;
}

TEST(ComputerName, InvalidUtf8IsReplaced) {
  EXPECT_EQ(utf8_lossy("ok\xff"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
  // Each invalid byte gets its own replacement character, so two bytes become two.
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ComputerName, ReadsPrettyHostnameFromMachineInfo) {
  auto path = std::filesystem::temp_directory_path() / "brindlet-machine-info-test";
  {
    std::ofstream out(path);
    out << "CHASSIS=desktop\nPRETTY_HOSTNAME=\"Anna's Studio\"\n";
  }
  EXPECT_EQ(read_pretty_hostname(path.string()), "Anna's Studio");
  std::filesystem::remove(path);
  // A missing file gives an empty name, not an error.
  EXPECT_EQ(read_pretty_hostname(path.string()), "");
  EXPECT_FALSE(system_computer_name().empty());
}
