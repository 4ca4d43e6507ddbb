// The videos folder rule: the desktop's user-dirs.dirs setting, else ~/Videos.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "brindlet_media/user_folders.hpp"

namespace brindlet_media {
namespace {

namespace fs = std::filesystem;

TEST(UserFolders, VideosDirSettingLines) {
  const fs::path home = "/home/u";
  struct Case {
    std::string text;
    std::optional<fs::path> folder;
  };
  // Inside the quotes a backslash escapes the next quote, so the file text My \"Clips\" names a
  // folder with plain quotes in it. $HOME counts only as a whole word, and blanks around the key
  // and the equals sign are allowed.
  const Case cases[] = {
      {"XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", fs::path("/home/u/Videos")},
      {"# comment\nXDG_MUSIC_DIR=\"$HOME/Music\"\n  XDG_VIDEOS_DIR = \"$HOME/Filme\"", fs::path("/home/u/Filme")},
      {"XDG_VIDEOS_DIR=\"$HOME\"\n", home},
      {"XDG_VIDEOS_DIR=\"$HOME/\"\n", home},
      {"XDG_VIDEOS_DIR=\"/srv/videos\"\n", fs::path("/srv/videos")},
      {"XDG_VIDEOS_DIR=\"$HOME/My \\\"Clips\\\"\"\n", fs::path("/home/u/My \"Clips\"")},
      // Forms that name no folder: relative, unquoted, unclosed, another word after $HOME.
      {"XDG_VIDEOS_DIR=\"Videos\"\n", std::nullopt},
      {"XDG_VIDEOS_DIR=$HOME/Videos\n", std::nullopt},
      {"XDG_VIDEOS_DIR=\"$HOME/Videos\n", std::nullopt},
      {"XDG_VIDEOS_DIR=\"$HOMER/Videos\"\n", std::nullopt},
      {"#XDG_VIDEOS_DIR=\"/srv/videos\"\n", std::nullopt},
      {"XDG_VIDEOS_DIRX=\"/srv/videos\"\n", std::nullopt},
      {"", std::nullopt},
      // The last usable line wins; an unusable later line does not undo it.
      {"XDG_VIDEOS_DIR=\"/a\"\nXDG_VIDEOS_DIR=\"/b\"\nXDG_VIDEOS_DIR=\"c\"\n", fs::path("/b")},
  };
  for (const Case& c : cases) EXPECT_EQ(videos_dir_setting(c.text, home), c.folder) << c.text;
  // Without a home folder a $HOME line cannot be resolved and names nothing, while an absolute
  // path needs no home and still works.
  EXPECT_EQ(videos_dir_setting("XDG_VIDEOS_DIR=\"$HOME/Videos\"", std::nullopt), std::nullopt);
  EXPECT_EQ(videos_dir_setting("XDG_VIDEOS_DIR=\"/v\"", std::nullopt), fs::path("/v"));
}

struct TempDir {
  TempDir() {
    std::string name = (fs::temp_directory_path() / "brindlet-folders-XXXXXX").string();
    // mkdtemp writes the final name into the string's own buffer, so the path is taken from its
    // result and the string must not be const.
    path = ::mkdtemp(name.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing, since an exception
    // leaving a destructor would end the process.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST(UserFolders, VideosFolderFromTheSettingsFileElseVideos) {
  TempDir home;
  // No settings file: ~/Videos.
  EXPECT_EQ(videos_folder(home.path, std::nullopt), home.path / "Videos");
  // With no home at all the fallback is the relative path Videos.
  EXPECT_EQ(videos_folder(std::nullopt, std::nullopt), fs::path("Videos"));
  // A settings file in ~/.config.
  fs::create_directories(home.path / ".config");
  std::ofstream(home.path / ".config" / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  EXPECT_EQ(videos_folder(home.path, std::nullopt), home.path / "Filme");
  // XDG_CONFIG_HOME's file is the one read when given.
  TempDir config;
  // A given config folder replaces ~/.config completely. It holds no settings file yet, so the
  // answer is the default Videos and not the Filme set in ~/.config.
  EXPECT_EQ(videos_folder(home.path, config.path), home.path / "Videos");
  std::ofstream(config.path / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"/srv/v\"\n";
  EXPECT_EQ(videos_folder(home.path, config.path), fs::path("/srv/v"));

  // clips_folder takes no config argument and follows the XDG_CONFIG_HOME variable, so the test
  // has to change the process environment. It appends brindlet to the videos folder.
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", config.path.c_str(), 1), 0);
  EXPECT_EQ(clips_folder(home.path), fs::path("/srv/v/brindlet"));
  // A relative XDG_CONFIG_HOME is ignored, which brings the ~/.config file and its Filme setting
  // back into use.
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", "relative", 1), 0);
  EXPECT_EQ(clips_folder(home.path), home.path / "Filme" / "brindlet");
  // Unset so that later tests in this process do not inherit the relative value.
  ASSERT_EQ(::unsetenv("XDG_CONFIG_HOME"), 0);
}

}  // namespace
}  // namespace brindlet_media
