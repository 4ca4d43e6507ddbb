#include "brindlet_shell/app/model_link.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>

#include "brindlet_shell/app/shell_app.hpp"
#include "support/recording_steps.hpp"
#include "support/scripted_link.hpp"

namespace {

using namespace brindlet_shell;

TEST(ModelLink, TheStandInTakesEverythingAndEndsWithItsChannel) {
  app::EventLoop loop;
  auto link = app::spawn_model_link(loop.proxy(), app::stand_in_link);
  ASSERT_TRUE(link) << link.error();
  // Nothing runs the loop here, so sending must not depend on an answer coming back.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(link->send_command({"refresh", "x", {}, std::nullopt}));
  EXPECT_TRUE(link->send_door(nullptr));
  // Dropping the link closes its channel and joins its thread.
  { auto gone = std::move(*link); }
  // The expected still holds a value after the move, but the link in it is moved-from; it has to
  // refuse the command instead of crashing or claiming success.
  EXPECT_FALSE(link->send_command({"refresh", "x", {}, std::nullopt}));
}

TEST(ModelLink, AScriptedLinkAnswersThroughTheLoopOnItsOwnThread) {
  app::EventLoop loop;
  test_support::ScriptedLink script;
  app::TrayState linked;
  linked.linked = true;
  script.states = {linked};
  // Only link_copy has a scripted answer, so the refresh sent below brings none.
  script.answers["link_copy"] = std::string("not_allowed");
  // Written on the link's thread and read here only after the reset has joined it, so it needs no
  // lock.
  std::string thread_name;
  // Wraps the script's body to note which thread it runs on, then hands over the channel and the
  // proxy.
  auto body = [&thread_name, inner = script.body()](app::LinkChannel& channel, app::EventProxy proxy) {
    // Linux limits a thread name to 16 bytes with its terminator, so the buffer holds any name
    // whole.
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
  // A login start shows no window, which leaves the link's events as the point of the run.
  a.login = true;
  a.model_commands = std::move(*link);
  // Sent before the loop runs: the channel keeps commands in order, and the results wait in the
  // loop's queue until run() starts.
  a.model_commands->send_command({"refresh", "hosting.get", {}, std::nullopt});
  a.model_commands->send_door(nullptr);
  a.model_commands->send_command({"link_copy", "link.copy", {{"scope", "view"}}, 7});

  struct Steps : test_support::RecordingSteps {
    std::vector<std::string> answers;
    void handle(app::ShellApp& app, app::ShellEvent& event) override {
      if (auto* answer = std::get_if<app::ModelAnswer>(&event)) {
        answers.push_back(answer->kind + "=" + std::get<std::string>(answer->result));
        // The answer is the last event expected, so it also ends the loop; if it did not come,
        // run() would not return.
        app.exit_status = 0;
      } else if (auto* state = std::get_if<app::ModelState>(&event)) {
        answers.push_back(state->state.linked ? "linked" : "not linked");
      }
    }
  } steps;
  EXPECT_EQ(loop.run(a, steps), 0);
  // The state arrives before the answer, and both are seen by handle() on the loop's side.
  EXPECT_EQ(steps.answers, (std::vector<std::string>{"linked", "link_copy=not_allowed"}));
  a.model_commands.reset();  // ends the link's thread
  EXPECT_EQ(thread_name, "model-link");
  const auto sent = script.received();
  // The door update shares the channel with the commands and keeps its place between them.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(std::get<app::ModelCommand>(sent[0]).name, "hosting.get");
  EXPECT_TRUE(std::holds_alternative<app::DoorUpdate>(sent[1]));
  const auto& copy = std::get<app::ModelCommand>(sent[2]);
  EXPECT_EQ(copy.args, (nlohmann::json{{"scope", "view"}}));
  // The expected revision travels with the command unchanged.
  EXPECT_EQ(copy.if_rev, 7u);
}

// With no door there is nobody to send a request to. The link still answers each request it took
// with "lost", so the asker is not left waiting.
TEST(ModelLink, TheRealLinkAnswersRequestsLostWhileItHasNoDoorOnItsOwnThread) {
  app::EventLoop loop;
  auto link = app::spawn_model_link(loop.proxy());
  ASSERT_TRUE(link) << link.error();
  app::ShellApp a;
  a.started_at = app::Clock::now();
  a.host_state = app::HostState::running;
  a.login = true;
  a.model_commands = std::move(*link);
  EXPECT_TRUE(a.model_commands->send_door(nullptr));
  EXPECT_TRUE(a.model_commands->send_command({"link_copy", "link.copy", {{"scope", "view"}}, std::nullopt}));
  EXPECT_TRUE(a.model_commands->send_command({"scope", "hosting.set", {{"scope", "only_me"}}, 3}));
  // A kind the tray does not make, or arguments no model value holds, are not taken.
  EXPECT_FALSE(a.model_commands->send_command({"refresh", "hosting.get", {}, std::nullopt}));
  // The model's values have no fractions, so 0.5 is refused while sending and not later on the
  // link's thread.
  EXPECT_FALSE(a.model_commands->send_command({"scope", "hosting.set", {{"scope", 0.5}}, std::nullopt}));

  struct Steps : test_support::RecordingSteps {
    std::vector<std::string> answers;
    void handle(app::ShellApp& app, app::ShellEvent& event) override {
      if (auto* answer = std::get_if<app::ModelAnswer>(&event)) {
        answers.push_back(answer->kind + "=" + std::get<std::string>(answer->result));
        // Two commands were accepted, so two answers are due; the refused ones bring none.
        if (answers.size() == 2) app.exit_status = 0;
      }
    }
  } steps;
  EXPECT_EQ(loop.run(a, steps), 0);
  EXPECT_EQ(steps.answers, (std::vector<std::string>{"link_copy=lost", "scope=lost"}));
  // The answers came from a thread of the process named "model-link".
  bool named = false;
  // Linux lists the threads of the process here, with each name in a file called comm. This has to
  // come before the reset below, which ends the thread being looked for.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    named = named || name == "model-link";
  }
  EXPECT_TRUE(named);
  a.model_commands.reset();
}

TEST(ModelLink, CommandsBecomeTrayRequestsWithTheirValuesAndExpectations) {
  namespace bm = brindlet_model;
  struct Case {
    const char* name;
    nlohmann::json json;
    std::optional<bm::Value> value;
  };
  // The largest signed 64-bit number passes and one more is refused instead of turning negative. A
  // fraction is not rounded, and one deep inside a list or map makes the whole value unusable.
  const std::vector<Case> cases = {
      {"null", nullptr, bm::Value()},
      {"bool", true, bm::Value(true)},
      {"negative", -5, bm::Value(std::int64_t{-5})},
      {"largest i64", 9223372036854775807ull, bm::Value(std::int64_t{9223372036854775807})},
      {"past i64", 9223372036854775808ull, std::nullopt},
      {"fraction", 1.5, std::nullopt},
      {"text", "ab", bm::Value("ab")},
      {"nested", {{"a", {1, "x", nullptr}}, {"b", nlohmann::json::object()}},
       bm::Value(bm::Map{{"a", bm::Value(bm::List{bm::Value(std::int64_t{1}), bm::Value("x"), bm::Value()})},
                         {"b", bm::Value(bm::Map{})}})},
      {"fraction deep inside", {{"a", {{"b", {0.25}}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::model_value(c.json), c.value);
  }

  // The tag comes from the kind, "quit", and the expectation from the call: setting the scope to
  // only_me expects hosting.scope to become only_me.
  auto scope = app::tray_request({"quit", "hosting.set", {{"scope", "only_me"}}, 9});
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->tag, link::tray_tag::quit);
  EXPECT_EQ(scope->if_rev, 9u);
  ASSERT_TRUE(scope->expect);
  EXPECT_EQ(scope->expect->first, "hosting.scope");
  EXPECT_EQ(scope->expect->second, bm::Value("only_me"));
  auto clip = app::tray_request({"clip", "clip.make", nullptr, std::nullopt});
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->tag, link::tray_tag::clip);
  // Missing arguments turn into an empty map, so the request always carries one here.
  EXPECT_EQ(clip->args, bm::Value(bm::Map{}));
  // This call foresees no changed value, so there is nothing to expect.
  EXPECT_FALSE(clip->expect);
  EXPECT_FALSE(app::tray_request({"clip", "clip.make", {1, 2}, std::nullopt})) << "arguments are a map";
}

// The two states differ in held_s and linked and still compare as the same; a changed optional
// text or list of people is what makes a difference.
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
