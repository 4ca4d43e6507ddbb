// The page-call dispatcher as a page sees it: its argument checks, error
// words and surface rules, without a display (every case here answers before
// a window or the desktop is touched).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlet_shell/app/page_calls.hpp"
#include "brindlet_shell/app/page_messages.hpp"
#include "brindlet_shell/app/web_view.hpp"
#include "brindlet_shell/app/windows.hpp"
#include "brindlet_shell/main.hpp"
#include "support/recording_steps.hpp"

namespace {

using namespace brindlet_shell;
using namespace brindlet_shell::app;
using nlohmann::json;

/// Records replies as "reply:<label>:<id>:<value or !word>" and shows of the
/// main window with their place.
class CallSteps : public test_support::RecordingSteps {
 public:
  void reply(ShellApp& a, const std::string& label, const std::string& call_id,
             const std::expected<json, std::string>& answer) override {
    // An extra entry appears if the loop was told to end before the reply went out, so a wrong
    // order shows up in the comparison.
    if (a.exit_status) calls.push_back("(the loop was already told to end)");
    // A word after "!" is an error; without it the rest is the answer as JSON text, so success
    // without a value reads "null".
    calls.push_back("reply:" + label + ":" + call_id + ":" + (answer ? answer->dump() : "!" + answer.error()));
  }
  void show_main(ShellApp&, const std::optional<std::string>& place) override {
    calls.push_back("show_main:" + place.value_or("<none>"));
  }
};

// Hands calls straight to the dispatcher, with no loop and no web view. The app, steps and log
// live as long as one test, so cases run through the same test share the app's state.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    main::set_log_sink([this](std::string_view line) { log.push_back(json::parse(line)); });
  }
  void TearDown() override { main::set_log_sink({}); }

  /// The steps one call made.
  std::vector<std::string> call(const std::string& label, const std::string& name, const json& args) {
    // Earlier steps are cleared so that the result belongs to this call alone. The fixed id 7 is
    // the "7" in the expected replies.
    steps.calls.clear();
    handle_call(app, steps, label, Call{7, name, args});
    return steps.calls;
  }

  ShellApp app;
  CallSteps steps;
  std::vector<json> log;
};

TEST_F(Dispatcher, EachCallIsAnsweredOnceWithItsWord) {
  struct Case {
    const char* label;
    const char* name;
    json args;
    const char* answer;  // the reply's value, or "!" and the error word
  };
  // One character over the longest squad id allowed.
  const std::string id65(65, 'a');
  // The order of checks shows in the words. The indicator has no frame, so even frame.nope answers
  // no_frame there and not unknown_call. From another surface the pill's layout and show answer
  // bad_args whatever their values, while drag and sign are unknown. For window.capture the mode
  // is checked first: "hidden" is refused, while "shown" and "blank" get as far as no_window.
  const Case cases[] = {
      {"main", "nope", json::object(), "!unknown_call"},
      {"main", "Log", json::object(), "!unknown_call"},
      {"main", "frame", json::object(), "!unknown_call"},
      {"indicator", "frame.state", json::object(), "!no_frame"},
      {"indicator", "frame.nope", json::object(), "!no_frame"},
      {"squad:gone", "frame.maximize", json::object(), "!no_frame"},
      {"main", "login.set", {{"on", "yes"}}, "!bad_args"},
      {"main", "login.set", json::array({true}), "!bad_args"},
      // The pill's own calls, from another surface and from the pill.
      {"main", "indicator.layout", {{"width", 16}, {"height", 800}}, "!bad_args"},
      {"main", "indicator.show", {{"on", true}}, "!bad_args"},
      {"main", "indicator.drag", json::object(), "!unknown_call"},
      {"main", "indicator.sign", json::object(), "!unknown_call"},
      {"indicator", "indicator.layout", {{"width", 15}, {"height", 100}}, "!bad_args"},
      {"indicator", "indicator.layout", {{"width", 1201}, {"height", 100}}, "!bad_args"},
      {"indicator", "indicator.layout", {{"width", 100}, {"height", 801}}, "!bad_args"},
      {"indicator", "indicator.layout", {{"width", 100}}, "!bad_args"},
      {"indicator", "indicator.layout", {{"width", 16}, {"height", 800}}, "null"},
      {"indicator", "indicator.layout", {{"width", 1200}, {"height", 16}}, "null"},
      {"indicator", "indicator.show", {{"on", "true"}}, "!bad_args"},
      {"indicator", "indicator.show", {{"on", false}}, "null"},
      {"indicator", "indicator.drag", json::object(), "null"},
      {"indicator", "indicator.sign", json::object(), "!no_pill"},
      // Squad ids are refused before any window is made.
      {"main", "squad.open", {{"id", id65}}, "!bad_args"},
      {"main", "squad.open", {{"id", ""}}, "!bad_args"},
      {"main", "squad.open", json::object(), "!bad_args"},
      {"main", "squad.open", {{"id", "a b"}}, "!bad_args"},
      {"main", "squad.open", {{"id", 5}}, "!bad_args"},
      // Arguments of the wrong kind are missing ones.
      {"main", "open", {{"url", 1}}, "!bad_args"},
      {"main", "open", json::array({"https://a.example"}), "!bad_args"},
      {"main", "open", {{"url", "ftp://a.example"}}, "!not_openable"},
      {"main", "clipboard.write", json::object(), "!bad_args"},
      {"main", "file.save", {{"name", "a.txt"}}, "!bad_args"},
      {"main", "file.save", {{"base64", "a==="}}, "!bad_args"},
      {"main", "file.reveal", {{"path", nullptr}}, "!bad_args"},
      {"main", "file.reveal", {{"path", "/no/such/file/here"}}, "!not_found"},
      {"main", "window.capture", json::object(), "!bad_args"},
      {"main", "window.capture", {{"mode", "hidden"}}, "!bad_args"},
      {"squad:x", "window.capture", {{"mode", "shown"}}, "!no_window"},
      {"indicator", "window.capture", {{"mode", "blank"}}, "!no_window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.name + " " + c.args.dump());
    // The whole list is compared, so a second reply or any other recorded step fails the case too.
    EXPECT_EQ(call(c.label, c.name, c.args), (std::vector<std::string>{std::string("reply:") + c.label + ":7:" + c.answer}));
  }
  // None of these calls may leave a window behind or write to the log, not even the refused ones.
  EXPECT_TRUE(app.windows.empty());
  EXPECT_TRUE(log.empty());
}

TEST_F(Dispatcher, LogWritesArgumentsOfAtMost4096BytesAndAnswersNullEitherWay) {
  // {"t":"…"} is 8 bytes around the text.
  const json longest = {{"t", std::string(4096 - 8, 'x')}};
  // Guards the arithmetic above: if the wrapping were not 8 bytes, the two texts would not sit on
  // either side of the limit.
  ASSERT_EQ(longest.dump().size(), 4096u);
  const json too_long = {{"t", std::string(4097 - 8, 'x')}};
  // One byte too long: the line is dropped, but the page gets the same null and cannot tell.
  EXPECT_EQ(call("squad:a", "log", too_long), (std::vector<std::string>{"reply:squad:a:7:null"}));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(call("squad:a", "log", longest), (std::vector<std::string>{"reply:squad:a:7:null"}));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["event"], "page");
  EXPECT_EQ(log[0]["surface"], "squad:a");
  // The arguments are logged as JSON, not as a string holding JSON.
  EXPECT_EQ(log[0]["data"], longest);
  EXPECT_TRUE(log[0]["ms"].is_number());
}

TEST_F(Dispatcher, HostStartWhileRunningTellsNoPage) {
  // The window has to be in the app, since without one there would be no page to tell and the test
  // would prove nothing. It has only a label and nothing on screen.
  auto main_window = std::make_shared<Window>();
  main_window->label = "main";
  app.windows["main"] = main_window;
  app.host_state = HostState::running;
  // The reply is the sole step: no message goes to the main page, because the state does not
  // change.
  EXPECT_EQ(call("main", "host.start", json::object()), (std::vector<std::string>{"reply:main:7:null"}));
  EXPECT_EQ(app.host_state, HostState::running);
}

// A place may be empty or hold up to 64 characters. The dash in "settings-1" is not allowed, while
// the colon, dot and underscore are. A place that is refused or of the wrong kind is treated as
// missing: the window is still shown and the answer is still null.
TEST_F(Dispatcher, MainShowTakesOnlyAPlaceOfTheAllowedCharacters) {
  struct Case {
    json args;
    std::string shown;
  };
  const Case cases[] = {
      {{{"place", "settings-1"}}, "<none>"},
      {{{"place", "join:abc.DEF_9"}}, "join:abc.DEF_9"},
      {{{"place", ""}}, ""},
      {{{"place", std::string(64, 'p')}}, std::string(64, 'p')},
      {{{"place", std::string(65, 'p')}}, "<none>"},
      {{{"place", 3}}, "<none>"},
      {json::object(), "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call("squad:a", "main.show", c.args),
              (std::vector<std::string>{"show_main:" + c.shown, "reply:squad:a:7:null"}));
  }
}

// The reply has to go out while the loop is still running, or the page would wait for an answer to
// its own quit. The recorder adds an extra entry if the exit status is already set at that moment.
TEST_F(Dispatcher, QuitAnswersBeforeItEndsTheLoop) {
  EXPECT_EQ(call("main", "app.quit", json::object()), (std::vector<std::string>{"reply:main:7:null"}));
  EXPECT_EQ(app.exit_status, 0);
  EXPECT_EQ(log.back(), (json{{"by", "page"}, {"event", "quit_asked"}}));
}

TEST(PageCallArguments, IndicatorLayoutWantsIntegersInRange) {
  // Both ends of the range are allowed, 16 to 1200 wide and 16 to 800 high. Signed and unsigned
  // numbers count alike, and unknown keys are ignored.
  const json good[] = {{{"width", 16}, {"height", 16}}, {{"width", 1200}, {"height", 800}},
                       {{"width", 300u}, {"height", 40}, {"more", "x"}}};
  for (const auto& args : good) EXPECT_TRUE(indicator_layout_ok(args)) << args;
  // 4294967312 is 2^32 + 16 and would pass as 16 if it were cut to 32 bits before the range check.
  const json bad[] = {{{"width", 16.5}, {"height", 16}}, {{"width", -16}, {"height", 16}},
                      {{"width", 4294967312ull}, {"height", 16}}, {{"width", "16"}, {"height", 16}},
                      {{"height", 16}}, json::array({16, 16}), nullptr};
  for (const auto& args : bad) EXPECT_FALSE(indicator_layout_ok(args)) << args;
}

TEST(PageCallArguments, SaveRequestsTakeTextFirstThenStrictBase64) {
  // A text decides the request even when the base64 beside it is broken; the base64 is not looked
  // at. Without a name the file is called brindlet.txt.
  EXPECT_EQ(read_save_request({{"text", "hi"}, {"base64", "!!"}}), (SaveRequest{"brindlet.txt", "hi"}));
  EXPECT_EQ(read_save_request({{"name", "n.bin"}, {"base64", "AAEC/w=="}}),
            (SaveRequest{"n.bin", std::string("\x00\x01\x02\xff", 4)}));
  // A name of the wrong kind falls back to the default, and an empty text is still a text: it
  // saves an empty file.
  EXPECT_EQ(read_save_request({{"name", 5}, {"text", ""}}), (SaveRequest{"brindlet.txt", ""}));
  // A text that is not a string counts as missing, so the base64 is used after all.
  EXPECT_EQ(read_save_request({{"text", 5}, {"base64", "aGk="}}), (SaveRequest{"brindlet.txt", "hi"}));
  // Strict means padding is required and spaces are refused. "aGl=" fails because its last letter
  // carries bits that belong to no byte; "aGk=" is the proper form for the same two bytes.
  for (const json& args : {json{{"base64", "aGk"}}, json{{"base64", "aG k="}}, json{{"text", nullptr}},
                           json::array(), json{{"base64", "aGl="}}}) {
    EXPECT_FALSE(read_save_request(args)) << args;
  }
}

// No arguments, a null or a maximize of null all mean that there is no rectangle, and that is
// allowed. A rectangle that is given must be complete.
TEST(FrameCalls, ControlsWantAWholeRectangleOrNothing) {
  // Fractions are allowed, unlike in the pill's layout. The offsets may be 0, but the sizes must
  // be above it, and 4096 is still accepted.
  const json good[] = {json::object(), {{"maximize", nullptr}}, nullptr,
                       {{"maximize", {{"right", 0}, {"top", 0}, {"width", 46}, {"height", 32}}}},
                       {{"maximize", {{"right", 4096}, {"top", 0.5}, {"width", 0.25}, {"height", 4096}}}}};
  for (const auto& args : good) EXPECT_TRUE(controls_ok(args)) << args;
  const json bad[] = {{{"maximize", {{"right", 0}, {"top", 0}, {"width", 0}, {"height", 10}}}},
                      {{"maximize", {{"right", 0}, {"top", 0}, {"width", 10}, {"height", 0}}}},
                      {{"maximize", {{"right", -1}, {"top", 0}, {"width", 10}, {"height", 10}}}},
                      {{"maximize", {{"right", 4097}, {"top", 0}, {"width", 10}, {"height", 10}}}},
                      {{"maximize", {{"top", 0}, {"width", 10}, {"height", 10}}}},
                      {{"maximize", {{"right", "0"}, {"top", 0}, {"width", 10}, {"height", 10}}}},
                      {{"maximize", true}}};
  // One wrong or missing side refuses the whole rectangle; nothing is filled in or clamped.
  for (const auto& args : bad) EXPECT_FALSE(controls_ok(args)) << args;
}

TEST(FrameCalls, SquadIdsAreShortWordsOfLettersDigitsDashesAndUnderscores) {
  for (const std::string& id : std::vector<std::string>{"a-b_9", "Z", std::string(64, 'x')}) EXPECT_TRUE(squad_id_ok(id)) << id;
  // The colon is refused because it separates "squad" from the id in a surface's label. The "é"
  // fails too, so letters means the plain ASCII ones.
  for (const std::string& id : std::vector<std::string>{"", std::string(65, 'x'), "a b", "a/b", "a:b", "é", "a.b"}) {
    EXPECT_FALSE(squad_id_ok(id)) << id;
  }
  EXPECT_EQ(frame_key("main"), "main");
  // The id is dropped, so a squad window's frame is kept under "squad" and not under a key of its
  // own.
  EXPECT_EQ(frame_key("squad:a"), "squad");
}

}  // namespace
