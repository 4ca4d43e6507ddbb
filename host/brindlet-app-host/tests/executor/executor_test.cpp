// The command executor: ending people and removals, the hosting scope, the
// settings it writes and what follows them, marks and clips.
#include "executor/executor_fixture.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace brindlet_app_host::executor::test {
namespace {

namespace oc = brindlet_model::outcome;
namespace st = brindlet_model::setting;
using brindlet_model::EndReason;
using Lines = std::vector<std::string>;

// A visit admitted by a pass rather than a view link. The person key carries a prefix, f: or q:,
// and the tests rely on the gate treating both prefixes as the same person.
brindlet_admission::VisitRecord friend_visit(std::string key, Level level = Level::Controller) {
  brindlet_admission::VisitRecord r;
  r.admission.kind = brindlet_admission::PassKind{"p", "k", 1};
  r.admission.level = level;
  r.person_key = std::move(key);
  return r;
}

// Removed and HostEnded both close with Kicked, but only Removed ends the gate's visits and leaves
// a rejoin record. A way that merely ends a session must not keep the person out.
TEST(Executor, EndPeopleEndsEachSessionForItsWayAndOnlyARemovalKeepsThePersonOut) {
  const struct {
    EndReason way;
    std::string reason;
    bool removal;
  } cases[] = {
      {EndReason::Left, "ClientQuit", false},      {EndReason::Removed, "Kicked", true},
      {EndReason::HostingChanged, "NotHosting", false}, {EndReason::Idle, "Idle", false},
      {EndReason::HostEnded, "Kicked", false},
  };
  for (const auto& c : cases) {
    Host host;
    // The same person is held under two prefixes, so a removal of f:abc has to find v2 as well.
    host.gate.gate.hold_visit("v1", friend_visit("f:abc"));
    host.gate.gate.hold_visit("v2", friend_visit("q:abc"));
    host.run(oc::EndSessions{{"f:abc", "f:nobody"}, c.way});
    Lines expected = {"close_person f:abc " + c.reason};
    if (c.removal) {
      expected.insert(expected.end(), {"end_by_key v1 Kicked", "end_by_key v2 Kicked"});
    }
    expected.push_back("close_person f:nobody " + c.reason);
    EXPECT_EQ(host.calls.lines, expected) << static_cast<int>(c.way);
    EXPECT_EQ(host.gate.gate.rejoin().contains("abc"), c.removal);
  }
}

// The removal at t sets two limits: held out until t + 120,000 ms and open to an invite until t +
// 600,000 ms. Nine minutes is 540,000 ms and inside the second limit; eleven is 660,000 ms and
// past it.
TEST(Executor, ARemovalRecordKeepsTwoMinutesOutAndInviteBackWorksAtNineMinutesNotEleven) {
  const struct {
    std::int64_t after_ms;
    bool invited;
  } cases[] = {{9 * 60'000, true}, {11 * 60'000, false}};
  for (const auto& c : cases) {
    Host host;
    const std::int64_t t = host.now;
    host.gate.gate.hold_visit("v1", friend_visit("f:abc", Level::MouseAndKeys));
    host.run(oc::EndSessions{{"q:abc"}, EndReason::Removed});
    const auto& record = host.gate.gate.rejoin().at("abc");
    EXPECT_EQ(record.kicked_until, t + 120'000);
    EXPECT_EQ(record.invite_back_until, t + 600'000);
    EXPECT_EQ(record.level, Level::MouseAndKeys);

    host.now = t + c.after_ms;
    host.run(oc::InviteBack{"f:abc"});
    EXPECT_EQ(host.gate.gate.rejoin().at("abc").invited_back, c.invited) << c.after_ms;
  }
}

// The mode is worked out from the person's row in the model. A missing row gives 1, though the
// owner gets 0 without one. A squad member with point_and_draw on gets 2, an own device 0 unless
// waiting_until is set, and a friend 0 or 1 by point_and_draw.
TEST(Executor, TheMarksModeFollowsThePersonsRowAndDrawingOffEndsOpenStrokes) {
  using brindlet_model::CameBy;
  const auto row = [](CameBy came_by, bool draw, std::optional<std::int64_t> waiting = {}) {
    brindlet_model::PersonRow r;
    r.id = "f:abc";
    r.came_by = came_by;
    r.point_and_draw = draw;
    r.waiting_until = waiting;
    return r;
  };
  const struct {
    std::optional<brindlet_model::PersonRow> row;
    std::string id;
    int mode;
  } cases[] = {
      {std::nullopt, "owner", 0},
      {std::nullopt, "f:abc", 1},
      {row(CameBy::Squad, true), "f:abc", 2},
      {row(CameBy::OwnDevice, false), "f:abc", 0},
      {row(CameBy::OwnDevice, false, 5), "f:abc", 1},
      {row(CameBy::Friend, true), "f:abc", 0},
      {row(CameBy::Friend, false), "f:abc", 1},
  };
  // A friend allowed to draw gets a command with the flag off, and one not allowed gets it on, so
  // a mode taken from the command would fail here.
  for (const auto& c : cases) {
    Host host;
    if (c.row) host.model.rows = {*c.row};
    // Each case starts known to the marks hub at mode 0, so strokes must end exactly where the new
    // mode is not 0.
    host.marks.modes[c.id] = 0;
    // The command's own point_and_draw is not what decides.
    host.run(oc::PersonRights{c.id, Level::Controller, c.mode == 0 ? false : true, false});
    Lines expected = {"marks_mode " + c.id + " " + std::to_string(c.mode)};
    if (c.mode != 0) expected.push_back("marks_end_strokes " + c.id + " 77");
    expected.push_back("rights " + c.id + " 1 0");
    EXPECT_EQ(host.calls.lines, expected) << c.mode;
  }
  // A person the hub does not know is skipped.
  Host host;
  // The modes map is empty here, so set_mode answers nothing; no strokes are ended, yet the track
  // table is still told.
  host.run(oc::PersonRights{"f:zzz", Level::Controller, false, false});
  EXPECT_EQ(host.calls.lines, Lines{"rights f:zzz 1 0"});
}

// Each kind keeps only the part it uses: Automatic drops its list and its app, App turns its
// single app into a list of one, and AllBut keeps the whole list.
TEST(Executor, SoundModesKeepTheirWordAndApps) {
  using Kind = brindlet_model::SoundMode::Kind;
  const struct {
    brindlet_model::SoundMode mode;
    store::StoredSound stored;
  } cases[] = {
      {{Kind::Automatic, {"x"}, "y"}, {"automatic", {}}},
      {{Kind::App, {}, "com.example.game"}, {"app", {"com.example.game"}}},
      {{Kind::AllBut, {"a", "b"}, ""}, {"all_but", {"a", "b"}}},
      {{Kind::None, {}, ""}, {"none", {}}},
  };
  for (const auto& c : cases) {
    Host host;
    host.run(oc::ShareSound{c.mode});
    EXPECT_EQ(host.settings.store.stored.sound, c.stored) << c.stored.mode;
  }
}

// Naming the person as q:abc also raises the level of the f:abc visit; the track table gets one
// call, under the id as given in the command.
TEST(Executor, ARightsChangeReachesEveryAdmissionOfThePersonAndTheTrackTable) {
  Host host;
  host.gate.gate.hold_visit("v1", friend_visit("f:abc"));
  host.gate.gate.hold_visit("v2", friend_visit("q:abc"));
  host.run(oc::PersonRights{"q:abc", Level::MouseAndKeys, false, true});
  EXPECT_EQ(host.gate.gate.visits().at("v1").admission.level, Level::MouseAndKeys);
  EXPECT_EQ(host.gate.gate.visits().at("v2").admission.level, Level::MouseAndKeys);
  EXPECT_EQ(host.calls.lines, Lines{"rights q:abc 2 1"});
}

// Everyone cuts nobody. OnlyMe ends the friend and drops the view link but leaves hosting on, so
// pictures are not touched. Off does both, then switches hosting off and closes each picture the
// track table hands back.
TEST(Executor, ScopeOffClosesEveryPictureAndEndsWhoItCuts) {
  const struct {
    brindlet_model::Scope scope;
    bool link_kept;
    // Compared as a whole, so the order is part of the rule: visits end first, the hosting switch
    // follows, pictures go last.
    Lines calls;
  } cases[] = {
      {Scope::Everyone, true, {"hosting_off 0"}},
      {Scope::OnlyMe, false, {"end_by_key v1 NotHosting", "hosting_off 0"}},
      {Scope::Off,
       false,
       {"end_by_key v1 NotHosting", "hosting_off 1", "unsubscribe_pictures unsubscribed", "close_picture 3 not_hosting",
        "close_picture 7 not_hosting"}},
  };
  for (const auto& c : cases) {
    Host host;
    host.view_link.link = "https://example.test/v/1";
    host.gate.gate.hold_visit("v1", friend_visit("f:abc"));
    host.tracks.picture_sessions = {SessionId{3}, SessionId{7}};
    std::vector<Scope> told;
    host.c.scope_changed = [&](Scope s) { told.push_back(s); };
    host.run(oc::ScopeChanged{c.scope});
    EXPECT_EQ(told, std::vector<Scope>{c.scope});
    EXPECT_EQ(host.calls.lines, c.calls) << word(c.scope);
    EXPECT_EQ(host.view_link.link.has_value(), c.link_kept);
    EXPECT_EQ(host.view_link.scope, c.scope);
    EXPECT_EQ(host.hosting_on.load(), c.scope != Scope::Off);
    EXPECT_EQ(host.gate.gate.scope(), c.scope);
    EXPECT_NE(host.saved().find("\"scope\": \"" + std::string(word(c.scope)) + "\""), std::string::npos)
        << host.saved();
  }
}

// The link is kept in two places, the view link state and the gate, and both must be emptied.
// Visits are picked by the kind of their admission, so the friend's v1 stays.
TEST(Executor, TakingTheViewLinkAwayEndsEveryoneWhoCameByIt) {
  Host host;
  host.view_link.link = "https://example.test/v/1";
  host.gate.gate.set_link(brindlet_admission::ViewLink{"link-1", {}, 0, 4, brindlet_admission::ReachMode::Anywhere});
  brindlet_admission::VisitRecord visitor;
  visitor.admission.kind = brindlet_admission::LinkKind{"link-1"};
  host.gate.gate.hold_visit("l1", visitor);
  host.gate.gate.hold_visit("l2", visitor);
  host.gate.gate.hold_visit("v1", friend_visit("f:abc"));
  host.run(oc::ViewLinkRetired{});
  EXPECT_EQ(host.calls.lines, (Lines{"end_by_key l1 NotHosting", "end_by_key l2 NotHosting"}));
  EXPECT_FALSE(host.view_link.link.has_value());
  EXPECT_FALSE(host.gate.gate.link().has_value());
  EXPECT_TRUE(host.gate.gate.visits().contains("v1"));
}

TEST(Executor, RetryShareSaysSoEvenWithNothingToRetry) {
  Host host;
  LogCapture log("host");
  host.run(oc::RetryShare{});
  EXPECT_EQ(log.lines(), Lines{"info share.retry: building the picture again"});
}

// Turning hosting off and on must not wipe the gate's rejoin record. The check is made for 2
// seconds after the removal, well inside the two minutes, so it is the invite that lifts it and
// not the time.
TEST(Executor, AKickedPersonStaysOutWhenHostingGoesOffAndOnUnlessInvitedBack) {
  Host host;
  host.gate.gate.hold_visit("v1", friend_visit("f:abc"));
  host.run(oc::EndSessions{{"f:abc"}, EndReason::Removed});
  host.now += 1000;
  set_scope(host.c, Scope::Off);
  set_scope(host.c, Scope::Everyone);
  EXPECT_TRUE(host.gate.gate.held_back("f:abc", host.now + 1000));
  host.run(oc::InviteBack{"f:abc"});
  EXPECT_FALSE(host.gate.gate.held_back("f:abc", host.now + 1000));
}

// The record a settings command leaves behind, from an empty store.
store::Stored after(const brindlet_model::Setting& setting) {
  // A fresh Host per setting, so no earlier setting can leak into the result. The record is copied
  // out before the Host and its folder go.
  Host host;
  host.run(oc::SettingApplied{setting});
  return host.settings.store.stored;
}

TEST(Executor, EachSettingWritesItsKeyAndTheRefusedKindsWriteNothing) {
  using brindlet_model::SignMode;
  using brindlet_model::ThisWindow;
  EXPECT_EQ(after(st::SignModeSet{SignMode::WhileWatched}).sign_mode, "while_watched");
  EXPECT_EQ(after(st::SignModeSet{SignMode::Always}).sign_mode, "always");
  EXPECT_EQ(after(st::ThisWindowSet{ThisWindow::Shown}).this_window, "shown");
  EXPECT_EQ(after(st::ThisWindowSet{ThisWindow::Blank}).this_window, "blank");
  EXPECT_EQ(after(st::Name{"  Den laptop \t"}).name, "Den laptop");
  EXPECT_EQ(after(st::Reach{brindlet_model::ReachMode::ThisNetwork}).reach, "this_network");
  EXPECT_EQ(after(st::IdleRemoval{5}).idle_minutes, 5);
  EXPECT_EQ(after(st::PersonClipboard{"f:abc", true}).person_clipboard, (std::map<std::string, bool>{{"f:abc", true}}));
  // The record keeps 10000 by 1 although the picture limits are clamped to 2 to 8192; the saved
  // wish and the limit in force are separate values.
  const auto picture = after(st::BestPicture{brindlet_model::Size{10000, 1}, 30});
  EXPECT_EQ(picture.best_picture, (store::StoredSize{10000, 1}));  // as given
  EXPECT_EQ(picture.best_picture_fps, 30);

  // Kinds the executor accepts but does not act on: no other field changes, no host call is made,
  // and the file is still written.
  const std::vector<brindlet_model::Setting> nothing = {
      st::AppsGuestsMayUse{{"x"}}, st::PauseGuests{5},     st::AppsGuestsNeverHear{{"y"}}, st::SoundDevice{"d"},
      st::ScreenForDevices{},      st::ControllerGamesSee{}, st::KeysAsController{"k"},    st::Upnp{true}};
  store::Stored unchanged;  // only the file's own stamp
  unchanged.format = std::string(store::settings_format);
  unchanged.v = store::settings_version;
  for (const auto& setting : nothing) {
    Host host;
    host.run(oc::SettingApplied{setting});
    EXPECT_TRUE(host.settings.store.stored == unchanged) << setting.kind_name();
    EXPECT_FALSE(host.saved().empty()) << setting.kind_name();  // saved unchanged
    EXPECT_TRUE(host.calls.lines.empty()) << setting.kind_name();
  }
}

// Width and height are clamped each on its own: 1 becomes 2, 10000 becomes 8192, and 1920 by 1080
// passes unchanged.
TEST(Executor, BestPictureIsClampedToTwoTo8192InThePictureLimits) {
  const struct {
    std::int64_t width, height;
    std::pair<std::uint32_t, std::uint32_t> limit;
  } cases[] = {{1, 1, {2, 2}}, {10000, 10000, {8192, 8192}}, {1920, 1080, {1920, 1080}}};
  for (const auto& c : cases) {
    Host host;
    host.run(oc::SettingApplied{st::BestPicture{brindlet_model::Size{c.width, c.height}, std::nullopt}});
    EXPECT_EQ(host.tiers.plan.tiers.guest_max_size, c.limit) << c.width;
    EXPECT_EQ(host.calls.lines, (Lines{"refresh_picture", "maintain video"}));
  }
  // A limit that changes nothing rebuilds nothing.
  Host host;
  // A fresh plan gives the same limits with this setting applied, so neither the refresh nor the
  // maintain is called.
  host.run(oc::SettingApplied{st::Hdr{false}});
  EXPECT_TRUE(host.calls.lines.empty());
}

// Five minutes become 300 seconds and one becomes 60. Zero and no value both give an empty limit,
// not one of zero seconds.
TEST(Executor, IdleRemovalSetsTheLimitInSecondsAndZeroTurnsItOff) {
  const struct {
    std::optional<std::int64_t> minutes;
    std::optional<std::chrono::seconds> limit;
  } cases[] = {{5, std::chrono::seconds(300)}, {0, std::nullopt}, {std::nullopt, std::nullopt}, {1, std::chrono::seconds(60)}};
  for (const auto& c : cases) {
    Host host;
    // An old limit of 9 seconds, so the two cases that switch removal off have to clear it. The
    // wake is expected for them too.
    host.activity.idle_limit = std::chrono::seconds(9);
    host.run(oc::SettingApplied{st::IdleRemoval{c.minutes}});
    EXPECT_EQ(host.activity.idle_limit, c.limit);
    EXPECT_EQ(host.calls.lines, Lines{"activity_wake"});
  }
}

// Narrowing the reach acts on visits already held, not just on later arrivals. This visitor came
// by a link over route 2, which ThisNetwork does not cover, so the visit ends with NotHosting.
TEST(Executor, ReachSettingEndsTheLinkVisitorsItNoLongerReaches) {
  Host host;
  brindlet_admission::VisitRecord visitor;
  visitor.admission.kind = brindlet_admission::LinkKind{"l"};
  visitor.route = 2;
  host.gate.gate.hold_visit("l1", visitor);
  host.run(oc::SettingApplied{st::Reach{brindlet_model::ReachMode::ThisNetwork}});
  EXPECT_EQ(host.calls.lines, Lines{"end_by_key l1 NotHosting"});
  EXPECT_EQ(host.gate.gate.reach(), brindlet_model::ReachMode::ThisNetwork);
}

// The model gives f:b before f:a and the calls keep that order, unsorted. Each call passes on the
// level and flag from the model, so f:a goes out as 0 1: WatchOnly with the flag set.
TEST(Executor, ClipboardChangesRefreshEveryPersonsRightsInRowOrder) {
  Host host;
  host.model.people = {{"f:b", Level::Controller, false}, {"f:a", Level::WatchOnly, true}};
  host.run(oc::SettingApplied{st::Clipboard{true}});
  EXPECT_EQ(host.calls.lines, (Lines{"rights f:b 1 0", "rights f:a 0 1"}));
}

// A person's clipboard choice is remembered for their next arrival; the
// computer's own switch is no person's choice.
TEST(Executor, APersonsClipboardChoiceIsRemembered) {
  Host host;
  std::vector<std::pair<std::string, bool>> remembered;
  host.c.remember_clipboard = [&](std::string_view person, bool on) { remembered.emplace_back(person, on); };
  host.run(oc::SettingApplied{st::PersonClipboard{"f:a", true}});
  host.run(oc::SettingApplied{st::Clipboard{false}});
  host.run(oc::SettingApplied{st::PersonClipboard{"f:a", false}});
  EXPECT_EQ(remembered, (std::vector<std::pair<std::string, bool>>{{"f:a", true}, {"f:a", false}}));
}

// No command here reaches the file once the store refuses. Only SettingApplied and ImportDone log
// it, with exactly one warning; the others leave no line under the store target.
TEST(Executor, OnlyTheSettingAndImportCommandsWarnWhenTheSettingsCannotBeSaved) {
  const struct {
    brindlet_model::ProgramCommand command;
    bool warns;
  } cases[] = {
      {oc::SettingApplied{st::ShowPlaying{true}}, true},
      {oc::ImportDone{"1.2.3"}, true},
      {oc::ShareSound{}, false},
      {oc::MarksSettings{}, false},
      {oc::ScopeChanged{Scope::Everyone}, false},
      {oc::RewindFirstOnTold{}, false},
      {oc::ClipsFolder{"", true}, false},
  };
  for (const auto& c : cases) {
    Host host;
    host.settings.store.refused_in_place = true;
    LogCapture log("store");
    host.run(c.command);
    const auto lines = log.lines();
    if (c.warns) {
      ASSERT_EQ(lines.size(), 1u) << c.command.name();
      EXPECT_TRUE(lines[0].starts_with("warning settings not saved: ")) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.command.name();
    }
    EXPECT_TRUE(host.saved().empty());
  }
  // The change stays in memory.
  Host host;
  host.settings.store.refused_in_place = true;
  host.run(oc::ImportDone{"1.2.3"});
  EXPECT_EQ(host.settings.store.stored.imported_from, "1.2.3");
}

// The record keeps the word and the hub gets milliseconds, with 0 for Never. FakeMarks starts with
// no display, so the first command counts as a change; it then returns the kept value, and the
// repeat adds no third line.
TEST(Executor, MarksFadeWordsAndTheHubsFadeTimes) {
  using brindlet_model::Fade;
  const struct {
    Fade fade;
    std::string word;
    std::uint32_t ms;
  } cases[] = {{Fade::Seconds2, "2s", 2000}, {Fade::Seconds4, "4s", 4000}, {Fade::Seconds8, "8s", 8000}, {Fade::Never, "never", 0}};
  for (const auto& c : cases) {
    Host host;
    host.run(oc::MarksSettings{brindlet_model::MarksSettings{true, true, false, c.fade}});
    EXPECT_EQ(host.settings.store.stored.marks_fade, c.word);
    EXPECT_EQ(host.settings.store.stored.marks_show, true);
    EXPECT_EQ(host.calls.lines, (Lines{"marks_display " + std::to_string(c.ms), "marks_resync"}));
    // The same setting again changes nothing.
    host.run(oc::MarksSettings{brindlet_model::MarksSettings{true, true, false, c.fade}});
    EXPECT_EQ(host.calls.lines.size(), 2u);
  }
}

// The id is 16 random bytes written as 32 lower-case hex digits, leading zeros kept, so bytes 00,
// 01, 02 begin it as 000102. The link is entered first and then started with the same id.
TEST(Executor, ShareClipMakesA32HexLinkIdOrSaysNoServer) {
  Host host;
  host.clips.server_address = "https://clips.example.test";
  host.run(oc::ShareClip{"c1", brindlet_model::Audience::Link});
  EXPECT_EQ(host.calls.lines, (Lines{"enter_link c1 000102030405060708090a0b0c0d0e0f",
                                     "start_link c1 000102030405060708090a0b0c0d0e0f"}));
  brindlet_admission::OsRandom os;
  EXPECT_TRUE(std::regex_match(make_link_id(os), std::regex("[0-9a-f]{32}")));

  host.calls.lines.clear();
  host.clips.takes_link = false;
  host.run(oc::ShareClip{"c1", brindlet_model::Audience::Link});
  EXPECT_EQ(host.calls_of("start_link"), Lines{});

  Host none;
  none.clips.server_address.reset();
  none.run(oc::ShareClip{"c2", brindlet_model::Audience::Link});
  EXPECT_EQ(none.calls.lines, Lines{"clip_failed c2 no_server"});
}

// Scheme and host are compared without regard to case, and a missing port equals 443. Another
// port, plain http, a missing scheme or a missing path is refused. So is a host that merely starts
// with the configured name, and one where that name stands before an @ and is therefore user
// information, not the host.
TEST(Executor, RemoveClipLinkOnlyContactsTheConfiguredClipServer) {
  const struct {
    std::optional<std::string> link;
    bool contacted;
  } cases[] = {
      {"https://clips.example.test/c/abc", true},
      {"HTTPS://Clips.Example.Test:443/c/abc", true},
      {"https://clips.example.test:8443/c/abc", false},
      {"https://evil.test/c/abc", false},
      {"https://clips.example.test@evil.test/c/abc", false},
      {"http://clips.example.test/c/abc", false},
      {"https://clips.example.test.evil.test/c", false},
      {"https://clips.example.test", false},
      {"clips.example.test/c/abc", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    Host host;
    host.clips.server_address = "https://clips.example.test";
    host.run(oc::ClipGone{"c1", c.link});
    EXPECT_EQ(host.calls_of("start_removal").size(), c.contacted ? 1u : 0u) << c.link.value_or("(none)");
  }
}

// An empty folder name stands for clips_default_folder, which Host sets to clips in its scratch
// folder. The count of 2 and the 40 MB that set_folder returns are handed on to the model.
TEST(Executor, ClipsFolderIsSavedAndCountedWithTheDefaultForAnEmptyFolder) {
  Host host;
  host.run(oc::ClipsFolder{"", true});
  ASSERT_TRUE(host.settings.store.stored.rewind.has_value());
  EXPECT_TRUE(host.settings.store.stored.rewind->save_to_disk);
  EXPECT_EQ(host.calls.lines, (Lines{"set_folder " + (host.folder / "clips").string(), "clips_counted 2 40"}));
}

}  // namespace
}  // namespace brindlet_app_host::executor::test

namespace brindlet_app_host::executor::test {
namespace {

struct FakeUpdater final : Updater {
  explicit FakeUpdater(Calls& calls) : calls(calls) {}
  void check() override { calls.add("update_check"); }
  // An empty outcome means the update was taken over; a text is the reason it was not.
  std::optional<std::string> hand_over(std::string_view version) override {
    calls.add("hand_over " + std::string(version));
    return outcome;
  }
  void not_handed_over(std::string_view version, std::string_view why) override {
    calls.add("not_handed_over " + std::string(version) + " " + std::string(why));
  }
  std::optional<std::string> outcome;
  Calls& calls;
};

// The answer of hand_over decides: when it is empty the run ends as an update; with a reason the
// run goes on, the updater is told through not_handed_over and one warning is logged.
TEST(Executor, RestartAndUpdateEndTheRunAndAFailedHandOverKeepsItRunning) {
  namespace oc = brindlet_model::outcome;
  std::vector<std::string> endings;
  const auto track_endings = [&endings](Host& host) {
    host.c.end_run = [&endings](Ending e) { endings.push_back(e == Ending::Restart ? "restart" : e == Ending::Update ? "update" : "stop"); };
  };
  {
    Host host;  // without an updater nothing happens
    track_endings(host);
    // The updater pointer is left null: applying and checking are ignored, while Restart needs no
    // updater and still ends the run.
    host.run(oc::ApplyUpdate{"1.0.0"});
    host.run(oc::CheckUpdates{});
    host.run(oc::Restart{});
    EXPECT_EQ(endings, std::vector<std::string>{"restart"});
    EXPECT_TRUE(host.calls.lines.empty());
  }
  endings.clear();
  {
    Host host;
    FakeUpdater updater(host.calls);
    host.c.updater = &updater;
    track_endings(host);
    host.run(oc::CheckUpdates{});
    host.run(oc::ApplyUpdate{"1.0.0"});
    EXPECT_EQ(endings, std::vector<std::string>{"update"});

    endings.clear();
    updater.outcome = "no_write";
    LogCapture log("update");
    host.run(oc::ApplyUpdate{"1.0.1"});
    EXPECT_TRUE(endings.empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning 1.0.1 was not handed over: no_write"});
    EXPECT_EQ(host.calls.lines, (std::vector<std::string>{"update_check", "hand_over 1.0.0", "hand_over 1.0.1",
                                                          "not_handed_over 1.0.1 no_write"}));
  }
}

}  // namespace
}  // namespace brindlet_app_host::executor::test

#include <brindlet_model/grant.hpp>

namespace brindlet_app_host::executor::test {
namespace {

// The clips folder reaches the executor only from `clips.set`, which a guest's
// grant does not allow: where clip files are written stays the owner's choice.
TEST(Executor, OnlyTheOwnersGrantMayQueueTheClipsFolder) {
  // Checks the grant itself, with no executor involved. The two command names differ by little:
  // clips.set is refused and clip.make allowed.
  const brindlet_model::Grant guest = brindlet_model::host::guest_grant("f:guest");
  EXPECT_FALSE(guest.allows_command("clips.set"));
  EXPECT_TRUE(guest.allows_command("clip.make"));  // what a guest may do with clips
}

}  // namespace
}  // namespace brindlet_app_host::executor::test
