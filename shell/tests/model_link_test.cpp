#include "brindlet_shell/app/model_link.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include "brindlet_shell/app/shell_app.hpp"
#include "support/recording_steps.hpp"
#include "support/scripted_link.hpp"

namespace {

using namespace brindlet_shell;

TEST(ModelLink, TheStandInTakesEverythingAndEndsWithItsChannel) {
  app::EventLoop loop;
  auto link = app::spawn_model_link(loop.proxy());
  ASSERT_TRUE(link) << link.error();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(link->send_command({"refresh", "x", {}, std::nullopt}));
  EXPECT_TRUE(link->send_door(nullptr));
  // Dropping the link closes its channel and joins its thread.
  { auto gone = std::move(*link); }
  EXPECT_FALSE(link->send_command({"refresh", "x", {}, std::nullopt}));
}

TEST(ModelLink, AScriptedLinkAnswersThroughTheLoopOnItsOwnThread) {
  app::EventLoop loop;
  test_support::ScriptedLink script;
  app::TrayState linked;
  linked.linked = true;
  script.states = {linked};
  script.answers["link_copy"] = std::string("not_allowed");
  std::string thread_name;
  auto body = [&thread_name, inner = script.body()](app::LinkChannel& channel, app::EventProxy proxy) {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    thread_name = name;
    inner(channel, std::move(proxy));
  };
  auto link = app::spawn_model_link(loop.proxy(), body);
  ASSERT_TRUE(link);
  app::ShellApp a;
  a.started_at = app::Clock::now();
  a.host_state = app::HostState::running;
  a.login = true;
  a.model_commands = std::move(*link);
  a.model_commands->send_command({"refresh", "hosting.get", {}, std::nullopt});
  a.model_commands->send_door(nullptr);
  a.model_commands->send_command({"link_copy", "link.copy", {{"scope", "view"}}, 7});

  struct Steps : test_support::RecordingSteps {
    std::vector<std::string> answers;
    void handle(app::ShellApp& app, app::ShellEvent& event) override {
      if (auto* answer = std::get_if<app::ModelAnswer>(&event)) {
        answers.push_back(answer->kind + "=" + std::get<std::string>(answer->result));
        app.exit_status = 0;
      } else if (auto* state = std::get_if<app::ModelState>(&event)) {
        answers.push_back(state->state.linked ? "linked" : "not linked");
      }
    }
  } steps;
  EXPECT_EQ(loop.run(a, steps), 0);
  EXPECT_EQ(steps.answers, (std::vector<std::string>{"linked", "link_copy=not_allowed"}));
  a.model_commands.reset();  // ends the link's thread
  EXPECT_EQ(thread_name, "model-link");
  const auto sent = script.received();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(std::get<app::ModelCommand>(sent[0]).name, "hosting.get");
  EXPECT_TRUE(std::holds_alternative<app::DoorUpdate>(sent[1]));
  const auto& copy = std::get<app::ModelCommand>(sent[2]);
  EXPECT_EQ(copy.args, (nlohmann::json{{"scope", "view"}}));
  EXPECT_EQ(copy.if_rev, 7u);
}

TEST(TrayState, ComparesOnlyTheOptionalTextsAndPeople) {
  app::TrayState a, b;
  b.held_s = 5;
  b.linked = true;
  EXPECT_FALSE(a.differs_from(b));
  b.because_name = "x";
  EXPECT_TRUE(a.differs_from(b));
  app::TrayState c;
  c.people.push_back({"1", "n", "link", std::nullopt, std::nullopt, false});
  EXPECT_TRUE(a.differs_from(c));
}

}  // namespace
