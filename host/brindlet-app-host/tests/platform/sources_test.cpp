/*
 * Checks how capture sources are named, filtered and listed, and how windows are kept out of
 * captures. Ids such as "window:12" are parsed back to numbers, windows pass an eligibility test
 * before they would make sense as entries, and apps get an icon key that the cache can turn back
 * into a process. The last tests follow window numbers into a registry of groups, whose union is
 * handed to the listening captures, and check the result code that comes back. Everything runs on
 * made-up values, with no window system behind it.
 */
#include "brindlet_app_host/platform/sources.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "brindlet_app_host/platform/excluded_windows.hpp"

using namespace brindlet_app_host::platform;

// The number must fill the rest of the id and fit 32 bits: 4294967295 is the largest accepted, and
// one more gives no value instead of wrapping to 0.
TEST(SourceIds, WindowIdsParseOnlyWithDigitsAndOnePlus) {
  struct Case {
    const char* id;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"window:12", 12u},        {"window:+12", 12u},         {"window:-12", std::nullopt},
      {"window:", std::nullopt}, {"window:12x", std::nullopt}, {"window:+", std::nullopt},
      {"window:++1", std::nullopt}, {"window:4294967295", 4294967295u},
      {"window:4294967296", std::nullopt}, {"display:12", std::nullopt}, {" window:1", std::nullopt},
      {"window: 1", std::nullopt},  {"window:00012", 12u},
  };
  for (auto& c : cases) EXPECT_EQ(parse_source_id(c.id, "window:"), c.want) << c.id;
}

// No kind is checked here, only what follows the first colon: "x:y:1" leaves "y:1", which is not a
// number, and "12" has no colon at all.
TEST(SourceIds, PictureNumberIsAfterTheFirstColon) {
  struct Case {
    const char* id;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"display:7", 7u},       {"window:+12", 12u},          {"window:", std::nullopt},
      {"window:-1", std::nullopt}, {"window:4294967296", std::nullopt}, {"window:12a", std::nullopt},
      {"12", std::nullopt},    {"x:y:1", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(source_number(c.id), c.want) << c.id;
}

TEST(IconKey, IsFnv1a64OfBundleIdElseName) {
  EXPECT_EQ(icon_key("com.example.app", "Example"), "app:6a9aa7638723a56b");
  // Without a bundle identifier the name is hashed; leading zeros are kept.
  EXPECT_EQ(icon_key("", "com.example.app"), "app:6a9aa7638723a56b");
  // With both strings empty nothing is mixed in, so the key is the FNV-1a 64-bit starting value
  // itself.
  EXPECT_EQ(icon_key("", ""), "app:cbf29ce484222325");
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
}

// A name counts as own if it equals "brindlet" in any letter case, or starts with "brindlet " in
// exactly that case. So "BrIndLet" matches, while "Brindlet shell" and "brindlet2" do not.
TEST(OwnApp, BundlePrefixOrProductName) {
  struct Case {
    const char* bundle;
    const char* name;
    bool own;
  } cases[] = {
      {"app.brindlet.host", "", true},   {"app.brindlet", "x", true},   {"app.brindle", "x", false},
      {"", "brindlet", true},            {"", "BrIndLet", true},        {"", "brindlet2", false},
      {"", "brindlet shell", true},      {"", "Brindlet shell", false}, {"", "brindlet ", true},
      {"com.example.app", "Editor", false},
  };
  for (auto& c : cases) EXPECT_EQ(is_own_app(c.bundle, c.name), c.own) << c.bundle << "/" << c.name;
}

TEST(Eligibility, DropsSmallUntitledHiddenOwnAndHelperWindows) {
  WindowInfo ok;
  ok.title = "Notes";
  ok.number = 12;
  ok.owner_pid = 100;
  ok.width = 400;
  ok.height = 300;
  ok.on_screen = true;
  // The unchanged window has to pass first; otherwise the refusals below would not show that each
  // single change is what causes them. 42 stands for the host's own process id.
  ASSERT_TRUE(window_eligible(ok, 42));
  struct Case {
    const char* what;
    void (*change)(WindowInfo&);
  } cases[] = {
      {"39 wide", [](WindowInfo& w) { w.width = 39.9; }},
      {"39 high", [](WindowInfo& w) { w.height = 39; }},
      {"untitled", [](WindowInfo& w) { w.title.clear(); }},
      {"unmapped", [](WindowInfo& w) { w.on_screen = false; }},
      {"transparent", [](WindowInfo& w) { w.alpha = 0; }},
      {"other layer", [](WindowInfo& w) { w.layer = 3; }},
      {"number 0", [](WindowInfo& w) { w.number = 0; }},
      {"own process", [](WindowInfo& w) { w.owner_pid = 42; }},
      {"helper exe", [](WindowInfo& w) { w.exe_name = "brindlet-media-host"; }},
  };
  for (auto& c : cases) {
    WindowInfo w = ok;
    c.change(w);
    EXPECT_FALSE(window_eligible(w, 42)) << c.what;
  }
  // The limit of 40 is inclusive and compared without rounding, since 39.9 was refused above.
  WindowInfo edge = ok;
  edge.width = 40;
  edge.height = 40;
  EXPECT_TRUE(window_eligible(edge, 42));
}

TEST(WindowEntry, OwnAppsGiveNoEntryAndAppLessWindowsUseOwnerName) {
  WindowInfo w;
  w.title = "Notes";
  w.number = 12;
  w.owner_name = "editor-bin";
  w.width = 100.9;
  w.height = 50.5;
  w.protected_ = true;
  EXPECT_FALSE(window_entry(w, AppEntry{"brindlet", "app:1", true}, 1.0));
  // The size is scaled first and then cut to whole pixels: 100.9 * 2 = 201.8 gives 201, and 50.5 *
  // 2 gives 101. Cutting first would give 200 and 100.
  auto e = window_entry(w, std::nullopt, 2.0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "window:12");
  EXPECT_EQ(e->app, (SourceApp{"editor-bin", std::nullopt}));
  EXPECT_EQ(e->width, 201);
  EXPECT_EQ(e->height, 101);
  EXPECT_EQ(e->kind, 1);
  EXPECT_TRUE(e->protected_);
}

TEST(AppCache, LooksUpEachProcessOnceAndKeepsTheLastOwnerOfAnIconKey) {
  AppCache cache;
  int lookups = 0;
  auto lookup = [&](std::int32_t pid) -> std::optional<AppFacts> {
    ++lookups;
    if (pid == 3) return std::nullopt;
    return AppFacts{"Twin", ""};  // no bundle id: the key comes from the name
  };
  auto a = cache.app_for(1, lookup);
  auto b = cache.app_for(2, lookup);
  EXPECT_EQ(cache.app_for(1, lookup)->icon, a->icon);
  EXPECT_FALSE(cache.app_for(3, lookup));
  EXPECT_FALSE(cache.app_for(3, lookup));
  // Three lookups for five calls: a process without facts is remembered too, so pid 3 is not asked
  // about again.
  EXPECT_EQ(lookups, 3);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->icon, b->icon);
  // Both processes hash the name "Twin" to one key, and the later lookup, pid 2, owns it. The
  // repeated call for pid 1 came from the cache and did not take the key back.
  EXPECT_EQ(cache.pid_for_icon(*a->icon), 2);
  EXPECT_FALSE(cache.pid_for_icon("app:0000000000000000"));
}

namespace {

// Stands in for a running capture: it records each full list it is given and answers with ok,
// which the test flips to play a failure.
struct FakeCapture : ExcludedWindowsListener {
  bool ok = true;
  std::vector<std::vector<std::uint32_t>> seen;
  bool apply_excluded(const std::vector<std::uint32_t>& all) override {
    seen.push_back(all);
    return ok;
  }
};

}  // namespace

TEST(ExcludeWindows, KeepsTheUnionAndTellsWhetherCapturesTookIt) {
  ExcludedWindows reg;
  std::vector<std::uint64_t> first{12, 5, 12};
  // The flag picks which of two groups the list replaces. The registry sorts and drops duplicates,
  // so 12, 5, 12 becomes 5, 12.
  EXPECT_EQ(exclude_windows_in(reg, false, first), exclude_no_capture);
  EXPECT_EQ(reg.snapshot(), (std::vector<std::uint32_t>{5, 12}));

  // 4294967296 does not fit a 32-bit window number and is left out, not cut down to 0; 7 still
  // goes in.
  std::vector<std::uint64_t> big{4294967296ull, 7};
  EXPECT_EQ(exclude_windows_in(reg, true, big), exclude_no_capture);
  EXPECT_EQ(reg.snapshot(), (std::vector<std::uint32_t>{5, 7, 12}));

  auto capture = std::make_shared<FakeCapture>();
  EXPECT_EQ(reg.snapshot_and_listen(capture), (std::vector<std::uint32_t>{5, 7, 12}));
  std::vector<std::uint64_t> none;
  // An empty list clears only the group it is set for, so 7 goes while 5 and 12 stay.
  EXPECT_EQ(exclude_windows_in(reg, true, none), exclude_applied);
  EXPECT_EQ(capture->seen.back(), (std::vector<std::uint32_t>{5, 12}));

  capture->ok = false;
  // The list is the same as before, yet the capture is asked again, which is how a later call can
  // recover from a failure.
  EXPECT_EQ(exclude_windows_in(reg, true, none), exclude_failed);
  EXPECT_FALSE(reg.last_ok());
  capture->ok = true;
  EXPECT_EQ(exclude_windows_in(reg, true, none), exclude_applied);
  EXPECT_TRUE(reg.last_ok());

  // The registry does not keep a capture alive: once the test drops its pointer, the listener no
  // longer counts.
  capture.reset();  // the capture ended
  EXPECT_EQ(exclude_windows_in(reg, false, first), exclude_no_capture);
  EXPECT_EQ(reg.live_listeners(), 0u);
}

TEST(ExcludeWindows, GroupsOverlapWithoutLosingNumbers) {
  ExcludedWindows reg;
  reg.set(1, {7, 3});
  reg.set(2, {7});
  EXPECT_EQ(reg.snapshot(), (std::vector<std::uint32_t>{3, 7}));
  // Group 1 still holds 7, so clearing group 2 must not remove it from the union.
  reg.set(2, {});
  EXPECT_EQ(reg.snapshot(), (std::vector<std::uint32_t>{3, 7}));
}
