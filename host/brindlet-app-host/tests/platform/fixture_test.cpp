/*
 * Exercises the scripted platform from parsing its JSON to answering its public calls. The first
 * test feeds inline text to the parser. The others build a platform from basic.json, mostly
 * through load(), and compare listings, lookups, geometry, pictures, permissions and watchers with
 * what that data must hold, so an edit to the data can break several tests at once. No test here
 * runs the main loop, which matters for calls made from a second thread.
 */
#include "brindlet_app_host/platform/fixture_platform.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "brindlet_app_host/platform/platform.hpp"

using namespace brindlet_app_host::platform;

namespace {

const std::filesystem::path basic = std::filesystem::path(BRINDLET_TEST_DATA_DIR) / "platform" / "basic.json";

// The platform receives loop and excluded by reference, so the caller has to keep both alive for
// as long as it uses the result. Asks may be null; only the permissions test passes one.
std::shared_ptr<FixturePlatform> load(MainLoop& loop, ExcludedWindows& excluded,
                                      std::shared_ptr<Asks> asks = nullptr) {
  auto script = load_fixture_script(basic);
  EXPECT_TRUE(script) << script.error();
  return std::make_shared<FixturePlatform>(*script, std::move(asks), false, loop, excluded);
}

// Keeps the order of the list, so comparisons with the result check order as well as content.
std::vector<std::string> ids(const std::vector<SourceEntry>& list) {
  std::vector<std::string> out;
  for (auto& e : list) out.push_back(e.id);
  return out;
}

}  // namespace

// Pins the exact error texts: the path to the faulty value, counted from zero inside arrays, then
// what is needed there. A fault in the whole text, as with "[" or "42", has no path.
TEST(FixtureScript, RefusesWhatItDoesNotKnow) {
  // The numeric cases lie just past a limit: 4294967296 is 2^32, one above the largest unsigned
  // 32-bit number; 2147483648 is 2^31, one above the largest signed one; 256 is one above a byte.
  // 1e300 is valid JSON, but no width can hold it.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[", "the script is not JSON"},
      {R"({"displays": [], "displays": []})", "displays: repeated key"},
      {R"({"colour": 1})", "colour: unknown key"},
      {R"({"windows": [{"title": "x"}]})", "windows[0].number: missing"},
      {R"({"windows": [{"number": -1}]})", "windows[0].number: an unsigned 32-bit number is needed"},
      {R"({"windows": [{"number": 4294967296}]})", "windows[0].number: an unsigned 32-bit number is needed"},
      {R"({"windows": [{"number": 1, "pid": 2147483648}]})", "windows[0].pid: a signed 32-bit number is needed"},
      {R"({"displays": [{"id": 1, "color": [1, 2]}]})", "displays[0].color: three bytes are needed"},
      {R"({"apps": [{"pid": 1, "icon_color": [1, 2, 3, 256]}]})", "apps[0].icon_color[3]: a byte is needed"},
      {R"({"permissions": {"camera": "allowed"}})", "permissions.camera: unknown key"},
      {R"({"permissions": {"microphone": "maybe"}})", "permissions.microphone: a permission state is needed"},
      {R"({"displays": [{"id": 1, "width": 1e300}]})", "displays[0].width: the number is out of range"},
      {R"({"windows": [{"number": 1, "title": 5}]})", "windows[0].title: a text is needed"},
      {R"({"sign": {"window": "x"}})", "sign.window: a window number is needed"},
      {"42", "an object is needed"},
  };
  for (auto& c : cases) {
    auto s = read_fixture_script(c.text);
    // Stops on an unexpected success, since the next check reads the error.
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error(), c.error) << c.text;
  }
  // No key is compulsory at the top level; an empty object is a whole script.
  EXPECT_TRUE(read_fixture_script("{}"));
  auto missing = load_fixture_script("/nonexistent/script.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "/nonexistent/script.json: cannot be read");
}

// The listing is narrower than what source() finds: windows 13 and 14 are absent here, yet the
// next test resolves both by id.
TEST(FixturePlatform, ListsDisplaysAndOnlyEligibleWindowsOfOtherApps) {
  MainLoop loop;
  ExcludedWindows excluded;
  auto p = load(loop, excluded);
  EXPECT_EQ(p->platform(), Platform::linux);
  EXPECT_FALSE(p->tells_owner_input());
  EXPECT_EQ(p->computer_name(), "mac-mini");
  auto listing = p->sources();
  // The main display is not moved to the front: display 2 is main and still comes second.
  EXPECT_EQ(ids(listing.displays), (std::vector<std::string>{"display:1", "display:2"}));
  EXPECT_FALSE(listing.displays[0].main);
  EXPECT_TRUE(listing.displays[1].main);
  // State 2 goes with screen recording allowed; the permissions test gets 1 from a script that
  // denies it.
  EXPECT_EQ(listing.windows_state, 2);
  EXPECT_EQ(ids(listing.windows), (std::vector<std::string>{"window:12", "window:17", "window:20"}));
  // The second member is the key that app_icon() accepts in the pictures test. The last window
  // below belongs to an app known only by name, so its key is empty.
  EXPECT_EQ(listing.windows[0].app, (SourceApp{"Editor", "app:6a9aa7638723a56b"}));
  EXPECT_TRUE(listing.windows[1].protected_);
  EXPECT_EQ(listing.windows[2].app, (SourceApp{"orphan-bin", std::nullopt}));
}

TEST(FixturePlatform, ResolvesIdsIncludingIneligibleWindowsButNeverOwnApps) {
  MainLoop loop;
  ExcludedWindows excluded;
  auto p = load(loop, excluded);
  // The number may have a leading plus, but no minus, no trailing text and no empty digits. The
  // prefix also has to fit the kind asked for, so "window:12" is not found as a Screen and
  // "display:2" is not found as a Window.
  struct Case {
    SourceKind kind;
    const char* id;
    bool resolves;
  } cases[] = {
      {SourceKind::Window, "window:12", true},  {SourceKind::Window, "window:+12", true},
      {SourceKind::Window, "window:-12", false}, {SourceKind::Window, "window:", false},
      {SourceKind::Window, "window:12x", false}, {SourceKind::Window, "window:13", true},
      {SourceKind::Window, "window:14", true},   {SourceKind::Window, "window:15", false},
      {SourceKind::Window, "window:16", false},  {SourceKind::Window, "window:99", false},
      {SourceKind::Screen, "display:2", true},   {SourceKind::Screen, "display:7", false},
      {SourceKind::Screen, "window:12", false},  {SourceKind::Window, "display:2", false},
  };
  for (auto& c : cases) EXPECT_EQ(p->source(c.kind, c.id).has_value(), c.resolves) << c.id;
  // "+12" leads to the same spec as "12", so the id is parsed as a number and not compared as
  // text.
  auto w = p->source(SourceKind::Window, "window:+12");
  EXPECT_EQ(w->spec, (SourceSpec{SourceSpec::Window{12}}));
  EXPECT_EQ(w->owner_pid, 100);
  EXPECT_EQ(w->refresh_hz, 120u);
  EXPECT_TRUE(w->hdr);
  auto d = p->source(SourceKind::Screen, "display:1");
  EXPECT_EQ(d->refresh_hz, 60u);  // 59.5 rounds away from zero
  EXPECT_FALSE(d->owner_pid);
  EXPECT_EQ(p->main_display().entry.id, "display:2");
}

TEST(FixturePlatform, GeometryAndDesktopUnion) {
  MainLoop loop;
  ExcludedWindows excluded;
  auto p = load(loop, excluded);
  auto g = p->geometry(*p->source(SourceKind::Window, "window:12"));
  ASSERT_TRUE(g);
  // The first rectangle is the window, the second the union of both displays. The union starts at
  // x = -1920 and is 3840 wide, so it ends at 1920, the right edge of the display at the origin.
  // The last number is the window's own, and 0 for a display.
  EXPECT_EQ(*g, (SourceGeometry{{10, 21, 800, 600}, {-1920, 0, 3840, 1080}, 12}));
  // A display spec without a number still gets an answer. Display 7 and window 99, which do not
  // exist, and a pattern get none.
  auto main = p->geometry(SourceInfo{{}, SourceSpec{SourceSpec::Display{}}, {}, 0, false});
  EXPECT_EQ(*main, (SourceGeometry{{0, 0, 1920, 1080}, {-1920, 0, 3840, 1080}, 0}));
  EXPECT_FALSE(p->geometry(SourceInfo{{}, SourceSpec{SourceSpec::Display{7}}, {}, 0, false}));
  EXPECT_FALSE(p->geometry(SourceInfo{{}, SourceSpec{SourceSpec::Window{99}}, {}, 0, false}));
  EXPECT_FALSE(p->geometry(SourceInfo{{}, SourceSpec{SourceSpec::Pattern{}}, {}, 0, false}));
}

TEST(FixturePlatform, PicturesFailClosedForProtectedOwnAndDarkSources) {
  MainLoop loop;
  ExcludedWindows excluded;
  auto p = load(loop, excluded);
  auto listing = p->sources();
  auto display = p->picture(listing.displays[1], 320, 180);
  ASSERT_TRUE(display);
  EXPECT_EQ(display->width, 320u);
  EXPECT_EQ(display->height, 180u);
  // Pixels are stored blue first, so these two bytes are blue 40 and red 120.
  EXPECT_EQ(display->pixels[0], 40);
  EXPECT_EQ(display->pixels[2], 120);
  auto notes = p->picture(listing.windows[0], 320, 180);
  ASSERT_TRUE(notes);
  // The height is the limiting side: 180 / 600 = 0.3, and 800 × 0.3 = 240.
  EXPECT_EQ(notes->width, 240u);  // 800 × 600 fitted
  EXPECT_FALSE(p->picture(listing.windows[1], 320, 180));  // protected
  EXPECT_FALSE(p->picture(listing.windows[2], 320, 180));  // all dark
  // Entries written by hand name windows that the listing does not offer. Their size of 900 × 700
  // is usable, so the refusal has to come from looking the window up by its id again.
  SourceEntry ours{"window:19", "Ours", std::nullopt, 900, 700, 1, false, false};
  EXPECT_FALSE(p->picture(ours, 320, 180));
  SourceEntry shell{"window:16", "Shell", std::nullopt, 900, 700, 1, false, false};
  EXPECT_FALSE(p->picture(shell, 320, 180));
  SourceEntry gone{"window:99", "Gone", std::nullopt, 900, 700, 1, false, false};
  EXPECT_FALSE(p->picture(gone, 320, 180));
  // The same window was pictured above, so only the zero width in the entry can cause this
  // refusal.
  SourceEntry zero = listing.windows[0];
  zero.width = 0;
  EXPECT_FALSE(p->picture(zero, 320, 180));

  auto icon = p->app_icon("app:6a9aa7638723a56b");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 64u);
  // 16,384 bytes: four per pixel, with no padding between rows.
  EXPECT_EQ(icon->pixels.size(), 64u * 64 * 4);
  EXPECT_FALSE(p->app_icon("app:0000000000000000"));
}

TEST(FixturePlatform, PermissionsFollowTheScriptAndTheAsks) {
  MainLoop loop;
  ExcludedWindows excluded;
  // The process id keeps test processes that run at the same time from sharing one asks file.
  auto dir = std::filesystem::temp_directory_path() / ("brindlet-fixture-asks-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto p = load(loop, excluded, Asks::load(dir / "asked.json", std::nullopt));
  // Writes each permission as one text, with "!" after a required one, so a single comparison
  // covers order, flag and state.
  auto states = [&] {
    std::vector<std::string> out;
    for (auto& o : p->permissions())
      out.push_back(o.name + (o.required ? "!" : "") + "=" + permission_state_name(o.state));
    return out;
  };
  EXPECT_EQ(states(), (std::vector<std::string>{"screen_recording!=allowed", "accessibility!=grantable",
                                                "system_audio=allowed", "microphone=asked_on_use"}));
  // Index 1 is accessibility in the order checked above. The ask alone turns it from grantable to
  // denied, with the script unchanged.
  p->ask(Permission::Accessibility, false);
  EXPECT_EQ(states()[1], "accessibility!=denied");
  std::filesystem::remove_all(dir);

  auto info = p->main_display();
  // can_capture() answers with the permission that stands in the way, so an empty result means
  // that capture may go on.
  EXPECT_FALSE(p->can_capture(info));
  EXPECT_EQ(p->source_blocked(info), (BlockState{0, Permission::ScreenRecording}));
  auto denied = read_fixture_script(R"({"displays": [{"id": 1, "width": 10, "height": 10}],
                                       "permissions": {"screen_recording": "denied"}})");
  FixturePlatform q(*denied, nullptr, false, loop, excluded);
  EXPECT_EQ(q.sources().windows_state, 1);
  EXPECT_EQ(q.can_capture(q.main_display()), Permission::ScreenRecording);
  EXPECT_EQ(q.source_blocked(q.main_display()), (BlockState{2, Permission::ScreenRecording}));
  // Without a source there is nothing to capture, so even the denied permission blocks nothing.
  EXPECT_FALSE(q.can_capture(std::nullopt));
  EXPECT_EQ(q.source_blocked(std::nullopt).tag, 0);
  EXPECT_TRUE(q.preflight().empty());  // a fixture run is a test build
}

TEST(FixturePlatform, FrontAppWatchersAndSoundServices) {
  MainLoop loop;
  ExcludedWindows excluded;
  auto p = load(loop, excluded);
  EXPECT_EQ(p->front_app(), (FrontApp{"Safari", "Safari", false}));
  EXPECT_FALSE(p->sound_apps());
  EXPECT_EQ(p->sound_mode_kind(SoundMode{SoundMode::Kind::app, {"x"}}), SoundModeKind::one_app);
  EXPECT_EQ(p->sound_mode_kind(SoundMode{SoundMode::Kind::all, {}}), SoundModeKind::whole_system);
  EXPECT_FALSE(p->voice_output());
  EXPECT_EQ(p->marks_overlay(), p->marks_overlay());

  int sources_changed = 0, front_changed = 0;
  // The handle carries the watch: after src.reset() below, another replace_script() leaves the
  // count at 1.
  auto src = p->watch_sources(std::make_shared<std::function<void()>>([&] { ++sources_changed; }));
  // Before the main loop runs, another thread's front-app watch watches nothing.
  WatchHandle early;
  std::thread([&] {
    early = p->watch_front_app(std::make_shared<std::function<void()>>([&] { ++front_changed; }));
  }).join();
  auto script = *load_fixture_script(basic);
  // The front app is given by its process id; 100 is also the owner of window 12.
  script.front_app = 100;
  p->replace_script(script);
  // The callback has run by the time replace_script() returns, although the main loop is not
  // running.
  EXPECT_EQ(sources_changed, 1);
  EXPECT_EQ(front_changed, 0);
  EXPECT_EQ(p->front_app(), (FrontApp{"Editor", "app", false}));
  src.reset();
  p->replace_script(script);
  EXPECT_EQ(sources_changed, 1);

  // The registry drops the second 12 and sorts the rest, so the snapshot is 5, 12.
  std::uint64_t nums[] = {12, 5, 12};
  EXPECT_EQ(p->exclude_windows(false, nums), exclude_no_capture);
  EXPECT_EQ(excluded.snapshot(), (std::vector<std::uint32_t>{5, 12}));
}

TEST(Factory, PicksTheFixtureFromItsScriptAndReportsAnUnreadableOne) {
  PlatformOptions options;
  options.fixture = basic;
  auto p = make_host_platform(options);
  ASSERT_TRUE(p) << p.error();
  // The factory returns the platform through a general type, so the cast is what shows which one
  // was made.
  EXPECT_NE(dynamic_cast<FixturePlatform*>(p->get()), nullptr);
  options.fixture = "/nonexistent/script.json";
  auto bad = make_host_platform(options);
  ASSERT_FALSE(bad);
  // The loader's message passes through the factory unchanged.
  EXPECT_EQ(bad.error(), "/nonexistent/script.json: cannot be read");
}
