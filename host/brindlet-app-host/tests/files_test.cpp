/*
 * Checks the atomic write, the private folder, the sweep of leftovers, the bounded read and the
 * plist lookup, mostly against a real file system. The disk tests share one fixture that gives a
 * test its own fresh folder under the system's temporary directory and removes it afterwards, so
 * they leave nothing to one another. Results are read back with plain streams, lstat and
 * std::filesystem rather than through the functions under test. The two tests that need no disk
 * run as plain tables.
 */
#include "brindlet_app_host/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace files = brindlet_app_host::files;
namespace fs = std::filesystem;

namespace {

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "brindlet-files-XXXXXX").string();
    // mkdtemp writes the final name over the six X's in place, so it needs the writable,
    // null-terminated buffer that data() gives. tmpl holds the real path only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // A folder left without owner rights could not be emptied, so they come back first. The
    // error_code overloads keep a failed clean-up from throwing.
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
  static void put(const fs::path& p, std::string_view text) {
    // The stream is a temporary, so it flushes and closes at the end of this statement and the
    // code under test sees the whole content.
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static unsigned mode_of(const fs::path& p) {
    // lstat reports on a link itself, not on what it points to. The mask below drops the file type
    // and keeps the permission, setuid, setgid and sticky bits.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  fs::path dir;
};

TEST(TemporaryPath, NamesTheDottedSibling) {
  struct Case {
    fs::path target;
    fs::path tmp;
  };
  // The last two rows show the fallback: a name that is not valid UTF-8 and an empty name, as
  // after a trailing slash, both become "file".
  const Case cases[] = {
      {"/data/settings.json", "/data/.settings.json.tmp"},
      {"shell.launch", ".shell.launch.tmp"},
      {"/data/\xff\xfe", "/data/.file.tmp"},
      {"/data/", "/data/.file.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(files::temporary_path(c.target), c.tmp) << c.target;
}

TEST_F(Scratch, WriteReplacesTargetAndLeavesNoTemporary) {
  fs::path target = dir / "settings.json";
  put(target, "old");
  ASSERT_TRUE(files::write_file_atomically(target, "new content"));
  EXPECT_EQ(get(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir / ".settings.json.tmp"));
}

TEST_F(Scratch, WriteReplacesStaleTemporaryAndSymlinkWithoutFollowing) {
  struct Case {
    const char* name;
    bool link;
  };
  const Case cases[] = {{"stale temporary file", false}, {"symbolic link", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path target = dir / "settings.json";
    fs::path tmp = dir / ".settings.json.tmp";
    // The link case points here; a write that followed the link would replace this text.
    fs::path victim = dir / "victim";
    put(victim, "untouched");
    std::error_code ec;
    fs::remove(tmp, ec);
    if (c.link) {
      fs::create_symlink(victim, tmp);
    } else {
      put(tmp, "half a write");
    }
    ASSERT_TRUE(files::write_file_atomically(target, "{\"v\":1}"));
    EXPECT_EQ(get(target), "{\"v\":1}");
    EXPECT_EQ(get(victim), "untouched");
    // symlink_status looks at the name itself, so even a link that points nowhere would count as a
    // leftover.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  }
}

TEST_F(Scratch, FailedWriteLeavesTargetUnchanged) {
  fs::path target = dir / "sub" / "x.json";
  // The folder does not exist: creating the temporary fails with the system's error.
  auto r = files::write_file_atomically(target, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);

  // A target that is a folder cannot be renamed over: the error comes back and
  // the folder stays.
  fs::create_directory(dir / "sub");
  fs::create_directory(target);
  r = files::write_file_atomically(target, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(Scratch, EnsurePrivateDirSetsModeAndTheLockHoldersSweepTakesOnlyDotTmpFiles) {
  fs::path folder = dir / "a" / "b";
  fs::create_directories(folder);
  // Set outright because the mode create_directories gives depends on the umask; reaching 0700
  // below is then a real change.
  fs::permissions(folder, fs::perms(0755));
  struct Entry {
    const char* name;
    bool file;  // else a folder
    bool survives;
  };
  const Entry entries[] = {
      {".shell.launch.tmp", true, false},
      {".settings.json.tmp", true, false},
      {".hidden", true, true},
      {"plain.tmp", true, true},
      {"settings.json", true, true},
      {".folder.tmp", false, true},
  };
  for (const auto& e : entries) {
    if (e.file) {
      put(folder / e.name, "x");
    } else {
      fs::create_directory(folder / e.name);
    }
  }
  // A link with the temporary's shape is not a regular file when not followed.
  put(dir / "target", "t");
  fs::create_symlink(dir / "target", folder / ".link.tmp");

  ASSERT_TRUE(files::ensure_private_dir(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
  // Making the folder private removes nothing: a host that then finds the lock
  // taken must not have deleted the running host's temporaries.
  for (const auto& e : entries) EXPECT_TRUE(fs::exists(folder / e.name)) << e.name;

  files::sweep_temporaries(folder);
  // A name goes only if it starts with a dot, ends in .tmp and is a regular file: .hidden,
  // plain.tmp and .folder.tmp each miss one of the three.
  for (const auto& e : entries) EXPECT_EQ(fs::exists(folder / e.name), e.survives) << e.name;
  EXPECT_TRUE(fs::is_symlink(folder / ".link.tmp"));
  EXPECT_TRUE(fs::exists(dir / "target"));
}

TEST_F(Scratch, EnsurePrivateDirCreatesParentsAndReportsPathAndError) {
  fs::path folder = dir / "x" / "y" / "z";
  ASSERT_TRUE(files::ensure_private_dir(folder));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(mode_of(folder), 0700u);

  // A regular file in the middle of the path makes creating "sub" fail. The error is the requested
  // path, a colon and the system's text.
  put(dir / "file", "not a folder");
  auto r = files::ensure_private_dir(dir / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (dir / "file" / "sub").string() + ": Not a directory");
}

TEST_F(Scratch, ReadSmallFileTable) {
  struct Case {
    const char* name;
    std::string content;
    bool folder;
    std::optional<std::string> want;
  };
  // The limit is inclusive: a text of exactly this size comes back whole, and one byte more gives
  // nothing rather than a shortened text.
  std::string limit(files::small_file_limit, 'a');
  const Case cases[] = {
      {"exactly 1 MiB", limit, false, limit},
      {"one byte more", limit + "a", false, std::nullopt},
      {"empty", "", false, std::string()},
      {"utf-8 text", "caf\xc3\xa9", false, std::string("caf\xc3\xa9")},
      {"invalid utf-8", "caf\xe9", false, std::nullopt},
      {"folder", "", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The case name doubles as the file name, and the link below points to "utf-8 text", so
    // renaming that row breaks the last check.
    fs::path p = dir / c.name;
    if (c.folder) {
      fs::create_directory(p);
    } else {
      put(p, c.content);
    }
    EXPECT_EQ(files::read_small_file(p), c.want) << c.name;
  }
  EXPECT_EQ(files::read_small_file(dir / "missing"), std::nullopt);
  // Symbolic links are followed.
  fs::create_symlink(dir / "utf-8 text", dir / "link");
  EXPECT_EQ(files::read_small_file(dir / "link"), std::string("caf\xc3\xa9"));
}

TEST(PlistStringValue, Table) {
  struct Case {
    const char* plist;
    const char* key;
    std::optional<std::string> want;
  };
  // The first string element after the key is taken even across another value, as the integer row
  // shows. Entities stay undecoded, and trimming covers the em space and the no-break space, so a
  // blank string gives "" rather than no value.
  const Case cases[] = {
      {"<key>CFBundleName</key>\n\t<string> Brindlet </string>", "CFBundleName", "Brindlet"},
      {"<key>K</key><integer>1</integer><string>after</string>", "K", "after"},
      {"<key>K</key><string>a &amp; b</string>", "K", "a &amp; b"},
      {"<key>K</key><string>\xe2\x80\x83wide\xc2\xa0</string>", "K", "wide"},
      {"<key>Other</key><string>x</string>", "K", std::nullopt},
      {"<key>K</key>", "K", std::nullopt},
      {"<key>K</key><string>unterminated", "K", std::nullopt},
      {"<key>K</key><string>  </string>", "K", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files::plist_string_value(c.plist, c.key), c.want) << c.plist;
  }
}

}  // namespace
