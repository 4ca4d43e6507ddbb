// How the loop settles page messages, model state and answers, closing
// windows and Player outcomes.
#include <gtest/gtest.h>

#include "brindlet_shell/app/page_messages.hpp"
#include "brindlet_shell/app/web_view.hpp"
#include "brindlet_shell/main.hpp"
#include "brindlet_shell/model_commands.hpp"
#include "brindlet_shell/tray.hpp"
#include "support/recording_steps.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace brindlet_shell;
using namespace brindlet_shell::app;
using nlohmann::json;

/// Records replies too, as "reply:<label>:<id>:<value or !word>".
class ReplyingSteps : public test_support::RecordingSteps {
 public:
  void reply(ShellApp&, const std::string& label, const std::string& call_id,
             const std::expected<json, std::string>& answer) override {
    // A value is dumped as JSON and an error word gets a leading "!", which no JSON text starts
    // with, so the two can't be mixed up: null reads "reply:main:1:null", a refusal
    // "reply:main:2:!unknown_call".
    calls.push_back("reply:" + label + ":" + call_id + ":" + (answer ? answer->dump() : "!" + answer.error()));
  }
};

// Drives the shell's message functions directly on one app, with the steps and the log sink as
// witnesses; only the last test runs a loop. Both records grow through a test, so later
// expectations list or count the earlier entries too.
class PageMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    main::set_log_sink([this](std::string_view line) { log.push_back(json::parse(line)); });
  }
  // The sink captures this fixture, so it is replaced before the fixture goes; a line logged later
  // would otherwise be pushed into a destroyed vector.
  void TearDown() override { main::set_log_sink({}); }

  void message(const std::string& label, const std::string& body, const std::string& url) {
    on_ui_call(app, steps, UiCall{label, body, url, Clock::now()});
  }
  std::vector<std::string> events() const {
    std::vector<std::string> names;
    for (const auto& l : log) names.push_back(l.value("event", ""));
    return names;
  }

  ShellApp app;
  ReplyingSteps steps;
  std::vector<json> log;
};

// Ids span the full unsigned 64-bit range: 18446744073709551615 is read, one more is not. Member
// order and extra members don't matter, but a name repeated within an object does, even inside
// args, where a plain nlohmann parse would quietly keep one of the two.
TEST(PageCalls, OnlyObjectsWithAnUnsignedIdAndANameAreCalls) {
  EXPECT_EQ(read_call(R"({"id":1,"name":"door","args":{}})"), (Call{1, "door", json::object()}));
  EXPECT_EQ(read_call(R"({"name":"x","id":18446744073709551615})"), (Call{18446744073709551615ull, "x", nullptr}));
  EXPECT_EQ(read_call(R"({"id":2,"name":"x","args":[1],"more":true})"), (Call{2, "x", json::array({1})}));
  for (const char* bad : {R"({"id":-1,"name":"x"})", R"({"id":1.5,"name":"x"})", R"({"id":"1","name":"x"})",
                          R"({"id":1})", R"({"name":"x"})", R"({"id":1,"name":7})", R"([1,"x"])", "", "nul",
                          R"({"id":1,"name":"x"} {})", R"({"id":1,"id":2,"name":"x"})",
                          R"({"id":1,"name":"x","args":{"a":1,"a":2}})", R"({"id":18446744073709551616,"name":"x"})"}) {
    EXPECT_FALSE(read_call(bad)) << bad;
  }
}

TEST_F(PageMessages, AnotherOriginIsRefusedAndTheQueryAfterTheOriginAccepted) {
  // This address begins with the whole accepted origin, so a bare prefix comparison would let it
  // in. The host has to end where the origin ends, at a slash or, as in the second message, at a
  // query.
  message("main", R"({"id":1,"name":"nope"})", "brindlet-ui://localhostevil/x");
  EXPECT_EQ(log.at(0), (json{{"event", "refused_message"}, {"surface", "main"}}));
  EXPECT_TRUE(app.alive.empty());
  EXPECT_TRUE(steps.calls.empty());

  message("main", R"({"id":2,"name":"nope"})", "brindlet-ui://localhost?x=1");
  EXPECT_EQ(events(), (std::vector<std::string>{"refused_message", "page_alive"}));
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"reply:main:2:!unknown_call"}));
}

TEST_F(PageMessages, AnOverlongBodyGetsNoAnswerButTheSurfaceIsAlive) {
  std::string body = R"({"id":3,"name":"nope","args":")";
  // The opening text is 30 bytes and the closing quote and brace are 2, so 1,048,545 letters bring
  // the body to one byte over the limit of 1,048,576.
  body += std::string(kMaxMessageBytes + 1 - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), 1'048'577u);
  message("squad:a", body, "brindlet-ui://localhost/next/index.html");
  EXPECT_EQ(events(), (std::vector<std::string>{"page_alive"}));
  EXPECT_EQ(log.at(0)["surface"], "squad:a");
  EXPECT_TRUE(steps.calls.empty());
  EXPECT_TRUE(app.alive.contains("squad:a"));
  // One byte less is a call, answered.
  body.erase(body.size() - 3, 1);
  // The erased byte was the last x, three from the end, so the quote and brace survive and the
  // JSON stays readable at exactly 1,048,576 bytes.
  message("squad:a", body, "brindlet-ui://localhost/next/index.html");
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"reply:squad:a:3:!unknown_call"}));
  EXPECT_EQ(events().size(), 1u);  // alive is logged once per surface
}

TEST_F(PageMessages, PaintedLogsTheFirstPaintAnswersNullAndIsNoSignOfLife) {
  app.pill_wait = Clock::now() + std::chrono::seconds(3);
  message("main", R"({"id":1,"name":"painted","args":{}})", "brindlet-ui://localhost/");
  EXPECT_EQ(events(), (std::vector<std::string>{"first_paint"}));
  EXPECT_EQ(log.at(0)["surface"], "main");
  EXPECT_TRUE(log.at(0)["ms"].is_number());
  EXPECT_FALSE(app.pill_wait);
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"refresh_pill", "reply:main:1:null"}));
  EXPECT_TRUE(app.alive.empty());

  // Being alive needs only an accepted origin, not a readable body, so this text marks the surface
  // that the painted call left unmarked.
  message("main", "not json", "brindlet-ui://localhost/");
  EXPECT_EQ(events(), (std::vector<std::string>{"first_paint", "page_alive"}));
  EXPECT_EQ(steps.calls.size(), 2u);  // unreadable: no answer
}

// Two error words pass through, while an unlisted one such as "denied" becomes "other". With a
// map, a string address is handed to the clipboard, and only after a successful copy does reach
// decide between "network" and "copied".
TEST(LinkCopy, TheAnswerBecomesAnOutcomeWord) {
  using brindlet_model::Value;
  const auto answer = [](brindlet_model::Map m) { return AnswerResult(Value(std::move(m))); };
  std::vector<std::string> copied;
  const auto clipboard = [&](const std::string& text) {
    copied.push_back(text);
    return text != "refused";
  };
  EXPECT_EQ(link_copy_outcome(AnswerResult(std::string("no_address")), clipboard), "no_address");
  EXPECT_EQ(link_copy_outcome(AnswerResult(std::string("needs_everyone")), clipboard), "needs_everyone");
  EXPECT_EQ(link_copy_outcome(AnswerResult(std::string("denied")), clipboard), "other");
  EXPECT_EQ(link_copy_outcome(answer({{"address", Value("a")}, {"reach", Value("this_network")}}), clipboard),
            "network");
  EXPECT_EQ(link_copy_outcome(answer({{"address", Value("b")}, {"reach", Value("anywhere")}}), clipboard), "copied");
  EXPECT_EQ(link_copy_outcome(answer({{"address", Value("c")}}), clipboard), "copied");
  EXPECT_EQ(link_copy_outcome(answer({{"address", Value("refused")}, {"reach", Value("this_network")}}), clipboard),
            "other");
  EXPECT_EQ(link_copy_outcome(answer({{"address", Value(std::int64_t{5})}}), clipboard), "other");
  EXPECT_EQ(link_copy_outcome(AnswerResult(Value("text")), clipboard), "other");
  EXPECT_EQ(copied, (std::vector<std::string>{"a", "b", "c", "refused"}));
}

TEST_F(PageMessages, ModelAnswersSetTheLinkCopyOrHurryTheQuit) {
  const auto never = [](const std::string&) { return false; };
  // An error answer doesn't get as far as the clipboard, so the refusing function passed here does
  // not turn the word into "other".
  on_model_answer(app, steps, ModelAnswer{std::string(command_kind::link_copy), std::string("no_address")}, never);
  EXPECT_EQ(app.link_copy, "no_address");
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"refresh_tray"}));

  const auto later = Clock::now() + std::chrono::seconds(2);
  app.quit_at = later;
  on_model_answer(app, steps, ModelAnswer{std::string(command_kind::quit), brindlet_model::Value()}, never);
  ASSERT_TRUE(app.quit_at);
  // The answer moves the deadline closer than two seconds away but leaves it set, so quitting
  // still goes through quit_at.
  EXPECT_LT(*app.quit_at, later);
  EXPECT_EQ(steps.calls.size(), 1u);  // no refresh for the quit's answer

  on_model_answer(app, steps, ModelAnswer{"other", brindlet_model::Value()}, never);
  EXPECT_EQ(steps.calls.size(), 2u);
}

// The function passed last gives the revision the confirmation is held against, not the 4 stored
// in it: state 5 against 5 keeps it, 6 against 5 drops it. The link copy outcome goes with the
// scope change even where the confirmation stays.
TEST_F(PageMessages, AChangedModelStateDropsTheLinkCopyAndAConfirmationOfAnotherRevision) {
  TrayState first;
  first.host_rev = 4;
  on_model_state(app, steps, ModelState{first}, nullptr);
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"refresh_tray", "refresh_pill"}));

  // Only a flag differs: the outcome stays.
  app.link_copy = "copied";
  app.confirmation = std::make_shared<PendingConfirmation>(PendingConfirmation{"stop", "Stop?", "", 4});
  TrayState flag = first;
  flag.paused = true;
  flag.host_rev = 5;
  // The revisions 5 and 4 differ here, yet the confirmation stays, because a new paused flag and
  // host_rev alone don't count as a changed state.
  on_model_state(app, steps, ModelState{flag}, [](const ShellApp&) { return std::optional<std::uint64_t>(4); });
  EXPECT_EQ(app.link_copy, "copied");
  EXPECT_TRUE(app.confirmation);

  // A changed state at the confirmation's own revision keeps it.
  TrayState same_rev = flag;
  same_rev.scope = "everyone";
  on_model_state(app, steps, ModelState{same_rev}, [](const ShellApp&) { return std::optional<std::uint64_t>(5); });
  EXPECT_FALSE(app.link_copy);
  EXPECT_TRUE(app.confirmation);

  TrayState moved = same_rev;
  moved.scope = "only_me";
  moved.host_rev = 6;
  on_model_state(app, steps, ModelState{moved}, [](const ShellApp&) { return std::optional<std::uint64_t>(5); });
  EXPECT_FALSE(app.confirmation);
  EXPECT_EQ(app.tray_state->host_rev, 6u);
}

TEST_F(PageMessages, ClosingDoneDropsItsEntryAndPlayerOutcomesAnswerTheCall) {
  app.closing = {Closing{nullptr, {}, 1}, Closing{nullptr, {}, 2}, Closing{nullptr, {}, 3}};
  on_closing_done(app, ClosingDone{2});
  on_closing_done(app, ClosingDone{9});
  ASSERT_EQ(app.closing.size(), 2u);
  EXPECT_EQ(app.closing[0].id, 1u);
  EXPECT_EQ(app.closing[1].id, 3u);

  // The word "failed" becomes the error player_start, while "raised" is passed on as a value under
  // "player". Label and call id travel with the outcome, which is how the answer finds its call.
  on_player_outcome(app, steps, PlayerOutcome{"main", "4", LaunchOutcome{"failed"}});
  on_player_outcome(app, steps, PlayerOutcome{"squad:x", "5", LaunchOutcome{"raised"}});
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"reply:main:4:!player_start",
                                                   R"(reply:squad:x:5:{"player":"raised"})"}));
}

/// Keeps the page messages the loop hands over, and ends it after the first.
class KeepingSteps : public test_support::RecordingSteps {
 public:
  void handle(ShellApp& a, ShellEvent& event) override {
    if (auto* message = std::get_if<UiCall>(&event)) kept.push_back(*message);
    // Set whatever the event is, so a wrongly accepted earlier post would take the place of the
    // expected one in the run below.
    a.exit_status = 0;
  }
  std::vector<UiCall> kept;
};

TEST_F(PageMessages, OnlyTextsCarryingTheViewsKeyBecomePageMessagesUnchanged) {
  EventLoop loop;
  const auto proxy = loop.proxy();
  EXPECT_FALSE(post_page_message(proxy, "main", "k3y", R"({"id":1,"name":"x"})", "brindlet-ui://localhost/"));
  EXPECT_FALSE(post_page_message(proxy, "main", "k3y", R"(k3{"id":1,"name":"x"})", "brindlet-ui://localhost/"));
  EXPECT_FALSE(post_page_message(proxy, "main", "", R"({"id":1,"name":"x"})", "brindlet-ui://localhost/"));
  // The body has a multi-byte character and text after the object, so read_call would not take it.
  // It must arrive byte for byte all the same, since posting judges the key and not the body.
  const std::string body = "{\"id\":2,\"name\":\"a\xE2\x80\xA8\"} trailing";
  EXPECT_TRUE(post_page_message(proxy, "squad:z", "k3y", "k3y" + body, "brindlet-ui://localhost/next/x.html?q#h"));
  test_support::TempFolder folder;
  app.host_folder = folder.path / "host";
  KeepingSteps keeping;
  EXPECT_EQ(loop.run(app, keeping), 0);
  ASSERT_EQ(keeping.kept.size(), 1u);
  EXPECT_EQ(keeping.kept[0].label, "squad:z");
  EXPECT_EQ(keeping.kept[0].body, body);
  EXPECT_EQ(keeping.kept[0].url, "brindlet-ui://localhost/next/x.html?q#h");
}

}  // namespace
