/*
 * Checks the settings file from end to end: parsing and rendering its text, loading it from a
 * folder, upgrading old values and writing it back. load makes the folder, reads settings.json and
 * returns a record together with its path; a file it refuses is moved to a free .unreadable name
 * and the defaults are used. Stored::write then saves that loaded record, unless a refused file
 * had to stay where it was. The tests work on real files in temporary folders, compare bytes with
 * golden files, and catch the warnings through a sink added to the store's logger.
 */
#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/store/settings.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace store = brindlet_app_host::store;
namespace fs = std::filesystem;

namespace {

// Reads in binary so that byte comparisons hold. A file that cannot be opened reads as an empty
// string, with no error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held. The parent folder must already exist, as it is not created
// here.
void settings_file_write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// BRINDLET_TEST_DATA_DIR has to be defined by the build as the path of the test data.
std::string golden(const char* name) {
  return read_file(fs::path(BRINDLET_TEST_DATA_DIR) / "settings" / name);
}

class SettingsFileTempFolder {
 public:
  SettingsFileTempFolder() {
    // mkdtemp fills in the six X characters in place, which is why it gets a writable string.
    std::string pattern = (fs::temp_directory_path() / "settings-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~SettingsFileTempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Collects what the store logs.
class StoreLog {
 public:
  // The sink keeps the last 16 messages, more than a test here expects to see.
  StoreLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16)) {
    // Level and message alone, without time or logger name, so whole lines can be compared with a
    // fixed text.
    sink_->set_pattern("%l %v");
    // The sink joins the live logger, so only messages logged while this object exists are
    // collected. Create it right before the load under test.
    brindlet_app_host::log::to("brindlet_app_host::store")->sinks().push_back(sink_);
  }
  // Takes out this object's sink and leaves the others. Without this the shared logger would keep
  // every test's sink and go on writing to it.
  ~StoreLog() {
    auto& sinks = brindlet_app_host::log::to("brindlet_app_host::store")->sinks();
    std::erase(sinks, sink_);
  }
  // The formatter ends each message with a line break, which is cut off so that tests can compare
  // the plain text.
  std::vector<std::string> lines() const {
    std::vector<std::string> out = sink_->last_formatted();
    for (std::string& line : out)
      if (line.ends_with('\n')) line.pop_back();
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// The opening of a valid file, left without its closing brace so that with() can add members.
constexpr std::string_view head = R"({"format": "brindlet.host-settings", "v": 1)";

// Takes the members as JSON text without outer braces. The comma is added only when there are
// members, so with("") gives a complete file holding just format and v.
std::string with(std::string_view members) {
  return std::string(head) + (members.empty() ? "" : ", ") + std::string(members) + "}";
}

}  // namespace

TEST(SettingsWrite, DefaultRecordMatchesGoldenFileByteForByte) {
  SettingsFileTempFolder dir;
  // The folder "host" does not exist yet; load creates it and returns the default record.
  auto loaded = store::load(dir.path() / "host");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->stored, store::Stored{});
  ASSERT_TRUE(store::Stored::write(*loaded).has_value());
  // The comparison covers key order, spacing and line ends, so a new field in the record or a new
  // default also needs a new default.json.
  EXPECT_EQ(read_file(dir.path() / "host" / "settings.json"), golden("default.json"));
  EXPECT_EQ(loaded->stored.format, "brindlet.host-settings");
  EXPECT_EQ(loaded->stored.v, 1u);
}

TEST(SettingsWrite, FullRecordRoundTripsThroughTheGoldenFile) {
  // Every value present, escapes in a name, nested objects, an empty and a full
  // list, person_clipboard in byte order ("B" before "a").
  std::string text = golden("full.json");
  auto parsed = store::parse_settings(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  // These are the decoded characters, a quote, a backslash, a tab and the byte 01, so the escapes
  // in the file were undone on reading.
  EXPECT_EQ(parsed->name, std::optional<std::string>("Den \"PC\"\\\t\x01"));
  EXPECT_EQ(parsed->sound->apps.at(1), "\xC3\xA9");
  // A negative bandwidth is kept, since parsing does not check ranges.
  EXPECT_EQ(parsed->bandwidth_kbps, -5);
  EXPECT_EQ(store::render_settings(*parsed), text);
}

TEST(SettingsWrite, EscapesControlCharactersAsTheFileForm) {
  store::Stored s;
  s.name = std::string("\b\f\n\r\x1f/\x7f", 7);
  std::string out = store::render_settings(s);
  EXPECT_NE(out.find(R"("name": "\b\f\n\r\u001f/)" "\x7f" R"(",)"), std::string::npos) << out;
}

// Accepted means passing two steps: the text must parse, and is_current_settings must agree to its
// format and version. A row does not say which of the two turned it down.
TEST(SettingsRead, AcceptsAndRefuses) {
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // Null is fine for an optional value but not for fields that have a value of their own, such as
  // rewind.on, format or person_clipboard. Unknown keys are skipped, however deep their content,
  // but a known key may appear only once. Repeats are allowed inside person_clipboard, whose keys
  // are data. Records may also be written as arrays by position; values missing at the end are
  // filled in for the record, but not for a size, which needs both numbers. Whole numbers must be
  // written as such, so 5.0 and 5e1 are refused.
  const std::vector<Case> cases = {
      {"right format, no v", R"({"format": "brindlet.host-settings"})", true},
      {"v 0", R"({"format": "brindlet.host-settings", "v": 0})", true},
      {"unknown key with any value", with(R"("colour_of_sky": {"a": [1, {"b": null}]})"), true},
      {"null for an optional flag", with(R"("send_sound": null)"), true},
      {"empty rewind object", with(R"("rewind": {})"), true},
      {"array form, values missing at the end", R"(["brindlet.host-settings", 1, "Den"])", true},
      {"array sub-records", with(R"("best_picture": [1280, 720], "sound": ["all"], "rewind": [true, 60])"), true},
      {"whitespace after the value", with("") + " \t\r\n", true},
      {"repeated person id: later wins", with(R"("person_clipboard": {"p": true, "p": false})"), true},
      {"empty object", "{}", false},
      {"empty file", "", false},
      {"v 2", R"({"format": "brindlet.host-settings", "v": 2})", false},
      {"other format", R"({"format": "brindlet.host-settingz", "v": 1})", false},
      {"duplicate key", with(R"("hdr": true, "hdr": true)"), false},
      {"duplicate key in a sub-record", with(R"("rewind": {"on": true, "on": true})"), false},
      {"hdr 1", with(R"("hdr": 1)"), false},
      {"rewind.on null", with(R"("rewind": {"on": null})"), false},
      {"format null", R"({"format": null, "v": 1})", false},
      {"person_clipboard null", with(R"("person_clipboard": null)"), false},
      {"fraction for a whole number", with(R"("idle_minutes": 5.0)"), false},
      {"exponent for a whole number", with(R"("idle_minutes": 5e1)"), false},
      {"number beyond 64 bits", with(R"("bandwidth_kbps": 9223372036854775808)"), false},
      {"negative v", R"({"format": "brindlet.host-settings", "v": -1})", false},
      {"v beyond 32 bits", R"({"format": "brindlet.host-settings", "v": 4294967296})", false},
      {"text for a flag", with(R"("clipboard": "true")"), false},
      {"size missing height", with(R"("best_picture": {"width": 1})"), false},
      {"size with null width", with(R"("best_picture": {"width": null, "height": 1})"), false},
      {"size array of one", with(R"("best_picture": [1])"), false},
      {"source missing id", with(R"("source": {"kind": "screen"})"), false},
      {"list element not a text", with(R"("sound": {"mode": "all_but", "apps": [1]})"), false},
      {"sub-record not an object", with(R"("rewind": true)"), false},
      {"text after the value", with("") + " x", false},
      {"deeply nested value under an unknown key",
       with(R"("x": )" + std::string(100000, '[') + std::string(100000, ']')), true},
      {"nested value where a flag belongs", with(R"("hdr": [[[[[[true]]]]]])"), false},
      {"byte order mark", "\xEF\xBB\xBF" + with(""), false},
  };
  for (const Case& c : cases) {
    auto parsed = store::parse_settings(c.text);
    bool accepted = parsed.has_value() && store::is_current_settings(*parsed);
    EXPECT_EQ(accepted, c.accepted) << c.what << ": " << c.text << " "
                                    << (parsed ? "" : parsed.error().message);
  }
}

TEST(SettingsRead, ArrayFormMayNotHaveMoreThanTheRecordsValues) {
  // All 31 values, person_clipboard (the eighth) as an empty map, the rest null.
  std::string exact = R"(["brindlet.host-settings", 1, null, null, null, null, null, {})";
  // Counting from 8 to 30 adds 23 nulls, which makes 31 values with the eight above. too_long has
  // a 32nd. A field added to the record changes both numbers.
  for (int i = 8; i < 31; ++i) exact += ", null";
  std::string too_long = exact + ", null]";
  exact += "]";
  auto parsed = store::parse_settings(exact);
  EXPECT_TRUE(parsed.has_value()) << exact << parsed.error().message;
  EXPECT_FALSE(store::parse_settings(too_long).has_value());
}

TEST(SettingsRead, ValuesLandInTheRecord) {
  auto parsed = store::parse_settings(
      with(R"("send_sound": null, "rewind": {}, "person_clipboard": {"p": true, "p": false},)"
           R"( "sound": ["app", ["x"]], "best_picture": [1280, 720])"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_FALSE(parsed->send_sound.has_value());
  // An empty object is not the same as no rewind: the part is present and every value in it is the
  // default, including the four names in never_recorded.
  EXPECT_EQ(parsed->rewind, store::StoredRewind{});
  EXPECT_EQ(parsed->rewind->never_recorded.size(), 4u);
  // The key "p" occurs twice and the later false replaces the true.
  EXPECT_EQ(parsed->person_clipboard.at("p"), false);
  EXPECT_EQ(parsed->sound, (store::StoredSound{"app", {"x"}}));
  EXPECT_EQ(parsed->best_picture, (store::StoredSize{1280, 720}));
}

// Older files hold the picture as a number of lines. load turns that into a 16:9 size: 1080 lines
// become 1920 by 1080, and 1000 lines become 1776 by 1000, as 1777.7 is brought down to 1776. Zero
// and negative lines give no size. In each case the old field is cleared, so the next write no
// longer contains it.
TEST(SettingsLoad, BestPictureLinesUpgradeToSixteenByNine) {
  struct Case {
    std::int64_t lines;
    std::optional<store::StoredSize> expected;
  };
  const std::vector<Case> cases = {
      {1080, store::StoredSize{1920, 1080}}, {720, store::StoredSize{1280, 720}},
      {1440, store::StoredSize{2560, 1440}}, {2160, store::StoredSize{3840, 2160}},
      {1000, store::StoredSize{1776, 1000}}, {0, std::nullopt},
      {-5, std::nullopt},
  };
  for (const Case& c : cases) {
    SettingsFileTempFolder dir;
    settings_file_write_file(dir.path() / "settings.json",
               with(R"("best_picture": null, "best_picture_lines": )" + std::to_string(c.lines)));
    auto loaded = store::load(dir.path());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->stored.best_picture, c.expected) << c.lines;
    EXPECT_FALSE(loaded->stored.best_picture_lines.has_value());
    ASSERT_TRUE(store::Stored::write(*loaded).has_value());
    EXPECT_EQ(read_file(dir.path() / "settings.json").find("best_picture_lines"), std::string::npos);
  }
}

// When both are stored the size stays at 800 by 600 and is not recalculated. The old field is
// cleared even though it was not used.
TEST(SettingsLoad, StoredBestPictureWinsOverLines) {
  store::Stored s;
  s.best_picture = store::StoredSize{800, 600};
  s.best_picture_lines = 1080;
  store::upgrade(s);
  EXPECT_EQ(s.best_picture, (store::StoredSize{800, 600}));
  EXPECT_FALSE(s.best_picture_lines.has_value());
}

TEST(SettingsLoad, HugeLinesDoNotOverflow) {
  store::Stored s;
  // 16/9 of the largest 64-bit number is about 1.64e19, beyond the limit of about 9.22e18, so no
  // size is made. The record is then reused for the second number, which works because
  // best_picture is still empty.
  s.best_picture_lines = std::numeric_limits<std::int64_t>::max();
  store::upgrade(s);
  EXPECT_FALSE(s.best_picture.has_value());
  s.best_picture_lines = 1'000'000'000'000'000'000;  // width 1.77e18 still fits
  store::upgrade(s);
  EXPECT_EQ(s.best_picture, (store::StoredSize{1'777'777'777'777'777'776, 1'000'000'000'000'000'000}));
}

// A key the record does not know is no reason to refuse the file, but its value is not kept
// anywhere, so writing leaves it out while "hdr" survives.
TEST(SettingsLoad, UnknownKeyIsDroppedAtTheNextWrite) {
  SettingsFileTempFolder dir;
  settings_file_write_file(dir.path() / "settings.json", with(R"("hdr": true, "old_knob": [1, 2])"));
  auto loaded = store::load(dir.path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->stored.hdr, true);
  ASSERT_TRUE(store::Stored::write(*loaded).has_value());
  std::string written = read_file(dir.path() / "settings.json");
  EXPECT_EQ(written.find("old_knob"), std::string::npos);
  EXPECT_NE(written.find("\"hdr\": true"), std::string::npos);
}

// A refused file is not an error for the caller: load succeeds with the defaults. The old text
// must be found under the .unreadable name, the original name must be free, and exactly one
// warning must name both paths.
TEST(SettingsLoad, RefusedFilesArePutAsideWithTheWarning) {
  const std::vector<std::string> refused = {
      "{}", "", R"({"format": "brindlet.host-settings", "v": 2})",
      with(R"("scope": "off", "scope": "off")"), with(R"("hdr": 1)"), with(R"("rewind": {"on": null})")};
  for (const std::string& text : refused) {
    SettingsFileTempFolder dir;
    fs::path settings = dir.path() / "settings.json";
    settings_file_write_file(settings, text);
    // Has to exist before load runs, or the warning would be missed.
    StoreLog log;
    auto loaded = store::load(dir.path());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->stored, store::Stored{}) << text;
    EXPECT_FALSE(fs::exists(settings)) << text;
    fs::path aside = dir.path() / "settings.json.unreadable";
    EXPECT_EQ(read_file(aside), text);
    // Stops the test if the count is wrong, since the next line reads the first entry.
    ASSERT_EQ(log.lines().size(), 1u) << text;
    EXPECT_EQ(log.lines()[0], "warning " + settings.string() +
                                  ": not a settings file of this version; put aside as " +
                                  aside.string());
  }
}

TEST(SettingsLoad, ASecondPutAsideKeepsTheFirst) {
  SettingsFileTempFolder dir;
  fs::path settings = dir.path() / "settings.json";
  settings_file_write_file(settings, "first");
  ASSERT_TRUE(store::load(dir.path()).has_value());
  // Each load moves the refused file away, so the name settings.json is free for the next text.
  // Later files get the suffixes .2 and .3, and the first is not overwritten.
  settings_file_write_file(settings, "second");
  // Created after the first load, so only the second and third warnings are counted below.
  StoreLog log;
  ASSERT_TRUE(store::load(dir.path()).has_value());
  settings_file_write_file(settings, "third");
  ASSERT_TRUE(store::load(dir.path()).has_value());
  EXPECT_EQ(read_file(dir.path() / "settings.json.unreadable"), "first");
  EXPECT_EQ(read_file(dir.path() / "settings.json.unreadable.2"), "second");
  EXPECT_EQ(read_file(dir.path() / "settings.json.unreadable.3"), "third");
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0], "warning " + settings.string() +
                                ": not a settings file of this version; put aside as " +
                                (dir.path() / "settings.json.unreadable.2").string());
}

TEST(SettingsLoad, WithEveryPutAsideNameTakenTheRefusedFileStaysAndIsNotWrittenOver) {
  // The put-aside names are bounded: "settings.json.unreadable" and ".2" to
  // ".1000". With all 1000 taken nothing may be lost: the refused file stays
  // byte for byte, no earlier put-aside file changes, no 1001st name is made,
  // and writes leave the file alone while the record lives in memory.
  SettingsFileTempFolder dir;
  fs::path settings = dir.path() / "settings.json";
  fs::path first = dir.path() / "settings.json.unreadable";
  // Number 1 is the plain .unreadable name; from 2 on the number is added as a suffix, so 500
  // gives settings.json.unreadable.500.
  auto name = [&](int n) { return n == 1 ? first : fs::path(first.string() + "." + std::to_string(n)); };
  for (int n = 1; n <= 1000; ++n) settings_file_write_file(name(n), "earlier " + std::to_string(n));
  settings_file_write_file(settings, "refused");

  StoreLog log;
  auto loaded = store::load(dir.path());
  ASSERT_TRUE(loaded.has_value());
  // This mark travels with the loaded record and lets a later write know that the file on disk
  // must be left alone.
  EXPECT_TRUE(loaded->refused_in_place);
  EXPECT_EQ(loaded->stored, store::Stored{});
  EXPECT_EQ(read_file(settings), "refused");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "warning " + store::no_put_aside_name_warning(settings, first));
  EXPECT_NE(log.lines()[0].find("no name to put it aside is free"), std::string::npos);
  EXPECT_EQ(log.lines()[0].find("put aside as"), std::string::npos);

  // The change is made in memory before the write is refused, and it must still be there
  // afterwards.
  loaded->stored.scope = "only_me";
  auto written = store::Stored::write(*loaded);
  ASSERT_FALSE(written.has_value());
  // The error has a category of its own, so a caller can tell this refusal from an ordinary
  // failure to write.
  EXPECT_EQ(written.error().category(), store::refused_in_place_category());
  EXPECT_EQ(read_file(settings), "refused");
  EXPECT_EQ(loaded->stored.scope, "only_me");
  EXPECT_FALSE(fs::exists(name(1001)));
  for (int n = 1; n <= 1000; ++n) ASSERT_EQ(read_file(name(n)), "earlier " + std::to_string(n)) << n;
  // 1000 files put aside plus settings.json itself make 1001 entries, which also shows that the
  // refused write left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1001);

  // Once a name is free again the next start puts the file aside there.
  fs::remove(name(500));
  auto again = store::load(dir.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->refused_in_place);
  // The gap in the middle is used, so the search takes any free number and does not just continue
  // after the highest.
  EXPECT_EQ(read_file(name(500)), "refused");
  EXPECT_FALSE(fs::exists(settings));
  // The file was moved this time, so the new record is not marked and writing works again.
  ASSERT_TRUE(store::Stored::write(*again).has_value());
  EXPECT_TRUE(fs::exists(settings));
}

TEST(SettingsLoad, MissingOrUnreadableFileGivesDefaultsQuietly) {
  SettingsFileTempFolder dir;
  // One log covers both loads below, and it must still be empty at the end.
  StoreLog log;
  auto missing = store::load(dir.path());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->stored, store::Stored{});
  EXPECT_EQ(missing->path, dir.path() / "settings.json");

  // A folder under the file's name cannot be read as a file. It is neither moved nor reported,
  // unlike a file whose content is refused, and the defaults are returned.
  fs::create_directory(dir.path() / "settings.json");  // not a file
  auto folder = store::load(dir.path());
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->stored, store::Stored{});
  EXPECT_TRUE(fs::is_directory(dir.path() / "settings.json"));
  EXPECT_TRUE(log.lines().empty());
}

TEST(SettingsLoad, MakesTheFolderPrivateAndClearsTemporaries) {
  SettingsFileTempFolder dir;
  fs::path host = dir.path() / "data" / "host";
  fs::create_directories(host);
  // Stands for the leftover of a write that stopped halfway. load removes it and does not take its
  // content.
  settings_file_write_file(host / ".settings.json.tmp", "half");
  // Opens the folder to everyone first, so the final check can only pass if load itself narrowed
  // the permissions.
  fs::permissions(host, fs::perms::all);
  ASSERT_TRUE(store::load(host).has_value());
  EXPECT_FALSE(fs::exists(host / ".settings.json.tmp"));
  // Masking with perms::all leaves the nine access bits and ignores special ones such as the
  // sticky bit. Only the owner may keep access.
  EXPECT_EQ(fs::status(host).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(SettingsLoad, FolderThatCannotBeMadeIsTheOnlyError) {
  SettingsFileTempFolder dir;
  // A plain file stands where a parent folder is needed, so "host" cannot be created beneath it.
  // This failure is returned as an error, and its text begins with the path of the folder.
  settings_file_write_file(dir.path() / "plain", "x");
  auto loaded = store::load(dir.path() / "plain" / "host");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with((dir.path() / "plain" / "host").string() + ": "))
      << loaded.error();
}

TEST(SettingsLoad, WrittenFileLoadsBackUnchanged) {
  SettingsFileTempFolder dir;
  auto first = store::load(dir.path());
  ASSERT_TRUE(first.has_value());
  first->stored.scope = "only_me";
  first->stored.person_clipboard["x"] = true;
  // Adds a rewind part holding nothing but defaults. It must come back as present, so the writer
  // may not leave it out for being equal to the defaults.
  first->stored.rewind = store::StoredRewind{};
  ASSERT_TRUE(store::Stored::write(*first).has_value());
  auto second = store::load(dir.path());
  ASSERT_TRUE(second.has_value());
  // Compares the whole record, so a field that is written but not read back, or the reverse, shows
  // up here if it was set.
  EXPECT_EQ(second->stored, first->stored);
}
