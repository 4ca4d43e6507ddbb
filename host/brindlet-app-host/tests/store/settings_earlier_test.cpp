/*
 * Checks how settings of an earlier app are found and turned into changes for this one.
 * import_earlier_settings works out from the environment and the host folder where the old files
 * should be and which version they came from, and read_ember_conf then reads those files into a
 * version and a list of SettingChange. Tests of the first step point the environment at temporary
 * folders, while tests of parsing alone hand texts straight to earlier_settings_from_texts.
 * Environment variables belong to the whole process, so a test that sets them must not overlap
 * with another that reads them.
 */
#include "brindlet_app_host/store/settings_earlier.hpp"

#include "store/earlier_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace store = brindlet_app_host::store;
namespace change = brindlet_app_host::store::change;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders first, so a nested path such as .config/ember/ember.conf takes
// one call. The stream closes on return, so the bytes are in the file before the code under test
// opens it.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X characters in the buffer it is given, so the pattern has to be
    // a writable string that outlives the call.
    std::string pattern = (fs::temp_directory_path() / "earlier-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // The overload taking an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets the three variables the import looks at for one test, and puts them back.
class Environment {
 public:
  Environment(std::optional<std::string> earlier, std::optional<std::string> data,
              std::optional<std::string> home) {
    // The old values are saved before the first one is changed. They are copied into strings
    // because a pointer from getenv may stop being valid once the variable is set again. A
    // variable that was not set is kept as empty optional, so the destructor can unset it again.
    for (const char* name : names_) {
      const char* v = std::getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    set("BRINDLET_EARLIER_DIR", earlier);
    set("BRINDLET_DATA_DIR", data);
    set("HOME", home);
  }
  ~Environment() {
    for (std::size_t i = 0; i < names_.size(); ++i) set(names_[i], saved_[i]);
  }

 private:
  // Absent and empty are different states for an environment variable, so an empty optional
  // removes it instead of setting it to "".
  static void set(const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // saved_ is filled in this order and read back by the same index, so the two lists must stay in
  // step.
  std::vector<const char*> names_ = {"BRINDLET_EARLIER_DIR", "BRINDLET_DATA_DIR", "HOME"};
  std::vector<std::optional<std::string>> saved_;
};

// Writes the smallest plist the version lookup can use: the bundle identifier, which decides
// whether the bundle counts, and the short version.
std::string plist(std::string_view id, std::string_view version) {
  return "<plist><dict><key>CFBundleIdentifier</key><string>" + std::string(id) +
         "</string><key>CFBundleShortVersionString</key><string>" + std::string(version) +
         "</string></dict></plist>";
}

std::optional<store::EarlierSettings> from_conf(std::string_view conf) {
  return store::earlier_settings_from_texts(conf, std::nullopt, std::nullopt);
}

}  // namespace

TEST(EarlierImport, OnlyPrefsGivesOneChangeAndVersionZeroTwo) {
  // The host folder is left without an earlier.json, so no version is known at the first step. The
  // conf path is still filled in although no such file exists, and read_ember_conf reports "0.2"
  // as the version in its place.
  TempFolder earlier, host;
  write_file(earlier.path() / "prefs.json", R"({"one_controller": true})");
  Environment env(earlier.path().string(), std::nullopt, std::nullopt);
  auto app = store::import_earlier_settings(host.path());
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->conf, earlier.path() / "ember.conf");
  EXPECT_EQ(app->prefs, earlier.path() / "prefs.json");
  EXPECT_FALSE(app->version.has_value());
  auto found = store::read_ember_conf(*app);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (store::EarlierSettings{"0.2", {change::OnePersonPlays{true}}}));
}

TEST(EarlierImport, EarlierJsonNamesTheVersion) {
  struct Case {
    std::string earlier_json;
    std::optional<std::string> version;
  };
  // A version from earlier.json must be text of at most 16 characters without a space, inside a
  // file that is one JSON object and nothing more. A version that breaks these rules is left out,
  // but the import itself still succeeds.
  const std::vector<Case> cases = {
      {R"({"version": "0.9.1"})", "0.9.1"},
      {R"({"version": "1234567890123456"})", "1234567890123456"},
      {R"({"version": "12345678901234567"})", std::nullopt},  // 17 characters
      {R"({"version": "0.9 beta"})", std::nullopt},
      {R"({"version": 9})", std::nullopt},
      {R"(["0.9"])", std::nullopt},
      {R"({"version": "0.9"} x)", std::nullopt},
  };
  for (const Case& c : cases) {
    TempFolder earlier, host;
    write_file(host.path() / "earlier.json", c.earlier_json);
    Environment env(earlier.path().string(), std::nullopt, std::nullopt);
    auto app = store::import_earlier_settings(host.path());
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->version, c.version) << c.earlier_json;
  }
}

TEST(EarlierImport, DataDirOfItsOwnMeansNothingToImport) {
  TempFolder home, host;
  write_file(home.path() / ".config/ember/ember.conf", "stream_audio = on\n");
  {
    // A conf file does exist under this home folder, yet a data folder set through the environment
    // keeps the home folder from being searched. The inner scope ends before the next Environment
    // is built, so the variables are restored in between.
    Environment env(std::nullopt, (home.path() / "data").string(), home.path().string());
    EXPECT_FALSE(store::import_earlier_settings(host.path()).has_value());
  }
  {
    // With no home folder either, there is no place left to look.
    Environment env(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(store::import_earlier_settings(host.path()).has_value());
  }
}

TEST(EarlierImport, HomeFolderAndTheBundlesVersion) {
  struct Case {
    std::string plist;
    std::optional<std::string> version;
  };
  // The bundle's version wins over earlier.json when the identifier is the earlier app's and the
  // version has no space and at most 32 characters, twice the limit for earlier.json. A foreign
  // identifier, 33 characters or an empty plist all fall through to "from-json".
  const std::vector<Case> cases = {
      {plist("app.ferrowind.desktop", "0.7.3"), "0.7.3"},
      {plist("app.ferrowind.desktop", std::string(32, '1')), std::string(32, '1')},
      {plist("app.ferrowind.desktop", std::string(33, '1')), "from-json"},
      {plist("app.ferrowind.desktop", "0.7 3"), "from-json"},
      {plist("app.brindlet.host", "0.7.3"), "from-json"},
      {"", "from-json"},
  };
  for (const Case& c : cases) {
    TempFolder home, host, bundle;
    write_file(bundle.path() / "Info.plist", c.plist);
    write_file(host.path() / "earlier.json", R"({"version": "from-json"})");
    Environment env(std::nullopt, std::nullopt, home.path().string());
    // This form takes the plist path as an argument, so the test can supply a bundle of its own.
    auto app = store::detail::import_earlier_settings(host.path(), bundle.path() / "Info.plist");
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->conf, home.path() / ".config/ember/ember.conf");
    EXPECT_EQ(app->prefs,
              home.path() / "Library/Application Support/app.ferrowind.desktop/prefs.json");
    EXPECT_EQ(app->version, c.version) << c.plist;
  }
}

TEST(EarlierImport, EveryChoiceInTheOrderOfTheTable) {
  // The keys stand in the reverse of the expected order, which shows that the result follows a
  // fixed order and not that of the file. The lines also carry a trailing comment, a plus sign,
  // mixed case, extra blanks and a carriage return, none of which may reach the values.
  const char* conf =
      "# earlier engine\n"
      "mic_device = Desk Mic\n"
      "owner_mic = no\n"
      "host_priority = YES\n"
      "idle_kick_minutes = +15\n"
      "webrtc_bitrate_kbps = 12000\n"
      "webrtc_fps = 30\n"
      "stream_guest_max_height = 1080\n"
      "stream_audio = Enabled # comment\n"
      "ember_name =  Den PC  \r\n";
  auto found = store::earlier_settings_from_texts(conf, R"({"one_controller": false} )", "0.5");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->version, "0.5");
  // Height and frame rate come from separate keys but are joined into one BestPicture, with 1080
  // lines giving 1920 across. OnePersonPlays comes from the prefs text and takes its place among
  // the conf values.
  const std::vector<store::SettingChange> expected = {
      change::Name{"Den PC"},
      change::SendSound{true},
      change::BestPicture{store::StoredSize{1920, 1080}, 30},
      change::BandwidthPerPerson{12000},
      change::OnePersonPlays{false},
      change::IdleRemoval{true, 15},
      change::OwnerInputFirst{true},
      change::TalkThroughOn{false},
      change::VoicePlaysInto{"Desk Mic"},
  };
  EXPECT_EQ(found->changes, expected);
}

TEST(EarlierImport, SingleKeys) {
  struct Case {
    std::string conf;
    std::vector<store::SettingChange> expected;  // empty: nothing found
  };
  // Keys match by exact case, and the first non-empty value wins, so "on" followed by "off" gives
  // true. An unusable stream_guest_ value still hides the webrtc_ key behind it: "tall" is not
  // replaced by 720. Zero depends on the key: it turns idle removal off, is kept as a frame rate,
  // and is refused as a height or bitrate. A height of 1000 gives 1000 * 16 / 9 = 1777.7, which is
  // stored as 1776. Only the first equals sign splits a line.
  const std::vector<Case> cases = {
      {"stream_audio = Enabled # c", {change::SendSound{true}}},
      {"stream_audio=disabled", {change::SendSound{false}}},
      {"stream_audio = maybe", {}},
      {"Stream_audio = on", {}},
      {"stream_audio on", {}},
      {"stream_audio = \nstream_audio = off", {change::SendSound{false}}},
      {"stream_audio = on\nstream_audio = off", {change::SendSound{true}}},
      {"# stream_audio = on", {}},
      {"stream_guest_max_height = 1000", {change::BestPicture{store::StoredSize{1776, 1000}, {}}}},
      {"stream_guest_max_height = 720", {change::BestPicture{store::StoredSize{1280, 720}, {}}}},
      {"webrtc_max_height = 720", {change::BestPicture{store::StoredSize{1280, 720}, {}}}},
      {"stream_guest_max_height = tall\nwebrtc_max_height = 720", {}},
      {"stream_guest_max_height = 0", {}},
      {"stream_guest_max_fps = 0", {change::BestPicture{{}, 0}}},
      {"stream_guest_max_fps = x\nwebrtc_fps = 30", {}},
      {"webrtc_bitrate_kbps = 0", {}},
      {"idle_kick_minutes = 0", {change::IdleRemoval{false, 0}}},
      {"idle_kick_minutes = -0", {change::IdleRemoval{false, 0}}},
      {"idle_kick_minutes = -5", {}},
      {"idle_kick_minutes = 9223372036854775808", {}},
      {"idle_kick_minutes = 5.5", {}},
      {"idle_kick_minutes = -", {}},
      {"mic_device = " + std::string(128, 'm'), {change::VoicePlaysInto{std::string(128, 'm')}}},
      {"mic_device = " + std::string(129, 'm'), {}},
      {"ember_name = a = b", {change::Name{"a = b"}}},
  };
  for (const Case& c : cases) {
    auto found = from_conf(c.conf);
    // When no key yields a change the result is absent altogether, not a value with an empty list.
    if (c.expected.empty()) {
      EXPECT_FALSE(found.has_value()) << c.conf;
    } else {
      ASSERT_TRUE(found.has_value()) << c.conf;
      EXPECT_EQ(found->changes, c.expected) << c.conf;
    }
  }
}

TEST(EarlierImport, HeightWidthThatWouldOverflowLeavesTheSizeOut) {
  // The height is the largest 64-bit number, and 16/9 of it no longer fits. Only the size is
  // dropped; the frame rate of 30 still makes a change.
  auto found = from_conf("stream_guest_max_height = 9223372036854775807\nwebrtc_fps = 30");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->changes, (std::vector<store::SettingChange>{change::BestPicture{{}, 30}}));
}

// The steps share one folder and build on each other, since each file stays as the step before
// left it. Their order therefore matters.
TEST(EarlierImport, UnusableFilesReadAsMissing) {
  TempFolder earlier;
  store::EarlierApp app{earlier.path() / "ember.conf", earlier.path() / "prefs.json", "0.4"};
  EXPECT_FALSE(store::read_ember_conf(app).has_value());  // neither file

  // The first line takes 18 bytes, so the file is 18 bytes over 1 MiB. The filler is a comment,
  // which leaves the size as the reason the sound setting is not found.
  std::string big = "stream_audio = on\n" + std::string(1024 * 1024, '#');
  write_file(app.conf, big);
  EXPECT_FALSE(store::read_ember_conf(app).has_value());  // over 1 MiB

  // The bad bytes are on the second line, yet the valid first line is not used either: the file
  // counts as a whole.
  write_file(app.conf, "stream_audio = on\nember_name = \xff\xfe\n");
  EXPECT_FALSE(store::read_ember_conf(app).has_value());  // not UTF-8

  // The conf file is still the invalid one, so prefs is the only possible source. A 1 is not
  // accepted where true or false belongs.
  write_file(app.prefs, R"({"one_controller": 1})");
  EXPECT_FALSE(store::read_ember_conf(app).has_value());  // prefs read, nothing in it

  write_file(app.prefs, R"({"one_controller": true} trailing)");
  EXPECT_FALSE(store::read_ember_conf(app).has_value());  // prefs not one JSON value

  // The prefs file is still broken at this point. It does not stop a readable conf from being
  // used, and the version given in app is passed on.
  write_file(app.conf, "stream_audio = on\n");
  auto found = store::read_ember_conf(app);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (store::EarlierSettings{"0.4", {change::SendSound{true}}}));
}

// Flag words match in any case, but only whole and without blanks around them. Numbers are ASCII
// digits with an optional sign and may not be below zero, so "-000" is 0 while "-1" is refused, as
// is a digit from another script.
TEST(EarlierImport, ValuesOfTheEarlierApp) {
  for (const char* word : {"1", "on", "YES", "True", "enabled"})
    EXPECT_EQ(store::earlier_flag(word), true) << word;
  for (const char* word : {"0", "No", "off", "FALSE", "disabled"})
    EXPECT_EQ(store::earlier_flag(word), false) << word;
  for (const char* word : {"", "2", "y", "enable", " on"})
    EXPECT_FALSE(store::earlier_flag(word).has_value()) << word;
  EXPECT_EQ(store::earlier_number("+7"), 7);
  EXPECT_EQ(store::earlier_number("-000"), 0);
  EXPECT_EQ(store::earlier_number("9223372036854775807"), INT64_MAX);
  for (const char* word : {"", "+", "-1", "1e3", "0x10", " 1", "١"})
    EXPECT_FALSE(store::earlier_number(word).has_value()) << word;
}
