// The installed programs as the desktop entries of a test's own XDG folders
// describe them: what is listed, under which id and name, and that hostile files
// (a pipe, a huge file, a name with control characters or broken UTF-8) neither
// hold the reading up nor reach people as they are.
#include "brindlet_app_host/platform/desktop_entries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace brindlet_app_host::platform {
namespace {

namespace fs = std::filesystem;

// Each instance gets a folder of its own, so one test can hold several at once, as the home and
// system folders below. The destructor uses the error_code form so that a failed removal does not
// throw.
struct Folder {
  fs::path path;
  Folder() {
    // mkdtemp writes the final name over the X characters, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "brindlet-desktop-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Missing parent folders are created, so a name such as "kde/viewer.desktop" works. The stream
  // is a temporary, closed at the end of the statement, so the text is on disk on return.
  void write(const fs::path& relative, std::string_view text) const {
    fs::create_directories((path / relative).parent_path());
    std::ofstream(path / relative, std::ios::binary) << text;
  }
};

// The text in more lands in the same group, after Exec, and must bring its own line ends. The
// result ends with a line end when more is empty, so callers can append further keys or groups.
std::string entry(std::string_view name, std::string_view more = "") {
  return "[Desktop Entry]\nType=Application\nName=" + std::string(name) + "\nExec=true\n" + std::string(more);
}

TEST(DesktopEntries, WhatAnEntrySays) {
  struct Case {
    const char* what;
    std::string text;
    bool listed;
    std::string name;
    std::optional<std::string> store;
  };
  // An unlisted entry still reports its name, as "Helper" does. Keys count only inside the
  // [Desktop Entry] group, wherever it stands in the file. In the escapes case the file holds a
  // backslash and a t, which end up as one space, while the control bytes and trailing spaces
  // vanish.
  const std::vector<Case> cases = {
      {"a plain program", entry("Editor"), true, "Editor", std::nullopt},
      {"localised names do not replace the plain one", entry("Editor") + "Name[de]=Bearbeiter\n", true, "Editor",
       std::nullopt},
      {"a Steam game", "[Desktop Entry]\nType=Application\nName=Portal 2\nExec=steam steam://rungameid/620\n", true,
       "Portal 2", "steam"},
      {"not an application", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.org\n", false, "Site",
       std::nullopt},
      {"kept off menus", entry("Helper", "NoDisplay=true\n"), false, "Helper", std::nullopt},
      {"taken away", entry("Gone", "Hidden=true\n"), false, "Gone", std::nullopt},
      {"no name", "[Desktop Entry]\nType=Application\nExec=true\n", false, "", std::nullopt},
      {"only an action's group names it",
       "[Desktop Action new]\nName=New Window\n[Desktop Entry]\nType=Application\nExec=x\n", false, "",
       std::nullopt},
      {"an action's Exec does not make a game",
       entry("Launcher") + "[Desktop Action play]\nExec=steam steam://rungameid/1\n", true, "Launcher", std::nullopt},
      {"escapes and control characters", entry("Tab\\tHere\x01\x7f  "), true, "Tab Here", std::nullopt},
      {"broken UTF-8 is replaced", entry("Caf\xE9"), true, "Caf\xEF\xBF\xBD", std::nullopt},
      {"markup stays text", entry("<b>Bold</b> & co"), true, "<b>Bold</b> & co", std::nullopt},
      {"a name only of spaces", entry("   "), false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const DesktopEntry got = parse_desktop_entry(c.text);
    EXPECT_EQ(got.listed, c.listed) << c.what;
    EXPECT_EQ(got.name, c.name) << c.what;
    EXPECT_EQ(got.store, c.store) << c.what;
  }
}

TEST(DesktopEntries, LongNamesAreCutAtACharacterBoundary) {
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xC3\xA9";  // é, two bytes each
  const std::string got = clean_program_name(name);
  // The name is 200 bytes of two-byte letters, so an exact fit means the limit falls between two
  // letters.
  EXPECT_EQ(got.size(), kProgramNameMaxBytes);
  EXPECT_EQ(got, name.substr(0, kProgramNameMaxBytes));
  // One leading byte shifts every letter by one, so the limit now falls inside a letter and the
  // whole letter goes. With a limit of 10, x and four letters would give 9 bytes.
  const std::string odd = "x" + name;
  EXPECT_EQ(clean_program_name(odd).size(), kProgramNameMaxBytes - 1) << "never half a character";
}

TEST(DesktopEntries, FoldersInPrecedenceWithIdsAndHostileFiles) {
  Folder home;
  Folder system;
  // The same id stands in both folders, and the earlier folder in the list wins. That holds for
  // mail too: the hidden entry in home also keeps the system's visible one off the list.
  home.write("editor.desktop", entry("My Editor"));
  system.write("editor.desktop", entry("System Editor"));
  system.write("mail.desktop", entry("Mail"));
  home.write("mail.desktop", entry("Mail", "Hidden=true\n"));  // the user took it off
  // The id takes in the subfolder, joined with a hyphen: kde/viewer.desktop becomes kde-viewer.
  system.write("kde/viewer.desktop", entry("Viewer"));
  system.write("game.desktop", "[Desktop Entry]\nType=Application\nName=Puzzle\nExec=steam steam://rungameid/7\n");
  system.write("notes.txt", entry("Not an entry"));
  // A file past the bound is not read at all, whatever it says.
  system.write("huge.desktop", entry("Huge") + std::string(kDesktopEntryMaxBytes, '#'));
  // A pipe named like an entry: opening it must not wait for a writer.
  ASSERT_EQ(::mkfifo((system.path / "pipe.desktop").c_str(), 0600), 0);
  // A link to a device is no regular file either.
  fs::create_symlink("/dev/zero", system.path / "zero.desktop");

  const auto started = std::chrono::steady_clock::now();
  // The missing folder stands in the middle to show that the folders after it are still read.
  const std::vector<ProgramEntry> got =
      installed_programs({home.path, home.path / "missing", system.path});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // The order is compared too, so it must not depend on how the file system lists a folder. These
  // rows ascend both by id and by name.
  const std::vector<ProgramEntry> want = {
      {"editor", "My Editor", std::nullopt},
      {"game", "Puzzle", "steam"},
      {"kde-viewer", "Viewer", std::nullopt},
  };
  EXPECT_EQ(got, want);
}

TEST(DesktopEntries, FoldersComeFromTheXdgVariables) {
  const char* old_home = std::getenv("XDG_DATA_HOME");
  const char* old_dirs = std::getenv("XDG_DATA_DIRS");
  // The values are copied because setenv may invalidate the pointers getenv returned.
  const std::optional<std::string> keep_home = old_home ? std::optional<std::string>(old_home) : std::nullopt;
  const std::optional<std::string> keep_dirs = old_dirs ? std::optional<std::string>(old_dirs) : std::nullopt;
  ::setenv("XDG_DATA_HOME", "/h/share", 1);
  ::setenv("XDG_DATA_DIRS", "/a:relative::/b/", 1);
  // The home folder comes first. The relative and the empty item are dropped, and the slash ending
  // /b/ makes no difference.
  const auto got = xdg_application_folders();
  ::unsetenv("XDG_DATA_DIRS");
  const auto fallback = xdg_application_folders();
  // The environment belongs to the whole process, so it is restored before the checks.
  // XDG_DATA_DIRS needs no else branch below, being unset already.
  if (keep_home) ::setenv("XDG_DATA_HOME", keep_home->c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
  if (keep_dirs) ::setenv("XDG_DATA_DIRS", keep_dirs->c_str(), 1);
  EXPECT_EQ(got, (std::vector<fs::path>{"/h/share/applications", "/a/applications", "/b/applications"}));
  EXPECT_EQ(fallback, (std::vector<fs::path>{"/h/share/applications", "/usr/local/share/applications",
                                              "/usr/share/applications"}));
}

}  // namespace
}  // namespace brindlet_app_host::platform
