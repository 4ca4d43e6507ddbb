// The interface's host commands: what each action queues in the replica, the
// local overrides my session row shows before the host answers, and reading my
// row back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlet_player/overlay.hpp"
#include "hostcmds/session_rows.hpp"

namespace brindlet_player {
namespace {

namespace bm = brindlet_model;
using testing::receive_session;
using testing::session_row;

std::vector<bm::ModelRecord::Command> queued(bm::Replica& replica) {
  std::vector<bm::ModelRecord::Command> out;
  for (const auto& record : replica.outbox) {
    if (const auto* c = record.get_if<bm::ModelRecord::Command>()) out.push_back(*c);
  }
  return out;
}

UiAction ask(std::uint8_t what) { return UiAction{static_cast<std::uint8_t>(UiActionKind::Interface), what, 0}; }

TEST(HostCommands, EachActionOfTheTableAndItsArguments) {
  struct Case {
    UiAction action;
    std::string name;
    bm::Map args;
  };
  const Case cases[] = {
      {ask(0), "person.ask", {{"want", bm::Value("controller")}}},
      {ask(1), "person.ask", {{"want", bm::Value("mouse_and_keys")}}},
      {ask(2), "person.ask", {{"want", bm::Value("point_and_draw")}}},
      {UiAction::of(UiActionKind::ControlsOff, true), "session.set_controls", {{"off", bm::Value(true)}}},
      {UiAction::of(UiActionKind::ControlsOff, false), "session.set_controls", {{"off", bm::Value(false)}}},
      {UiAction::of(UiActionKind::Leave), "session.leave", {}},
      {UiAction::of(UiActionKind::Microphone, true), "session.set_microphone", {{"on", bm::Value(true)}}},
      {UiAction::of(UiActionKind::Microphone, false), "session.set_microphone", {{"on", bm::Value(false)}}},
      {UiAction::of(UiActionKind::DismissClip), "clip.make", {{"seconds", bm::Value(30)}}},
  };
  for (const Case& c : cases) {
    bm::Replica replica;
    const auto id = overlay::command_for(replica, c.action);
    const auto commands = queued(replica);
    ASSERT_EQ(commands.size(), 1U) << c.name;
    EXPECT_EQ(id, commands[0].id);
    EXPECT_EQ(commands[0].name, c.name);
    EXPECT_EQ(commands[0].args, bm::Value(c.args)) << c.name;
    EXPECT_EQ(commands[0].if_rev, std::nullopt);
    // The action comes back with the answer.
    ASSERT_EQ(replica.watched_commands.size(), 1U);
    EXPECT_EQ(replica.watched_commands[0].action, (bm::WatchedAction{c.action.kind, c.action.on, c.action.value}));
    EXPECT_TRUE(replica.awaiting_answers.contains(commands[0].id));
  }
}

TEST(HostCommands, TwoAsksGoOutWithConsecutiveIds) {
  bm::Replica replica;
  overlay::command_for(replica, ask(0));
  overlay::command_for(replica, ask(0));
  const auto commands = queued(replica);
  ASSERT_EQ(commands.size(), 2U);
  EXPECT_EQ(commands[1].id, commands[0].id + 1);
  for (const auto& c : commands) {
    EXPECT_EQ(c.name, "person.ask");
    EXPECT_EQ(c.args.get("want"), bm::Value("controller"));
  }
  EXPECT_TRUE(replica.pending_overrides.empty());
}

TEST(HostCommands, ActionsThatAreNoHostCommandQueueNothing) {
  const UiAction others[] = {
      UiAction::of(UiActionKind::Quit),       UiAction::of(UiActionKind::FullScreen, true),
      UiAction::of(UiActionKind::Capture, true), UiAction::of(UiActionKind::DownloadClip),
      UiAction::of(UiActionKind::Drawing, true), UiAction::of(UiActionKind::Rewind, false, 30),
      ask(3),                                 UiAction{200, 1, 0},
  };
  for (const UiAction& action : others) {
    bm::Replica replica;
    EXPECT_EQ(overlay::command_for(replica, action), std::nullopt) << int(action.kind);
    EXPECT_TRUE(replica.outbox.empty());
    EXPECT_EQ(replica.next_command_id, 1U);
    EXPECT_TRUE(replica.watched_commands.empty());
  }
}

TEST(HostCommands, ControlsOffShowsAtOnceUntilTheAnswerSettlesIt) {
  bm::Replica replica;
  receive_session(replica, 4, {session_row("p-9")});
  ASSERT_TRUE(overlay::my_session(replica));
  EXPECT_FALSE(overlay::my_session(replica)->controls_off);

  const auto id = overlay::command_for(replica, UiAction::of(UiActionKind::ControlsOff, true));
  ASSERT_TRUE(id);
  ASSERT_EQ(replica.pending_overrides.size(), 1U);
  EXPECT_EQ(replica.pending_overrides[0].path, (bm::Path{"sessions", "p-9", "controls_off"}));
  EXPECT_TRUE(overlay::my_session(replica)->controls_off);  // before the host says anything

  // The host refuses: the override goes, the row shows the host's value.
  (void)replica.apply(bm::ModelRecord::Answer{*id, 4, std::unexpected(bm::CommandError{"not_allowed", {}})}, 0);
  EXPECT_FALSE(overlay::my_session(replica)->controls_off);

  // Accepted at rev 5: shown until the domain reaches 5, then the host's row rules.
  const auto again = overlay::command_for(replica, UiAction::of(UiActionKind::ControlsOff, true));
  (void)replica.apply(bm::ModelRecord::Answer{*again, 5, bm::Value(nullptr)}, 0);
  EXPECT_TRUE(overlay::my_session(replica)->controls_off);
  bm::Map confirmed = session_row("p-9");
  confirmed["controls_off"] = bm::Value(true);
  receive_session(replica, 5, {confirmed});
  EXPECT_TRUE(replica.pending_overrides.empty());
  EXPECT_TRUE(overlay::my_session(replica)->controls_off);
}

TEST(HostCommands, MicrophoneOverridesItsOnFlag) {
  bm::Replica replica;
  bm::Map row = session_row("p-2");
  row["microphone"] = bm::Value(bm::Map{{"on", bm::Value(false)}, {"heard", bm::Value(false)}});
  receive_session(replica, 1, {row});
  overlay::command_for(replica, UiAction::of(UiActionKind::Microphone, true));
  const auto mine = overlay::my_session(replica);
  ASSERT_TRUE(mine && mine->microphone);
  EXPECT_TRUE(mine->microphone->on);
}

TEST(HostCommands, WithoutMyRowTheOverrideNamesTheEmptyId) {
  bm::Replica replica;
  ASSERT_TRUE(overlay::command_for(replica, UiAction::of(UiActionKind::ControlsOff, true)));
  EXPECT_EQ(queued(replica).size(), 1U);
  ASSERT_EQ(replica.pending_overrides.size(), 1U);
  EXPECT_EQ(replica.pending_overrides[0].domain, "session");
  EXPECT_EQ(replica.pending_overrides[0].path, (bm::Path{"sessions", "", "controls_off"}));
  EXPECT_EQ(replica.pending_overrides[0].value, bm::Value(true));
  EXPECT_EQ(session_path("p-1"), (bm::Path{"sessions", "p-1"}));
}

TEST(MySession, RowsThatDoNotReadAreSkipped) {
  bm::Map bad = session_row("p-0");
  bad.erase("level");
  struct Case {
    std::vector<bm::Map> rows;
    std::optional<std::string> mine;
  };
  const Case cases[] = {
      {{session_row("p-1"), session_row("p-2")}, "p-1"},
      {{bad, session_row("p-2")}, "p-2"},
      {{bad}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    bm::Replica replica;
    receive_session(replica, 1, c.rows);
    const auto mine = overlay::my_session(replica);
    EXPECT_EQ(mine ? std::optional<std::string>(mine->id) : std::nullopt, c.mine);
  }
  // No domain, or `sessions` that is not a table.
  bm::Replica none;
  EXPECT_EQ(overlay::my_session(none), std::nullopt);
  (void)none.apply(bm::ModelRecord::Snapshot{"session", 1, bm::Shared<bm::Value>(bm::Value(bm::Map{
                                                                 {"sessions", bm::Value("p-1")}}))},
                   0);
  EXPECT_EQ(overlay::my_session(none), std::nullopt);
}

}  // namespace
}  // namespace brindlet_player
