// The tray's description, its JSON form, its actions with their confirmations
// (commands recorded by the model-link double), the refresh with its one
// automatic restart, and the pictures.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>

#include "brindlet_shell/door.hpp"
#include "brindlet_shell/login.hpp"
#include "brindlet_shell/main.hpp"
#include "brindlet_shell/model_commands.hpp"
#include "brindlet_shell/tray.hpp"
#include "support/recording_steps.hpp"
#include "support/scripted_link.hpp"
#include "support/temp_folder.hpp"

namespace tray_test {

using namespace brindlet_shell;
using namespace std::chrono_literals;
using app::TrayPerson;
using app::TrayState;
using nlohmann::json;
using tray::TrayStatus;
namespace fs = std::filesystem;

/// A description as one line per entry: "---", "# heading", or
/// "id label" with " [off]" when disabled and " [x]"/" [ ]" for a check.
std::vector<std::string> lines_of(const app::TrayModel& m) {
  // Entries keep their order, and neighbouring separators are not merged, so a test sees exactly
  // what the description holds.
  std::vector<std::string> out;
  for (const auto& item : m.items) {
    switch (item.kind) {
      case tray::TrayItem::Kind::separator: out.emplace_back("---"); break;
      case tray::TrayItem::Kind::heading: out.push_back("# " + item.label); break;
      case tray::TrayItem::Kind::item: {
        std::string line = item.id + " " + item.label;
        if (!item.enabled) line += " [off]";
        // The mark is optional: no value means a plain entry, false means an unticked check. It
        // comes after the disabled note, so a disabled, unticked row reads "scope.off Off [off] [
        // ]".
        if (item.checked) line += *item.checked ? " [x]" : " [ ]";
        out.push_back(std::move(line));
      }
    }
  }
  return out;
}

TrayPerson person(std::string name, std::string came_by, std::optional<std::string> level = std::nullopt,
                  std::optional<std::string> ask = std::nullopt, bool controls_off = false) {
  // The id is derived from the name, "id-Ana" for Ana, so people in one list need different names
  // to have different ids.
  return TrayPerson{"id-" + name, name, std::move(came_by), std::move(level), std::move(ask), controls_off};
}

TrayState linked(std::string scope, std::vector<TrayPerson> people = {}) {
  TrayState s;
  s.linked = true;
  s.scope = std::move(scope);
  s.people = std::move(people);
  // Every right is granted here, and a case takes away those it wants missing. The host revision
  // is left unset, which later shows as "-" in the commands sent.
  s.may_set = s.may_step_down = s.may_copy = s.may_clip = s.may_clear = true;
  return s;
}

// The cases fill these fields by position, so their order matters. An empty state stands for no
// report from the host at all.
struct DescribeCase {
  std::string name;
  std::optional<TrayState> state;
  TrayStatus status = TrayStatus::answering;
  std::optional<app::PendingConfirmation> pending;
  bool login_on = false;
  std::optional<std::string> link_copy;
  std::string tooltip;
  tray::TrayIcon icon = tray::TrayIcon::paused;
  std::vector<std::string> lines;
};

// The closing rows of a linked menu with login off and no quit waiting for confirmation. Without a
// link the join row is missing, so those cases spell out their ends.
const std::vector<std::string> kTail{"join Join with a link or ID…", "---", "login Open at login [ ]",
                                     "quit Quit brindlet"};

// The head is taken by value and extended. The quit confirmation passes its own tail, because it
// changes the last rows.
std::vector<std::string> with_tail(std::vector<std::string> head, const std::vector<std::string>& tail = kTail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

std::vector<DescribeCase> describe_cases() {
  std::vector<DescribeCase> cases;
  const std::vector<std::string> scopes_everyone{"# Who can connect", "scope.off Off [ ]", "scope.only_me Only me [ ]",
                                                 "scope.everyone Everyone [x]"};
  // Builds the opening shared by linked menus: the heading, the open row, a separator and then the
  // given scope rows.
  auto head = [](const std::string& heading, const std::vector<std::string>& scopes) {
    std::vector<std::string> out{"# " + heading, "open Open brindlet", "---"};
    out.insert(out.end(), scopes.begin(), scopes.end());
    return out;
  };
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // Without a link the scope, sharing and join rows all drop out, but both separators stay, hence
  // two in a row. This is also the case with login ticked.
  cases.push_back({"absent", std::nullopt, TrayStatus::absent, std::nullopt, true, std::nullopt,
                   "brindlet is not running on this computer.", tray::TrayIcon::paused,
                   {"# brindlet is not running on this computer.", "start Start brindlet", "open Open brindlet", "---",
                    "---", "login Open at login [x]", "quit Quit brindlet"}});
  cases.push_back({"starting", std::nullopt, TrayStatus::starting, std::nullopt, false, std::nullopt,
                   "brindlet · Starting", tray::TrayIcon::paused,
                   {"# Starting", "open Open brindlet", "---", "---", "login Open at login [ ]", "quit Quit brindlet"}});
  // A report that says the link is down reads like none at all.
  TrayState unlinked = linked("everyone", {person("Ana", "friend", "control")});
  // Ana has control and the scope is everyone, yet none of that may reach the heading or the icon
  // once the link flag is false.
  unlinked.linked = false;
  cases.push_back({"waiting", unlinked, TrayStatus::waiting, std::nullopt, false, std::nullopt,
                   "brindlet · Checking brindlet.", tray::TrayIcon::paused,
                   {"# Checking brindlet.", "open Open brindlet", "---", "---", "login Open at login [ ]",
                    "quit Quit brindlet"}});
  // A silent host gets a restart row where an absent one gets a start row. Both tooltips are the
  // bare sentence, without the "brindlet · " prefix of the other states.
  cases.push_back({"silent", std::nullopt, TrayStatus::silent, std::nullopt, false, std::nullopt,
                   "brindlet isn't responding.", tray::TrayIcon::paused,
                   {"# brindlet isn't responding.", "restart Restart brindlet", "open Open brindlet", "---", "---",
                    "login Open at login [ ]", "quit Quit brindlet"}});

  // Everyone is live even with nobody connected. Stop is missing although stepping down is
  // allowed, since there is nobody to stop for, and the Rewind rows are missing because Rewind is
  // off.
  cases.push_back({"everyone_nobody", linked("everyone"), TrayStatus::answering, std::nullopt, false, std::nullopt,
                   "brindlet · Everyone · Friends and people with your link can connect", tray::TrayIcon::live,
                   with_tail(plus(head("Everyone · Friends and people with your link can connect", scopes_everyone),
                                  {"---", "copy Copy link"}))});

  // With hosting off, the heading leaves out people, pause and Rewind, and the copy and line rows
  // go although copying is allowed. Stop remains because people are still connected. The 12
  // seconds held enable the clip row, and the missing right to clear removes the forget row.
  TrayState off = linked("off", {person("Ana", "friend", "watch_only"), person("Pad", "own_device")});
  off.paused = true;
  off.rewind_on = true;
  off.held_s = 12;
  off.may_clear = false;
  cases.push_back({"off_with_people", off, TrayStatus::answering, std::nullopt, false, std::nullopt,
                   "brindlet · Nobody can connect", tray::TrayIcon::paused,
                   with_tail(plus(head("Nobody can connect", {"# Who can connect", "scope.off Off [x]",
                                                              "scope.only_me Only me [ ]", "scope.everyone Everyone [ ]"}),
                                  {"stop Stop", "---", "clip Clip the last 30 seconds"}))});

  // Phone and Tablet make the two devices. Tablet has control too but is an own device, so only
  // Ana is named.
  TrayState only_me = linked("only_me", {person("Phone", "own_device"), person("Ana", "friend", "control"),
                                         person("Tablet", "own_device", "control")});
  // Losing the right to set disables the scope rows without removing them, and the tick on the
  // current scope stays.
  only_me.may_set = false;
  cases.push_back({"only_me_devices_and_control", only_me, TrayStatus::answering, std::nullopt, false, std::nullopt,
                   "brindlet · Only me · 2 of your devices are connected · Ana has control", tray::TrayIcon::live,
                   with_tail(plus(head("Only me · 2 of your devices are connected · Ana has control",
                                       {"# Who can connect", "scope.off Off [off] [ ]", "scope.only_me Only me [off] [x]",
                                        "scope.everyone Everyone [off] [ ]"}),
                                  {"stop Stop", "---", "line Show who is connected"}))});

  // One device takes the singular wording. Without the right to step down the stop row disappears
  // instead of being disabled.
  TrayState one_device = linked("only_me", {person("Phone", "own_device")});
  one_device.may_step_down = false;
  cases.push_back({"only_me_one_device", one_device, TrayStatus::answering, std::nullopt, false, std::nullopt,
                   "brindlet · Only me · 1 of your devices is connected", tray::TrayIcon::live,
                   with_tail(plus(head("Only me · 1 of your devices is connected",
                                       {"# Who can connect", "scope.off Off [ ]", "scope.only_me Only me [x]",
                                        "scope.everyone Everyone [ ]"}),
                                  {"---", "line Show who is connected"}))});

  // A request outranks the pause for the icon, which is waiting, while the heading still ends in
  // "Paused".
  TrayState asker = linked("everyone", {person("Bo", "link", std::nullopt, "controller")});
  asker.paused = true;
  asker.may_copy = false;
  asker.may_step_down = false;
  cases.push_back({"one_asker_paused", asker, TrayStatus::answering, std::nullopt, false, std::nullopt,
                   "brindlet · Everyone · 1 person connected · Bo asks for a controller · Paused",
                   tray::TrayIcon::waiting,
                   with_tail(plus(head("Everyone · 1 person connected · Bo asks for a controller · Paused",
                                       scopes_everyone),
                                  {"---", "line Show who is connected"}))});

  // Two requests are counted instead of named, and they push Ana's control out of the heading. Ana
  // is still one of the three people connected.
  TrayState two_askers = linked("everyone", {person("Ana", "friend", "control"),
                                             person("Bo", "link", std::nullopt, "mouse_and_keys"),
                                             person("Cy", "link", std::nullopt, "point_and_draw")});
  // Rewind is on but no held seconds are given, so its two rows are shown disabled instead of left
  // out.
  two_askers.rewind_on = true;
  two_askers.may_copy = false;
  two_askers.may_step_down = false;
  cases.push_back({"two_askers_rewind_nothing_held", two_askers, TrayStatus::answering, std::nullopt, false,
                   std::nullopt, "brindlet · Everyone · 3 people connected · 2 ask for more · Rewind is on",
                   tray::TrayIcon::waiting,
                   with_tail(plus(head("Everyone · 3 people connected · 2 ask for more · Rewind is on",
                                       scopes_everyone),
                                  {"---", "line Show who is connected", "clip Clip the last 30 seconds [off]",
                                   "forget Clear what Rewind kept [off]"}))});

  // "wings" is no known request, so the wording falls back to "asks for more". Bo is not an own
  // device, so the device count is zero and the general sentence for only me appears.
  TrayState odd_ask = linked("only_me", {person("Bo", "link", std::nullopt, "wings")});
  odd_ask.may_step_down = false;
  odd_ask.may_copy = false;
  cases.push_back({"unknown_ask_and_no_own_device", odd_ask, TrayStatus::answering, std::nullopt, false, std::nullopt,
                   "brindlet · Only me · Only your own devices can connect · Bo asks for more",
                   tray::TrayIcon::waiting,
                   with_tail(plus(head("Only me · Only your own devices can connect · Bo asks for more",
                                       {"# Who can connect", "scope.off Off [ ]", "scope.only_me Only me [x]",
                                        "scope.everyone Everyone [ ]"}),
                                  {"---", "line Show who is connected"}))});

  // All three have the control level, but Cy's controls are switched off, so the heading counts
  // two.
  TrayState controllers = linked("everyone", {person("Ana", "friend", "control"), person("Bo", "friend", "control"),
                                              person("Cy", "friend", "control", std::nullopt, true)});
  controllers.may_copy = false;
  controllers.may_step_down = false;
  cases.push_back({"two_in_control", controllers, TrayStatus::answering, std::nullopt, false, std::nullopt,
                   "brindlet · Everyone · 3 people connected · 2 in control", tray::TrayIcon::live,
                   with_tail(plus(head("Everyone · 3 people connected · 2 in control", scopes_everyone),
                                  {"---", "line Show who is connected"}))});

  // A squad without a name reads like no squad at all. With nobody connected and no right to copy,
  // the separator is left with nothing between it and the join row.
  TrayState empty_squad = linked("everyone");
  empty_squad.because_kind = "squad";
  empty_squad.because_name = "";
  empty_squad.may_copy = false;
  cases.push_back({"squad_without_name", empty_squad, TrayStatus::answering, std::nullopt, false, std::nullopt,
                   "brindlet · Everyone · Friends and people with your link can connect", tray::TrayIcon::live,
                   with_tail(plus(head("Everyone · Friends and people with your link can connect", scopes_everyone),
                                  {"---"}))});

  // In everyone an own device counts as a person, unlike in only me, where devices are counted
  // apart. The squad's name takes its place before that count.
  TrayState squad = linked("everyone", {person("Phone", "own_device")});
  squad.because_kind = "squad";
  squad.because_name = "Crew";
  squad.may_copy = false;
  squad.may_step_down = false;
  cases.push_back({"squad_named", squad, TrayStatus::answering, std::nullopt, false, std::nullopt,
                   "brindlet · Everyone · Sharing in Crew · 1 person connected", tray::TrayIcon::live,
                   with_tail(plus(head("Everyone · Sharing in Crew · 1 person connected", scopes_everyone),
                                  {"---", "line Show who is connected"}))});

  // The quit row turns into its confirmation and keeps its place, with cancel after it. The empty
  // text is shown as given, which leaves a trailing space after the identifier.
  TrayState alone = linked("only_me");
  cases.push_back({"quit_confirmation_with_empty_text", alone, TrayStatus::answering,
                   app::PendingConfirmation{"quit", "", "off", std::nullopt}, false, std::nullopt,
                   "brindlet · Only me · Only your own devices can connect", tray::TrayIcon::idle,
                   with_tail(plus(head("Only me · Only your own devices can connect",
                                       {"# Who can connect", "scope.off Off [ ]", "scope.only_me Only me [x]",
                                        "scope.everyone Everyone [ ]"}),
                                  {"---"}),
                             {"join Join with a link or ID…", "---", "login Open at login [ ]", "quit.confirm ",
                              "cancel Cancel"})});

  // The confirmation replaces the off row and has no tick, while cancel comes after all three
  // scope rows. The "network" outcome replaces the copy row's label and disables it.
  TrayState three = linked("everyone", {person("Ana", "friend"), person("Bo", "friend"), person("Cy", "link")});
  cases.push_back({"scope_confirmation_and_copy_outcome", three, TrayStatus::answering,
                   app::PendingConfirmation{"scope.off", "Turn hosting off · 3 people will be disconnected", "off", 7},
                   false, "network", "brindlet · Everyone · 3 people connected", tray::TrayIcon::live,
                   with_tail({"# Everyone · 3 people connected", "open Open brindlet", "---", "# Who can connect",
                              "scope.off.confirm Turn hosting off · 3 people will be disconnected",
                              "scope.only_me Only me [ ]", "scope.everyone Everyone [x]", "cancel Cancel", "stop Stop",
                              "---", "line Show who is connected",
                              "copy Copied. This link only works on your network. [off]"})});

  // The scope rows stay as they were. The stop row alone becomes the confirmation, with cancel
  // directly under it.
  TrayState one_friend = linked("everyone", {person("Ana", "friend")});
  one_friend.may_copy = false;
  cases.push_back({"stop_confirmation", one_friend, TrayStatus::answering,
                   app::PendingConfirmation{"stop", "Go back to Only me · Ana will be disconnected", "only_me", 3},
                   false, std::nullopt, "brindlet · Everyone · 1 person connected", tray::TrayIcon::live,
                   with_tail(plus(head("Everyone · 1 person connected", scopes_everyone),
                                  {"stop.confirm Go back to Only me · Ana will be disconnected", "cancel Cancel", "---",
                                   "line Show who is connected"}))});
  return cases;
}

TEST(TrayDescribe, EveryStateAndEdgeGivesItsMenu) {
  for (const auto& c : describe_cases()) {
    SCOPED_TRACE(c.name);
    // The optional is handed over as a pointer, with null for no confirmation.
    const auto model = tray::describe(c.state, c.status, c.pending ? &*c.pending : nullptr, c.login_on, c.link_copy);
    EXPECT_EQ(lines_of(model), c.lines);
    EXPECT_EQ(model.tooltip, c.tooltip);
    // Comparing the words instead of the enum values makes a failure readable.
    EXPECT_EQ(tray::icon_word(model.icon), tray::icon_word(c.icon));
  }
}

TEST(TrayDescribe, TheJsonFormHasSortedKeysAndChecksOnlyWhereShown) {
  TrayState s = linked("everyone", {person("Ana", "friend")});
  // Dropping these two rights removes the stop and copy rows, which keeps the expected text below
  // short.
  s.may_step_down = s.may_copy = false;
  const auto model = tray::describe(s, TrayStatus::answering, nullptr, true, std::nullopt);
  // The whole text is compared, so key order counts: the JSON library sorts object keys, giving
  // icon, items, tooltip. The "checked" key appears on the scope and login rows and is absent
  // elsewhere, not null.
  EXPECT_EQ(tray::model_json(model).dump(),
            R"({"icon":"live","items":[{"heading":"Everyone · 1 person connected"},)"
            R"({"enabled":true,"id":"open","label":"Open brindlet"},{"separator":true},{"heading":"Who can connect"},)"
            R"({"checked":false,"enabled":true,"id":"scope.off","label":"Off"},)"
            R"({"checked":false,"enabled":true,"id":"scope.only_me","label":"Only me"},)"
            R"({"checked":true,"enabled":true,"id":"scope.everyone","label":"Everyone"},{"separator":true},)"
            R"({"enabled":true,"id":"line","label":"Show who is connected"},)"
            R"({"enabled":true,"id":"join","label":"Join with a link or ID…"},{"separator":true},)"
            R"({"checked":true,"enabled":true,"id":"login","label":"Open at login"},)"
            R"({"enabled":true,"id":"quit","label":"Quit brindlet"}],"tooltip":"brindlet · Everyone · 1 person connected"})");
}

TEST(TrayDescribe, WhoIsLostAndItsWords) {
  const std::vector<TrayPerson> people{person("Phone", "own_device"), person("Ana", "friend"), person("Bo", "link")};
  // Going to only me keeps own devices, going to off loses them too, and going to everyone loses
  // nobody. The order of the list is kept.
  EXPECT_EQ(tray::who_is_lost("only_me", people), (std::vector<TrayPerson>{people[1], people[2]}));
  EXPECT_EQ(tray::who_is_lost("off", people), people);
  EXPECT_TRUE(tray::who_is_lost("everyone", people).empty());
  // One person is named and several are counted, own devices included: these three give "3
  // people".
  EXPECT_EQ(tray::who_words({people[1]}), "Ana");
  EXPECT_EQ(tray::who_words(people), "3 people");
}

/// A shell with the model-link double, offscreen, its log kept.
struct TrayActions : ::testing::Test {
  void SetUp() override {
    // The lock guards the log when a line comes from a thread other than the test's. Each line
    // must parse as JSON, or the parse throws.
    main::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      log.push_back(json::parse(line));
    });
    app.started_at = app::Clock::now();
    app.offscreen = true;
    app.host_state = app::HostState::running;
    login::use_journey(login::JourneyStandIn{folder.path, {}});
  }
  void TearDown() override {
    app.model_commands.reset();
    login::use_journey(std::nullopt);
    main::set_log_sink({});
  }

  // The state is set directly instead of being reported over the link, so the tests need not wait
  // for a first report.
  void link_up(TrayState state) {
    app.tray_state = std::move(state);
    auto spawned = app::spawn_model_link(loop.proxy(), link.body());
    ASSERT_TRUE(spawned.has_value());
    app.model_commands = std::move(*spawned);
  }
  /// What the double was sent, once the link has ended: "kind name args if_rev".
  std::vector<std::string> sent() {
    // Dropping the commands ends the link, after which the double's record is complete. Nothing
    // can be sent afterwards, so a test calls this once, at its end.
    app.model_commands.reset();
    std::vector<std::string> out;
    for (const auto& message : link.received()) {
      if (const auto* c = std::get_if<app::ModelCommand>(&message)) {
        // A command without a revision ends in "-", which tells it apart from one that carries a
        // number.
        out.push_back(c->kind + " " + c->name + " " + c->args.dump() + " " +
                      (c->if_rev ? std::to_string(*c->if_rev) : "-"));
      }
    }
    return out;
  }
  std::vector<std::string> menu() const { return app.tray_model ? lines_of(*app.tray_model) : std::vector<std::string>{}; }
  // Matching lines are copied under the lock, so the caller can read them freely. A line without
  // an event name matches no real event.
  std::vector<json> records(std::string_view event) {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    for (const auto& l : log) {
      if (l.value("event", "") == event) out.push_back(l);
    }
    return out;
  }

  test_support::TempFolder folder;
  std::mutex mutex;
  std::vector<json> log;
  app::EventLoop loop;
  app::ShellApp app;
  // The double is declared after the app and so is destroyed before it. The teardown has to end
  // the app's link by then.
  test_support::ScriptedLink link;
  test_support::RecordingSteps steps;
};

TEST_F(TrayActions, StopWithOnlyOwnDevicesStepsDownAtOnce) {
  TrayState s = linked("everyone", {person("Phone", "own_device")});
  // The revision is known, yet the command below carries none: it is added only when the user
  // confirmed something they were shown.
  s.host_rev = 9;
  link_up(s);
  tray::act(app, steps, "stop");
  EXPECT_EQ(app.confirmation, nullptr);
  // Stepping down goes to only me, where Phone may stay, so nobody is lost and there is nothing to
  // ask.
  EXPECT_EQ(sent(), (std::vector<std::string>{"step_down hosting.step_down {} -"}));
}

TEST_F(TrayActions, StopWithAFriendAsksThenTheConfirmationCarriesItsRevision) {
  TrayState s = linked("everyone", {person("Phone", "own_device"), person("Ana", "friend")});
  s.host_rev = 41;
  link_up(s);
  tray::act(app, steps, "stop");
  ASSERT_NE(app.confirmation, nullptr);
  // The confirmation holds the item, its text, the scope it leads to and the revision at the time
  // of asking. Phone keeps its place in only me, so only Ana is named.
  EXPECT_EQ(*app.confirmation,
            (app::PendingConfirmation{"stop", "Go back to Only me · Ana will be disconnected", "only_me", 41}));
  const auto shown = menu();
  const auto at = std::find(shown.begin(), shown.end(), "stop.confirm Go back to Only me · Ana will be disconnected");
  ASSERT_NE(at, shown.end());
  EXPECT_EQ(*(at + 1), "cancel Cancel");

  app.tray_state->host_rev = 42;  // the host moved on meanwhile: the command says what was seen
  tray::act(app, steps, "stop.confirm");
  EXPECT_EQ(app.confirmation, nullptr);
  // The command carries 41 from the confirmation, not the state's 42, so the host can tell that it
  // rests on an older view.
  EXPECT_EQ(sent(), (std::vector<std::string>{"step_down hosting.step_down {} 41"}));
}

TEST_F(TrayActions, OffWithThreePeopleAsksInItsRowAndTheConfirmationSetsWithItsRevision) {
  // Phone is an own device but still counts here, because off disconnects everybody: two friends
  // and one device make three.
  TrayState s = linked("everyone", {person("Ana", "friend"), person("Bo", "friend"), person("Phone", "own_device")});
  s.host_rev = 5;
  link_up(s);
  tray::act(app, steps, "scope.off");
  const auto shown = menu();
  EXPECT_NE(std::find(shown.begin(), shown.end(), "scope.off.confirm Turn hosting off · 3 people will be disconnected"),
            shown.end());
  EXPECT_NE(std::find(shown.begin(), shown.end(), "cancel Cancel"), shown.end());
  tray::act(app, steps, "scope.off.confirm");
  // The scope to set comes from the confirmation, as does the revision 5.
  EXPECT_EQ(sent(), (std::vector<std::string>{R"(scope hosting.set {"scope":"off"} 5)"}));
}

TEST_F(TrayActions, TheCheckedScopeAndAScopeThatLosesNobodyAreSetWithoutAsking) {
  link_up(linked("everyone", {person("Ana", "friend")}));
  // The scope is already everyone. The command goes out all the same and nothing is asked,
  // although Ana is connected.
  tray::act(app, steps, "scope.everyone");
  EXPECT_EQ(app.confirmation, nullptr);
  app.tray_state->scope = "only_me";
  // With only an own device left, neither staying in only me nor widening to everyone loses
  // anybody, so both commands go out unasked.
  app.tray_state->people = {person("Phone", "own_device")};
  tray::act(app, steps, "scope.only_me");
  tray::act(app, steps, "scope.everyone");
  EXPECT_EQ(app.confirmation, nullptr);
  EXPECT_EQ(sent(), (std::vector<std::string>{R"(scope hosting.set {"scope":"everyone"} -)",
                                              R"(scope hosting.set {"scope":"only_me"} -)",
                                              R"(scope hosting.set {"scope":"everyone"} -)"}));
}

TEST_F(TrayActions, AnyOtherItemDropsTheConfirmationBeforeActing) {
  link_up(linked("everyone", {person("Ana", "friend")}));
  struct Case {
    std::string item;
    std::vector<std::string> sent;
    std::vector<std::string> steps;
  };
  // Each case gives an item, the commands it sends and the steps it calls. The unknown identifier
  // and cancel do nothing beyond dropping the confirmation.
  const std::vector<Case> cases{
      {"open", {}, {"show_main"}},
      {"copy", {"link_copy link.copy {} -"}, {}},
      {"clip", {"clip clip.make {} -"}, {}},
      {"forget", {"forget rewind.clear {} -"}, {}},
      {"no-such-item", {}, {}},
      {"cancel", {}, {}},
  };
  std::vector<std::string> all_sent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // Every round starts by asking again, since the round before dropped its confirmation. Ana
    // would be lost, so off must ask.
    tray::act(app, steps, "scope.off");
    ASSERT_NE(app.confirmation, nullptr);
    // Asking may itself have called steps, so they are cleared to leave just those of the item
    // under test.
    steps.calls.clear();
    tray::act(app, steps, c.item);
    EXPECT_EQ(app.confirmation, nullptr);
    EXPECT_EQ(steps.calls, c.steps);
    // The expected commands are gathered and compared after the loop, because reading what was
    // sent ends the link.
    all_sent.insert(all_sent.end(), c.sent.begin(), c.sent.end());
    // The menu shows the plain row again.
    const auto shown = menu();
    EXPECT_NE(std::find(shown.begin(), shown.end(), "scope.off Off [ ]"), shown.end());
  }
  EXPECT_EQ(sent(), all_sent);
}

TEST_F(TrayActions, AConfirmationWithoutOneToTakeSendsNothing) {
  link_up(linked("everyone", {person("Ana", "friend")}));
  // No confirmation is pending, so an identifier ending in ".confirm" is ignored instead of being
  // treated as the plain action. Otherwise a stale menu entry could disconnect people unasked.
  tray::act(app, steps, "stop.confirm");
  tray::act(app, steps, "scope.only_me.confirm");
  EXPECT_TRUE(sent().empty());
}

TEST_F(TrayActions, QuitWhileUnlinkedEndsAtOnce) {
  const auto before = app::Clock::now();
  // No link was made and no state set, so there is no scope to change first and no reason to wait.
  tray::act(app, steps, "quit");
  ASSERT_TRUE(app.quit_at.has_value());
  // Together the two bounds place the quit time within the call itself, which leaves no room for a
  // delay.
  EXPECT_LE(*app.quit_at, app::Clock::now());
  EXPECT_GE(*app.quit_at, before);
}

TEST_F(TrayActions, QuitWithPeopleInEveryoneAsksThenGoesBackToOnlyMeAndWaitsTwoSeconds) {
  link_up(linked("everyone", {person("Ana", "friend"), person("Bo", "link")}));
  tray::act(app, steps, "quit");
  EXPECT_FALSE(app.quit_at.has_value());
  const auto shown = menu();
  ASSERT_GE(shown.size(), 2u);
  // The confirmation takes the quit row's place, next to last, and cancel closes the menu.
  EXPECT_EQ(shown[shown.size() - 2], "quit.confirm Quit brindlet · 2 people will be disconnected");
  EXPECT_EQ(shown.back(), "cancel Cancel");

  const auto before = app::Clock::now();
  tray::act(app, steps, "quit.confirm");
  ASSERT_TRUE(app.quit_at.has_value());
  // The deadline is the moment of the call plus two seconds. That moment lies between the two
  // clock readings, so the bounds hold however slow the machine is.
  EXPECT_GE(*app.quit_at, before + 2s);
  EXPECT_LE(*app.quit_at, app::Clock::now() + 2s);
  // The command sets the scope but has the kind "quit", so its answer can be told apart from that
  // of an ordinary scope change.
  EXPECT_EQ(sent(), (std::vector<std::string>{R"(quit hosting.set {"scope":"only_me"} -)"}));
}

TEST_F(TrayActions, QuitInOnlyMeOrWithoutTheRightToSetEndsAtOnce) {
  TrayState s = linked("everyone");
  // Without the right to set there is no scope change to send, so there is no answer to wait for
  // even though the scope is everyone.
  s.may_set = false;
  link_up(s);
  tray::act(app, steps, "quit");
  ASSERT_TRUE(app.quit_at.has_value());
  EXPECT_LE(*app.quit_at, app::Clock::now());
  EXPECT_TRUE(sent().empty());
}

/// The loop with the tray's menu choices; the answer to the scope change a
/// quit sends lets the quit go on at once, as the loop's answer handling does.
struct QuitSteps : test_support::RecordingSteps {
  void handle(app::ShellApp& a, app::ShellEvent& event) override {
    if (auto* chosen = std::get_if<app::TrayMenu>(&event)) tray::act(a, *this, chosen->item);
    // The kind is read only after the pointer is known to be set. Answers to other commands leave
    // the quit alone.
    if (auto* answer = std::get_if<app::ModelAnswer>(&event); answer && answer->kind == app::command_kind::quit) {
      // An answer only shortens a wait that is already running. It never starts a quit, so it has
      // no effect when none is under way.
      if (a.quit_at) a.quit_at = app::Clock::now();
    }
  }
};

TEST_F(TrayActions, AConfirmedQuitEndsTheLoopTwoSecondsLaterWithoutAnAnswer) {
  link_up(linked("everyone", {person("Ana", "friend")}));
  QuitSteps quit_steps;
  // Both choices are queued before the loop runs. Their order matters, since the second needs the
  // confirmation the first one makes.
  loop.proxy().post(app::TrayMenu{"quit"});
  loop.proxy().post(app::TrayMenu{"quit.confirm"});
  const auto start = app::Clock::now();
  EXPECT_EQ(loop.run(app, quit_steps), 0);
  const auto took = app::Clock::now() - start;
  // This test really waits. The double has no answer prepared, so the full two seconds must pass,
  // and the upper limit leaves one second for a slow machine.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3s);
  // Two menu choices led to this quit, but it is recorded once.
  ASSERT_EQ(records("quit_asked").size(), 1u);
  EXPECT_EQ(records("quit_asked")[0]["by"], "tray");
  EXPECT_EQ(sent(), (std::vector<std::string>{R"(quit hosting.set {"scope":"only_me"} -)"}));
}

TEST_F(TrayActions, AConfirmedQuitEndsAtOnceWhenTheHostAnswers) {
  // The answer is prepared before the link starts, so the double has it ready when the quit
  // command arrives.
  link.answers.emplace(std::string(app::command_kind::quit), brindlet_model::Value());
  link_up(linked("everyone", {person("Ana", "friend")}));
  QuitSteps quit_steps;
  loop.proxy().post(app::TrayMenu{"quit"});
  loop.proxy().post(app::TrayMenu{"quit.confirm"});
  const auto start = app::Clock::now();
  EXPECT_EQ(loop.run(app, quit_steps), 0);
  // The limit lies well under the two-second wait, so the loop can meet it only if the answer cut
  // the wait short.
  EXPECT_LT(app::Clock::now() - start, 1s);
  EXPECT_EQ(records("quit_asked").size(), 1u);
}

TEST_F(TrayActions, LoginFlipsTheItemAndReadsItBack) {
  // Each choice flips the stored setting, and the app's flag must agree with the file afterwards.
  // No link is needed.
  tray::act(app, steps, "login");
  EXPECT_TRUE(app.login_item);
  EXPECT_TRUE(fs::exists(folder.path / "login-on"));
  tray::act(app, steps, "login");
  EXPECT_FALSE(app.login_item);
  EXPECT_FALSE(fs::exists(folder.path / "login-on"));
}

TEST_F(TrayActions, OpenJoinAndLineShowTheMainWindowAtTheirPlaces) {
  // The override keeps the place given to the main window, so "no place" can be told apart from an
  // empty one.
  struct PlaceSteps : test_support::RecordingSteps {
    std::vector<std::optional<std::string>> places;
    void show_main(app::ShellApp&, const std::optional<std::string>& place) override { places.push_back(place); }
  } places;
  for (const char* id : {"open", "join", "line"}) tray::act(app, places, id);
  // Open names no place, join uses its own identifier, and line leads to "pc.people".
  EXPECT_EQ(places.places, (std::vector<std::optional<std::string>>{std::nullopt, "join", "pc.people"}));
}

// The refresh, offscreen: the description is logged, and only when it changed.
TEST_F(TrayActions, TwoUnchangedRefreshesLogNothingAndEachChangeOneLine) {
  // No link is needed: with an absent host the description depends on the host state and the login
  // flag.
  app.host_state = app::HostState::absent;
  tray::refresh(app, steps);
  tray::refresh(app, steps);
  ASSERT_EQ(records("tray_set").size(), 1u);
  const json first = records("tray_set")[0];
  // The time differs from run to run, so only its type is checked.
  EXPECT_TRUE(first["ms"].is_number_float());
  EXPECT_EQ(first["tray"], tray::model_json(*app.tray_model));
  EXPECT_EQ(first["tray"]["items"][0]["heading"], "brindlet is not running on this computer.");

  app.login_item = true;
  tray::refresh(app, steps);
  tray::refresh(app, steps);
  app.host_state = app::HostState::starting;
  tray::refresh(app, steps);
  const auto lines = records("tray_set");
  ASSERT_EQ(lines.size(), 3u);
  // The absent host's menu is heading, start, open, two separators and login, so login has index
  // 5.
  EXPECT_EQ(lines[1]["tray"]["items"][5]["checked"], true);
  EXPECT_EQ(lines[2]["tray"]["tooltip"], "brindlet · Starting");
}

TEST_F(TrayActions, JourneyOperationsAnswerTheCurrentDescription) {
  // Before the first refresh there is no description, and the operation answers null instead of
  // building one. It still counts as a success.
  EXPECT_EQ(tray::journey_op(app, steps, "tray", json::object()), (json{{"ok", true}, {"value", nullptr}}));
  app.host_state = app::HostState::absent;
  tray::refresh(app, steps);
  const auto shown = tray::journey_op(app, steps, "tray", json::object());
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ((*shown)["value"], tray::model_json(*app.tray_model));
  // The item is acted on before the answer is made, so the returned description already shows
  // login ticked.
  const auto after = tray::journey_op(app, steps, "tray_item", json{{"item", "login"}});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*after)["value"]["items"][5], (json{{"checked", true}, {"enabled", true}, {"id", "login"}, {"label", "Open at login"}}));
  // A missing item is the empty identifier: nothing but a refresh.
  EXPECT_EQ(tray::journey_op(app, steps, "tray_item", json::object()), after);
  // Operation names are matched exactly. An unknown one gives no answer at all, which differs from
  // an answer with a null value.
  EXPECT_FALSE(tray::journey_op(app, steps, "TRAY", json::object()).has_value());
}

/// The unanswered clock, driven by the instants given to the refresh.
struct Unanswered : TrayActions {
  void SetUp() override {
    // The base setup comes first, because this fixture only adds to the app it prepares.
    TrayActions::SetUp();
    auto door = std::make_shared<door::Door>();
    door->instance = "run-1";  // a usable launch file that names no process
    app.door = door;
    app.host_state = app::HostState::running;
    // Refreshes get instants counted from here, so the tests cross the eight-second limit without
    // sleeping.
    t0 = app::Clock::now();
  }
  // The heading is the first entry. An empty description makes the checked access throw, which
  // fails the test clearly.
  std::string heading() const { return app.tray_model->items.at(0).label; }
  app::Instant t0;
};

TEST_F(Unanswered, EightWholeSecondsUseTheOneRestartEvenWithoutAProcessToEnd) {
  // The host is running and has a launch file but has sent no state, which is what starts the
  // clock, at the instant passed in.
  tray::refresh(app, steps, t0);
  EXPECT_EQ(app.unanswered_since, t0);
  EXPECT_EQ(heading(), "Checking brindlet.");
  // One millisecond short of the limit nothing happens yet. The limit itself counts, as the next
  // refresh at exactly eight seconds shows.
  tray::refresh(app, steps, t0 + 7999ms);
  EXPECT_FALSE(app.auto_restarted);
  tray::refresh(app, steps, t0 + 8s);
  EXPECT_TRUE(app.auto_restarted);
  ASSERT_EQ(records("host_auto_restart_unresponsive").size(), 1u);
  // The whole record is compared, so it holds the event name and nothing else, not even a time.
  EXPECT_EQ(records("host_auto_restart_unresponsive")[0], (json{{"event", "host_auto_restart_unresponsive"}}));
  // Nothing was there to end, so nothing is waiting for an exit.
  EXPECT_FALSE(app.restart_pid.has_value());
  EXPECT_TRUE(records("host_restart").empty());

  // The flag stays set, so another 22 seconds of silence bring no second restart. From here the
  // menu offers the restart to the user instead.
  tray::refresh(app, steps, t0 + 30s);
  EXPECT_EQ(records("host_auto_restart_unresponsive").size(), 1u);
  EXPECT_EQ(heading(), "brindlet isn't responding.");
  EXPECT_EQ(lines_of(*app.tray_model).at(1), "restart Restart brindlet");
}

TEST_F(Unanswered, AHostAnsweringWithinEightSecondsIsNeverRestarted) {
  tray::refresh(app, steps, t0);
  TrayState s = linked("only_me");
  app.tray_state = s;
  // The state arrives 100 milliseconds before the limit, and the refresh that sees it clears the
  // clock.
  tray::refresh(app, steps, t0 + 7900ms);
  EXPECT_FALSE(app.unanswered_since.has_value());
  // A minute after the start would be far past the limit, but a linked host has no clock running.
  tray::refresh(app, steps, t0 + 60s);
  EXPECT_FALSE(app.auto_restarted);
  EXPECT_TRUE(records("host_auto_restart_unresponsive").empty());
  EXPECT_EQ(heading(), "Only me · Only your own devices can connect");
}

TEST_F(Unanswered, NoRestartWhileOneIsPending) {
  tray::refresh(app, steps, t0);
  // Any number will do, as its presence alone means that a restart is waiting for an exit.
  app.restart_pid = 4242;
  tray::refresh(app, steps, t0 + 9s);
  EXPECT_FALSE(app.auto_restarted);
  EXPECT_TRUE(records("host_auto_restart_unresponsive").empty());
  // The silence is still measured and shown while the automatic restart holds back, so the
  // description doesn't depend on it.
  EXPECT_EQ(heading(), "brindlet isn't responding.");
}

TEST_F(Unanswered, TheClockStopsWhenTheHostIsNoLongerRunning) {
  tray::refresh(app, steps, t0);
  app.host_state = app::HostState::starting;
  tray::refresh(app, steps, t0 + 5s);
  EXPECT_FALSE(app.unanswered_since.has_value());
  app.host_state = app::HostState::running;
  tray::refresh(app, steps, t0 + 9s);
  // The clock starts afresh at nine seconds. Had it kept the first instant, those nine seconds
  // would have passed the limit and caused a restart.
  EXPECT_EQ(app.unanswered_since, t0 + 9s);
  EXPECT_FALSE(app.auto_restarted);
}

// Pictures.

struct PngSpec {
  int colour = PNG_COLOR_TYPE_RGBA;
  int depth = 8;
  std::uint32_t width = 2, height = 1;
  std::vector<std::uint8_t> pixels;  ///< packed rows as the format stores them
  std::vector<png_color> palette;
};

// Encodes in memory, so the decoder can be given forms that no picture on disk need provide. An
// empty result means that encoding failed.
std::vector<std::uint8_t> encode_png(const PngSpec& spec) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point, so the jump target has to be set before
  // the calls that can fail. The structures are freed here in that case.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        // libpng hands back the pointer given when the callback was set, here the output vector.
        // It writes in pieces, so each one is appended.
        auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, spec.width, spec.height, spec.depth, spec.colour, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The palette must be set before the header chunks are written, as it is one of them. The other
  // colour types leave it empty.
  if (!spec.palette.empty()) {
    png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  }
  png_write_info(png, info);
  // The row length comes from the data instead of the format: six bytes of RGB at height 1 are one
  // row of six. The pixels must therefore divide evenly into rows.
  const std::size_t row = spec.pixels.size() / spec.height;
  std::vector<png_bytep> rows;
  // libpng's row type isn't const, but writing an image only reads the rows.
  for (std::uint32_t y = 0; y < spec.height; ++y) rows.push_back(const_cast<png_bytep>(spec.pixels.data() + y * row));
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(TrayIconFile, EveryFormWidensToRgba) {
  struct Case {
    std::string name;
    PngSpec spec;
    std::vector<std::uint8_t> rgba;
  };
  // The expected bytes are red, green, blue, alpha. A palette pixel is an index, so 1 then 0 gives
  // the second colour first. Sixteen-bit samples come high byte first, so 0x12 0x34 becomes 0x12
  // and the low byte is dropped without rounding.
  const std::vector<Case> cases{
      {"rgba", {PNG_COLOR_TYPE_RGBA, 8, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {}}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"rgb_gets_opaque_alpha", {PNG_COLOR_TYPE_RGB, 8, 2, 1, {1, 2, 3, 4, 5, 6}, {}}, {1, 2, 3, 255, 4, 5, 6, 255}},
      {"grey_alpha_copies_grey", {PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, 1, {9, 100, 200, 0}, {}},
       {9, 9, 9, 100, 200, 200, 200, 0}},
      {"grey", {PNG_COLOR_TYPE_GRAY, 8, 2, 1, {7, 250}, {}}, {7, 7, 7, 255, 250, 250, 250, 255}},
      // Two-bit grey: 0b11 and 0b01 scale to 255 and 85.
      {"low_bit_grey", {PNG_COLOR_TYPE_GRAY, 2, 2, 1, {0b1101'0000}, {}}, {255, 255, 255, 255, 85, 85, 85, 255}},
      {"palette", {PNG_COLOR_TYPE_PALETTE, 8, 2, 1, {1, 0}, {{10, 20, 30}, {40, 50, 60}}},
       {40, 50, 60, 255, 10, 20, 30, 255}},
      {"sixteen_bit_keeps_the_high_byte",
       {PNG_COLOR_TYPE_RGBA, 16, 1, 1, {0x12, 0x34, 0x80, 0xff, 0xab, 0x01, 0xff, 0xff}, {}},
       {0x12, 0x80, 0xab, 0xff}},
      {"sixteen_bit_grey_alpha", {PNG_COLOR_TYPE_GRAY_ALPHA, 16, 1, 1, {0x40, 0x99, 0x7f, 0x01}, {}},
       {0x40, 0x40, 0x40, 0x7f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = encode_png(c.spec);
    // An empty encoding would mean that the test's own encoder failed, so it is ruled out before
    // the decoder is judged.
    ASSERT_FALSE(bytes.empty());
    const auto picture = tray::decode_icon(bytes);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, c.spec.width);
    EXPECT_EQ(picture->height, c.spec.height);
    EXPECT_EQ(picture->rgba, c.rgba);
  }
}

TEST(TrayIconFile, BadFilesGiveNoPicture) {
  const auto good = encode_png({PNG_COLOR_TYPE_RGB, 8, 2, 1, {1, 2, 3, 4, 5, 6}, {}});
  // The intact file must decode, or the damaged copies below would prove nothing.
  ASSERT_TRUE(tray::decode_icon(good).has_value());
  EXPECT_FALSE(tray::decode_icon({}).has_value());
  // The signature takes 8 bytes and the header chunk 25, so 40 bytes keep a whole header but end
  // inside the chunk after it.
  EXPECT_FALSE(tray::decode_icon(std::vector<std::uint8_t>(good.begin(), good.begin() + 40)).has_value());
  auto corrupt = good;
  // The closing chunk takes 12 bytes and the data chunk's checksum 4, so the byte 20 from the end
  // is still picture data. Flipping it leaves the chunk structure whole but breaks the checksums.
  corrupt[corrupt.size() - 20] ^= 0xff;  // inside the picture data
  EXPECT_FALSE(tray::decode_icon(corrupt).has_value());
  const std::string text = "GIF89a not a png";
  EXPECT_FALSE(tray::decode_icon(std::vector<std::uint8_t>(text.begin(), text.end())).has_value());
  // A header that asks for more than a tray picture could ever need.
  EXPECT_FALSE(tray::decode_icon(encode_png({PNG_COLOR_TYPE_GRAY, 8, 4097, 1, std::vector<std::uint8_t>(4097), {}}))
                   .has_value());
}

TEST(TrayIconFile, LoadsTheIconsWordFromTheInterfaceFolder) {
  test_support::TempFolder ui;
  fs::create_directories(ui.path / "brand");
  const auto bytes = encode_png({PNG_COLOR_TYPE_GRAY, 8, 1, 1, {77}, {}});
  // The stream is a temporary, so it is closed at the end of this statement and the file is
  // complete before anything loads it.
  std::ofstream(ui.path / "brand" / "brindlet-tray-live.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::ofstream(ui.path / "brand" / "brindlet-tray-idle.png") << "not a picture";
  const auto live = tray::load_icon(ui.path, tray::TrayIcon::live);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->rgba, (std::vector<std::uint8_t>{77, 77, 77, 255}));
  // A file that is no PNG and a file that doesn't exist, as for paused, end the same way: no
  // picture and no exception.
  EXPECT_FALSE(tray::load_icon(ui.path, tray::TrayIcon::idle).has_value());
  EXPECT_FALSE(tray::load_icon(ui.path, tray::TrayIcon::paused).has_value());
  // The path is built from the icon's word alone and doesn't depend on the file being there, since
  // no waiting picture was written.
  EXPECT_EQ(tray::icon_path(ui.path, tray::TrayIcon::waiting), ui.path / "brand" / "brindlet-tray-waiting.png");
}

/// The share of a picture's pixels that, laid over a panel of grey level
/// `panel`, differ from it in lightness by at least 40 %.
double standing_out(const tray::Picture& p, double panel) {
  std::size_t seen = 0;
  // Four bytes make a pixel. The bound looks at the fourth, so an incomplete pixel at the end
  // would be skipped instead of read past.
  for (std::size_t i = 0; i + 3 < p.rgba.size(); i += 4) {
    const double alpha = p.rgba[i + 3] / 255.0;
    // The weights follow the eye's sensitivity to each colour and add up to 1, so white gives 1.0
    // and black 0.0.
    const double light = (0.2126 * p.rgba[i] + 0.7152 * p.rgba[i + 1] + 0.0722 * p.rgba[i + 2]) / 255.0;
    // The blend minus the panel is alpha times the distance between picture and panel. On a panel
    // of 1.0, black at alpha 0.5 differs by 0.5 and counts, while black at alpha 0.3 differs by
    // 0.3 and doesn't.
    if (std::abs(alpha * light + (1 - alpha) * panel - panel) >= 0.4) ++seen;
  }
  // The width is widened before it is multiplied, so the pixel count is worked out in the larger
  // type.
  return static_cast<double>(seen) / static_cast<double>(std::size_t{p.width} * p.height);
}

// The pictures the shell finds in the "ui" folder beside its built program:
// one for every state, all of one square size a panel can scale to its height
// (no smaller than the 22 pixels of a common panel), seen on light and dark
// panels alike, and no two states alike.
TEST(TrayIconFile, TheShellsOwnPicturesServeEveryStateOnAnyPanel) {
  const fs::path ui = fs::path(BRINDLET_SHELL_PROGRAM).parent_path() / "ui";
  std::vector<tray::Picture> pictures;
  for (const auto icon : {tray::TrayIcon::paused, tray::TrayIcon::idle, tray::TrayIcon::live, tray::TrayIcon::waiting}) {
    SCOPED_TRACE(tray::icon_word(icon));
    const auto picture = tray::load_icon(ui, icon);
    ASSERT_TRUE(picture.has_value()) << tray::icon_path(ui, icon) << " is missing or is no PNG";
    EXPECT_EQ(picture->width, picture->height);
    EXPECT_GE(picture->width, 22u);
    EXPECT_LE(picture->width, 256u);
    if (!pictures.empty()) {
      // Comparing with the first picture is enough, since every later one has to match the same
      // width.
      EXPECT_EQ(picture->width, pictures.front().width);
    }
    // Both panels must be passed by the same picture. An opaque pixel of lightness 0.5 counts on
    // both, while pure white counts only on the dark one and pure black only on the light one.
    EXPECT_GE(standing_out(*picture, 1.0), 0.15) << "on a light panel";
    EXPECT_GE(standing_out(*picture, 0.0), 0.15) << "on a dark panel";
    // Each picture is compared with all those before it, which covers every pair once. It joins
    // the list afterwards, so it is never compared with itself.
    for (const auto& other : pictures) EXPECT_NE(picture->rgba, other.rgba);
    pictures.push_back(*picture);
  }
}

}  // namespace tray_test
