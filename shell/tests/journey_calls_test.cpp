// Page calls of the built brindlet-shell as its pages make them, through
// `brindletShell.call` in journey runs: the dispatcher's answers, squad and
// frame windows under a window manager, closing, desktop actions with their
// evidence, links; and remembered frames in runs on the display.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "brindlet_shell/memory.hpp"
#include "support/journey_run.hpp"

namespace {

using namespace std::chrono_literals;
using brindlet_shell::test_support::Child;
using brindlet_shell::test_support::JourneyClient;
using json = nlohmann::json;
namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed
// comparison in the caller and not as an exception. Binary mode keeps the bytes as they are, which
// the saved-file checks need.
std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// What a program prints for `command` (run without a shell of ours: the
/// test's own fixed command lines).
std::string output_of(const std::string& command) {
  // popen passes the line to /bin/sh, which is what makes the leading `DISPLAY=` assignment and
  // the `2>/dev/null` in the callers' commands work.
  FILE* out = ::popen(command.c_str(), "r");
  // A failed start gives the same empty text as a program that printed nothing, and the exit
  // status is dropped below. Callers therefore look for expected words in the text.
  if (!out) return "";
  std::string text;
  char chunk[4096];
  while (auto n = std::fread(chunk, 1, sizeof chunk, out)) text.append(chunk, n);
  ::pclose(out);
  return text;
}

// Adds page calls, a window manager and log reading to the journey fixture. A page call is
// asynchronous while an eval is not, so the helpers start work in the page and then poll for its
// result; the counter and the kept log lines last for one test.
class PageCallsRun : public brindlet_shell::test_support::JourneyRun {
 protected:
  /// Calls `name` with `args` from the page of `surface`: ["ok", value] or
  /// ["error", code].
  json page_call(JourneyClient& client, const std::string& name, const json& args,
                 const std::string& surface = "main") {
    // A fresh global for every call, counted across surfaces from `window.__answer1`, so a late
    // answer to an earlier call cannot be taken for this one's.
    const std::string slot = "window.__answer" + std::to_string(++calls_);
    // The script returns 1 at once and the promise fills the slot later. A call that resolves with
    // null stores ['ok', null], which stays distinct from the bare null of a call still waiting.
    // `json(name).dump()` makes a quoted, escaped JavaScript string of the name.
    const auto started = client.eval("(() => { " + slot + " = null; brindletShell.call(" + json(name).dump() + ", " +
                                         args.dump() + ").then((v) => { " + slot + " = ['ok', v]; }, (e) => { " +
                                         slot + " = ['error', e.code]; }); return 1; })()",
                                     surface);
    // An eval that failed would leave the slot unset for the whole 30 seconds. Its own reply is
    // returned instead: an object, which never equals the arrays made by `ok` and `error` and
    // shows the cause in the test's output.
    if (!started.value("ok", false)) return started;
    return client.eval_until(slot, 30s, surface);
  }
  static json ok(const json& value) { return json::array({"ok", value}); }
  static json error(const char* word) { return json::array({"error", word}); }

  /// Starts a window manager on the test's display and waits until it manages it.
  bool start_window_manager() {
    // The handle lives in the fixture, so it outlasts this method and stays for the rest of the
    // test.
    wm = brindlet_shell::test_support::spawn("openbox", {"--sm-disable"}, {"DISPLAY=:" + xvfb.announced()});
    if (!wm) return false;
    // 100 tries with 100 ms between them: about ten seconds, plus the time xprop itself takes.
    for (int tries = 0; tries < 100; ++tries) {
      // A window manager that follows the EWMH standard sets this property on the root window once
      // it has taken over, and xprop then prints a "window id". A process that has merely started
      // is not enough: requests to maximise or minimise made before that point could go unheeded.
      if (output_of("DISPLAY=:" + xvfb.announced() + " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
              .find("window id") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  /// The page records of the shell's log up to the one whose data is `mark`.
  std::vector<json> page_lines_until(Child& shell, const json& mark) {
    // Reading uses up the log: lines passed here are not seen by a later call. The result includes
    // the mark's own record. When the log ends or stays silent for 30 seconds the mark is absent,
    // so callers must check what they got.
    std::vector<json> records;
    while (auto line = shell.line(30s)) {
      // With exceptions off, a line that is not JSON parses to a discarded value, which is not an
      // object, and is skipped.
      auto record = json::parse(*line, nullptr, false);
      if (!record.is_object()) continue;
      // Kept before the filter below, so records other than page records are in the list too.
      all_lines.push_back(*line);
      if (record.value("event", "") != "page") continue;
      records.push_back(record);
      if (record["data"] == mark) break;
    }
    return records;
  }

  std::vector<json> evidence_lines() const {
    std::vector<json> lines;
    std::istringstream text(file_text(evidence / "os.jsonl"));
    // A missing evidence file gives no lines. A line that does not parse stays in the list as a
    // discarded value and is not silently dropped.
    for (std::string line; std::getline(text, line);) lines.push_back(json::parse(line, nullptr, false));
    return lines;
  }

  /// Waits up to ten seconds for the shell's surfaces to be `surfaces`.
  static bool wait_surfaces(JourneyClient& client, const json& surfaces) {
    // The order of the surfaces counts, as JSON arrays are compared element by element. Polling is
    // needed after a close that was started by a bare eval, because that eval returns before the
    // window is gone.
    for (int tries = 0; tries < 100; ++tries) {
      if (client.request({{"op", "state"}})["value"]["surfaces"] == surfaces) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Stays null in tests that do not call `start_window_manager`.
  std::unique_ptr<Child> wm;
  std::vector<std::string> all_lines;
  int calls_ = 0;
};

TEST_F(PageCallsRun, EachCallGetsItsAnswerAndTheCallsOfOtherSurfacesAreRefused) {
  JourneyClient client;
  auto shell = start_and_open(client);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(bridge_ready(client));

  struct Case {
    const char* name;
    json args;
    json answer;
  };
  // The cases run in one page, in this order, and expect a particular code for each refusal: an
  // unknown name gives "unknown_call", while a known name with an unfit value gives "bad_args".
  // For example, a maximize area of width 0 is refused, but a null area is accepted.
  const Case cases[] = {
      {"nope", json::object(), error("unknown_call")},
      {"frame.nope", json::object(), error("unknown_call")},
      {"login.set", {{"on", "yes"}}, error("bad_args")},
      {"indicator.layout", {{"width", 16}, {"height", 800}}, error("bad_args")},
      {"indicator.sign", json::object(), error("unknown_call")},
      {"squad.open", {{"id", std::string(65, 's')}}, error("bad_args")},
      {"squad.open", {{"id", ""}}, error("bad_args")},
      {"squad.open", {{"id", "a b"}}, error("bad_args")},
      {"frame.controls", {{"maximize", {{"right", 0}, {"top", 0}, {"width", 0}, {"height", 10}}}}, error("bad_args")},
      {"frame.controls", {{"maximize", nullptr}}, ok(nullptr)},
      {"frame.controls", json::object(), ok(nullptr)},
      {"frame.menu", {{"at", {{"x", 1}, {"y", 2}}}}, ok(nullptr)},
      // No pointer event is being handled when a page's call arrives: no drag starts.
      {"frame.drag", json::object(), ok(nullptr)},
      {"window.capture", {{"mode", "kept"}}, error("bad_args")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    EXPECT_EQ(page_call(client, c.name, c.args), c.answer);
  }
  // The refused `squad.open` calls above must not have left a window behind.
  EXPECT_EQ(client.request({{"op", "state"}})["value"]["surfaces"], json::array({"main"}));

  // `log`: arguments of 4097 bytes are answered but not written.
  const json too_long = {{"t", std::string(4097 - 8, 'x')}};
  // The JSON around the text, {"t":""}, takes 8 bytes, so 4089 letters make 4097. The check guards
  // the arithmetic, since a shorter text would test nothing.
  ASSERT_EQ(too_long.dump().size(), 4097u);
  EXPECT_EQ(page_call(client, "log", too_long), ok(nullptr));
  // Sent after the long one as a marker: if the long arguments had been written, their record
  // would stand before this one and the count below would be 2.
  EXPECT_EQ(page_call(client, "log", {{"mark", 1}}), ok(nullptr));
  const auto logged = page_lines_until(*shell, {{"mark", 1}});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["surface"], "main");

  // `main.show` with a place that has a "-" shows the window and sends no place.
  ASSERT_TRUE(client.eval("brindletShell.on('place', (d) => { (window.places ||= []).push(d.place); }), 1")["ok"]);
  EXPECT_EQ(page_call(client, "main.show", {{"place", "settings-1"}}), ok(nullptr));
  // This place doubles as the marker for the one before it: had "settings-1" been sent, it would
  // come first in the list.
  EXPECT_EQ(page_call(client, "main.show", {{"place", "settings.1"}}), ok(nullptr));
  EXPECT_EQ(client.eval_until("window.places"), json::array({"settings.1"}));

  // The frame's state is answered, and the same state is not sent again as an event.
  ASSERT_TRUE(client.eval("brindletShell.on('frame', (d) => { (window.frames_seen ||= []).push(d); }), 1")["ok"]);
  const auto state = page_call(client, "frame.state", json::object());
  ASSERT_EQ(state[0], "ok") << state;
  // The three keys are focused, fullscreen and maximized. Focus is not checked here.
  EXPECT_EQ(state[1].size(), 3u);
  EXPECT_FALSE(state[1]["maximized"].get<bool>());
  EXPECT_FALSE(state[1]["fullscreen"].get<bool>());
  // An event that must not come cannot be waited for, so it gets half a second to show up. The
  // listener was added before `frame.state` was called and would have caught it.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(client.eval("window.frames_seen ?? null")["value"].is_null());

  EXPECT_EQ(client.request({{"op", "quit"}})["ok"], true);
  EXPECT_EQ(shell->wait(20s), 0);
  // A journey run leaves the remembered frames alone.
  EXPECT_FALSE(fs::exists(root / "shell" / "windows.json"));
}

TEST_F(PageCallsRun, DesktopActionsWorkInsideTheJourneyFolder) {
  JourneyClient client;
  auto shell = start_and_open(client);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(bridge_ready(client));

  const std::string base = "https://a.example/";
  // Exactly 4096 bytes: the base has 18 and 4078 letters follow. This one is opened, and the same
  // address with one more letter is refused.
  const std::string longest = base + std::string(4096 - base.size(), 'u');
  // Refused are an upper-case scheme, another scheme, a space, a tab, a no-break space (U+00A0)
  // and 4097 bytes. The literal is split before "b" because b is a hex digit and would be read as
  // part of the `\xA0` escape.
  for (const std::string& url : std::vector<std::string>{"HTTP://a.example", "ftp://a.example", base + "a b",
                                                         base + "a\tb", base + "a\xC2\xA0" "b", longest + "u"}) {
    SCOPED_TRACE(url.substr(0, 30));
    EXPECT_EQ(page_call(client, "open", {{"url", url}}), error("not_openable"));
  }
  EXPECT_EQ(page_call(client, "open", {{"url", longest}}), ok(nullptr));
  EXPECT_EQ(page_call(client, "open", {{"url", 7}}), error("bad_args"));

  // The slash, colon and backslash are dropped from the name, not replaced: "a/b:c\d.txt" becomes
  // "abcd.txt" directly inside the saved folder.
  const auto saved = page_call(client, "file.save", {{"name", "a/b:c\\d.txt"}, {"text", "hello"}});
  EXPECT_EQ(saved, ok((evidence / "saved" / "abcd.txt").string()));
  EXPECT_EQ(file_text(evidence / "saved" / "abcd.txt"), "hello");
  // A name of 300 letters is cut to 200. The base64 text "AAH/" stands for the three bytes 00 01
  // ff.
  const std::string name300(300, 'n');
  EXPECT_EQ(page_call(client, "file.save", {{"name", name300}, {"base64", "AAH/"}}),
            ok((evidence / "saved" / std::string(200, 'n')).string()));
  // The length 3 is given because the first byte is zero, and a string built from the bare literal
  // would be empty.
  EXPECT_EQ(file_text(evidence / "saved" / std::string(200, 'n')), std::string("\x00\x01\xff", 3));
  EXPECT_EQ(page_call(client, "file.save", {{"text", "default"}}), ok((evidence / "saved" / "brindlet.txt").string()));
  // A folder where the file would go cannot be written over (modes would not
  // stop a test run as root).
  fs::create_directories(evidence / "saved" / "taken.txt");
  EXPECT_EQ(page_call(client, "file.save", {{"name", "taken.txt"}, {"text", "x"}}), error("write"));
  // Three base64 characters without padding are refused as arguments, so no save is tried and no
  // evidence line follows. The failed write just above does leave one.
  EXPECT_EQ(page_call(client, "file.save", {{"name", "x"}, {"base64", "AAH"}}), error("bad_args"));

  EXPECT_EQ(page_call(client, "file.reveal", {{"path", (folder.path / "missing").string()}}), error("not_found"));
  EXPECT_EQ(page_call(client, "file.reveal", {{"path", (evidence / "saved").string()}}), ok(nullptr));

  // The folder answered in a journey run is named after the shell's process id, and it exists by
  // the time it is answered.
  const std::string chosen = (evidence / "folders" / std::to_string(shell->pid)).string();
  EXPECT_EQ(page_call(client, "folder.choose", {{"title", "Where to"}}), ok(chosen));
  // Arguments that are an array and not an object still work; the title is then recorded as empty.
  EXPECT_EQ(page_call(client, "folder.choose", json::array()), ok(chosen));
  EXPECT_TRUE(fs::is_directory(chosen));

  EXPECT_EQ(page_call(client, "clipboard.write", {{"text", "one"}}), ok(nullptr));
  EXPECT_EQ(page_call(client, "clipboard.write", {{"text", "two"}}), ok(nullptr));
  // The second write replaces the first in the file, while the evidence below keeps both.
  EXPECT_EQ(file_text(evidence / "clipboard.txt"), "two");

  std::vector<std::pair<std::string, std::string>> kinds;
  for (const auto& line : evidence_lines()) kinds.emplace_back(line.value("kind", ""), line.value("value", ""));
  const std::vector<std::pair<std::string, std::string>> expected{
      {"open", longest},
      {"save_file", "abcd.txt"},
      {"save_file", std::string(200, 'n')},
      {"save_file", "brindlet.txt"},
      {"save_file", "taken.txt"},
      {"reveal", (evidence / "saved").string()},
      {"choose_folder", "Where to"},
      {"choose_folder", ""},
      {"clipboard", "one"},
      {"clipboard", "two"},
  };
  // The whole list is compared, order included, so it also proves that the refused addresses, the
  // bad base64 and the missing path left no record.
  EXPECT_EQ(kinds, expected);

  EXPECT_EQ(client.request({{"op", "quit"}})["ok"], true);
  EXPECT_EQ(shell->wait(20s), 0);
}

TEST_F(PageCallsRun, SquadWindowsActOnTheirFramesAndCloseAfterTheirAnswer) {
  ASSERT_TRUE(start_window_manager());
  // The desktop's title-bar double click minimises.
  fs::create_directories(folder.path / "config" / "gtk-3.0");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the shell starts and GTK reads it.
  std::ofstream(folder.path / "config" / "gtk-3.0" / "settings.ini")
      << "[Settings]\ngtk-titlebar-double-click=minimize\n";
  // Must be set before `start_and_open`, which starts the shell.
  extra_env = {"XDG_CONFIG_HOME=" + (folder.path / "config").string()};
  JourneyClient client;
  auto shell = start_and_open(client);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(bridge_ready(client));

  EXPECT_EQ(page_call(client, "squad.open", {{"id", "a-b_9"}}), ok(nullptr));
  EXPECT_EQ(client.request({{"op", "state"}})["value"]["surfaces"], json::array({"main", "squad:a-b_9"}));
  const std::string squad = "squad:a-b_9";
  // `squad.open` answers before the page has necessarily loaded, so this waits for the bridge to
  // exist. The address shows how the page learns its id: from the query.
  EXPECT_EQ(client.eval_until("window.brindletShell ? location.pathname + location.search : null", 60s, squad),
            "/next/index.html?squad=a-b_9");
  EXPECT_EQ(client.eval("brindletShell.window", squad)["value"], "squad");
  // Opening an id that is already open succeeds and adds no second surface.
  EXPECT_EQ(page_call(client, "squad.open", {{"id", "a-b_9"}}), ok(nullptr));
  EXPECT_EQ(client.request({{"op", "state"}})["value"]["surfaces"], json::array({"main", "squad:a-b_9"}));

  // Maximising answers at once; the page hears the new state once the window manager has zoomed it.
  ASSERT_TRUE(client.eval("brindletShell.on('frame', (d) => { window.last_frame = d; }), 1", squad)["ok"]);
  ASSERT_EQ(page_call(client, "frame.state", json::object(), squad)[0], "ok");
  EXPECT_EQ(page_call(client, "frame.maximize", json::object(), squad), ok(nullptr));
  // Gives null until a state with `maximized` true arrives, so an earlier event about something
  // else, such as focus, does not end the wait.
  EXPECT_EQ(client.eval_until("window.last_frame && window.last_frame.maximized ? window.last_frame : null", 20s,
                              squad)["maximized"],
            true);
  EXPECT_EQ(page_call(client, "frame.state", json::object(), squad)[1]["maximized"], true);

  // The double click follows the desktop's setting: this window is minimised.
  const auto capture = page_call(client, "window.capture", {{"mode", "shown"}}, squad);
  ASSERT_EQ(capture[0], "ok") << capture;
  EXPECT_EQ(capture[1]["result"], "supported");
  const std::string xid = std::to_string(capture[1]["window"].get<std::uint64_t>());
  // "excluded" is a valid mode that does not succeed here: the call itself is answered "ok" and
  // the failure is in its result.
  EXPECT_EQ(page_call(client, "window.capture", {{"mode", "excluded"}}, squad)[1]["result"], "failed");
  const std::string wm_state = "DISPLAY=:" + xvfb.announced() + " xprop -id " + xid + " WM_STATE 2>/dev/null";
  // Checked before the double click, so that "Iconic" afterwards can be put down to it.
  EXPECT_EQ(output_of(wm_state).find("Iconic"), std::string::npos);
  EXPECT_EQ(page_call(client, "frame.double_click", json::object(), squad), ok(nullptr));
  std::string after;
  // The window manager minimises in its own time after the call is answered, hence up to 100
  // looks.
  for (int tries = 0; tries < 100 && after.find("Iconic") == std::string::npos; ++tries) {
    std::this_thread::sleep_for(100ms);
    after = output_of(wm_state);
  }
  EXPECT_NE(after.find("Iconic"), std::string::npos) << after;

  // Closing from the page: the answer first, then `closing`, and the window is gone at once.
  ASSERT_TRUE(client.eval("(() => { brindletShell.on('closing', () => { brindletShell.call('log', {step: 'closing'}); }); "
                          "brindletShell.call('window.close', {}).then(() => brindletShell.call('log', {step: "
                          "'answered'})); return 1; })()",
                          squad)["ok"]);
  const auto steps = page_lines_until(*shell, {{"step", "closing"}});
  // The log has not been read for page records earlier in this test, so a `log` call added above
  // would appear here and break the comparison.
  std::vector<json> order;
  for (const auto& record : steps) order.push_back(record["data"]);
  EXPECT_EQ(order, (std::vector<json>{{{"step", "answered"}}, {{"step", "closing"}}}));
  EXPECT_EQ(steps.back()["surface"], squad);
  EXPECT_EQ(client.request({{"op", "state"}})["value"]["surfaces"], json::array({"main"}));

  // Two squads closed one after the other: the second one's frame is remembered.
  EXPECT_EQ(page_call(client, "squad.open", {{"id", "one"}}), ok(nullptr));
  EXPECT_EQ(page_call(client, "squad.open", {{"id", "two"}}), ok(nullptr));
  // Different sizes for the two windows, so the remembered frame tells which one it came from.
  EXPECT_EQ(client.request({{"op", "size"}, {"surface", "squad:one"}, {"w", 700}, {"h", 500}})["ok"], true);
  EXPECT_EQ(client.request({{"op", "size"}, {"surface", "squad:two"}, {"w", 900}, {"h", 650}})["ok"], true);
  ASSERT_TRUE(client.eval_until("window.brindletShell ? 1 : null", 60s, "squad:one") == 1);
  ASSERT_TRUE(client.eval_until("window.brindletShell ? 1 : null", 60s, "squad:two") == 1);
  // Not made with `page_call`, which would go on polling a page that disappears with its window.
  ASSERT_TRUE(client.eval("brindletShell.call('window.close', {}), 1", "squad:one")["ok"]);
  // The first window must be gone before the second is closed, or the order of the two closes
  // would be left to chance.
  ASSERT_TRUE(wait_surfaces(client, json::array({"main", "squad:two"})));
  ASSERT_TRUE(client.eval("brindletShell.call('window.close', {}), 1", "squad:two")["ok"]);
  ASSERT_TRUE(wait_surfaces(client, json::array({"main"})));
  // Read while the shell still runs, so the frame was written at the close and not at the quit.
  // Squads share the one key "squad" whatever their id, and the last one closed, 900 by 650, is
  // what remains.
  const auto memory = brindlet_shell::memory::load(root / "shell");
  ASSERT_TRUE(memory.frames.contains("squad"));
  EXPECT_EQ(memory.frames.at("squad").w, 900u);
  EXPECT_EQ(memory.frames.at("squad").h, 650u);
  EXPECT_FALSE(memory.frames.contains("main"));

  EXPECT_EQ(client.request({{"op", "quit"}})["ok"], true);
  EXPECT_EQ(shell->wait(20s), 0);
}

TEST_F(PageCallsRun, ZoomAndFullScreenToggleAndADoubleClickZoomsWithoutADesktopSetting) {
  ASSERT_TRUE(start_window_manager());
  // Points away from the user's own configuration, so a double-click setting there cannot change
  // the result.
  extra_env = {"XDG_CONFIG_HOME=" + (folder.path / "empty-config").string()};
  JourneyClient client;
  auto shell = start_and_open(client);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(bridge_ready(client));
  ASSERT_TRUE(client.eval("brindletShell.on('frame', (d) => { window.zoomed = d.maximized; }), 1")["ok"]);
  ASSERT_EQ(page_call(client, "frame.state", json::object()), ok({{"focused", false}, {"fullscreen", false},
                                                                  {"maximized", false}}));
  EXPECT_EQ(page_call(client, "frame.double_click", json::object()), ok(nullptr));
  // The strict comparison keeps waiting while no event has come and the value is undefined. The
  // same form is used for false below, where the old value true must first be replaced.
  EXPECT_EQ(client.eval_until("window.zoomed === true ? true : null", 20s), true);
  EXPECT_EQ(page_call(client, "frame.double_click", json::object()), ok(nullptr));
  EXPECT_EQ(client.eval_until("window.zoomed === false ? true : null", 20s), true);
  // Full screen toggles the same way, and the page hears each change.
  ASSERT_TRUE(client.eval("brindletShell.on('frame', (d) => { window.full = d.fullscreen; }), 1")["ok"]);
  EXPECT_EQ(page_call(client, "frame.fullscreen", json::object()), ok(nullptr));
  EXPECT_EQ(client.eval_until("window.full === true ? true : null", 20s), true);
  EXPECT_EQ(page_call(client, "frame.fullscreen", json::object()), ok(nullptr));
  EXPECT_EQ(client.eval_until("window.full === false ? true : null", 20s), true);

  EXPECT_EQ(client.request({{"op", "quit"}})["ok"], true);
  EXPECT_EQ(shell->wait(20s), 0);
}

TEST_F(PageCallsRun, LinksReachTheMainPageInOrderAndOnlyTheirLengthIsLogged) {
  JourneyClient client;
  auto shell = start_and_open(client);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(bridge_ready(client));
  // With the main window closed, a link makes a new one first.
  ASSERT_TRUE(client.eval("brindletShell.call('window.close', {}), 1")["ok"]);
  // Without this wait the link could still find the old main window, and the making of a new one
  // would not be tested.
  ASSERT_TRUE(wait_surfaces(client, json::array()));

  // The word "secret" is there for the log scan at the end. The links are 26 and 15 bytes long,
  // the numbers expected in the log.
  const std::string first = "brindlet:first-secret-link", second = "brindlet:second";
  auto later = brindlet_shell::test_support::spawn(BRINDLET_SHELL_PROGRAM, {first, second},
                                                   environment(folder.path / "journey.json"));
  ASSERT_TRUE(later);
  // The later start hands its links to the running shell and ends with 0 without becoming a second
  // shell.
  EXPECT_EQ(later->wait(30s), 0);
  EXPECT_EQ(client.request({{"op", "state"}})["value"]["surfaces"], json::array({"main"}));
  ASSERT_TRUE(bridge_ready(client));
  // The links may arrive before this listener exists. The bridge keeps link events until one is
  // added, so both are still delivered, in order.
  ASSERT_TRUE(client.eval("brindletShell.on('link', (d) => { (window.links ||= []).push(d.url); }), 1")["ok"]);
  EXPECT_EQ(client.eval_until("window.links && window.links.length >= 2 ? window.links : null"),
            json::array({first, second}));

  EXPECT_EQ(client.request({{"op", "quit"}})["ok"], true);
  EXPECT_EQ(shell->wait(20s), 0);
  std::vector<std::string> link_lines;
  for (const auto& line : shell->rest()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    if (line.find(R"("event":"link")") != std::string::npos) link_lines.push_back(line);
  }
  // Exact lines: a further field holding any part of the link would fail here even without the
  // word "secret".
  EXPECT_EQ(link_lines, (std::vector<std::string>{R"({"chars":26,"event":"link"})", R"({"chars":15,"event":"link"})"}));
}

TEST_F(PageCallsRun, HostStartWhileTheHostRunsChangesNothing) {
  host_bin = BRINDLET_HOST_PROGRAM;
  auto d = descriptor();
  d["host_args"] = {"--local", "--fixture", "--no-netcheck", "--native-port", "0", "--wt-port", "0"};
  auto shell = start(d);
  ASSERT_TRUE(shell);
  JourneyClient client;
  ASSERT_TRUE(client.open(port, brindlet_shell::test_support::kToken));
  ASSERT_TRUE(bridge_ready(client));
  const auto host_state = [&] { return client.request({{"op", "state"}})["value"]["host"]; };
  // Up to 600 looks 100 ms apart, so at least a minute for the host to come up.
  for (int tries = 0; tries < 600 && host_state() != "running"; ++tries) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(host_state(), "running");
  // Added once the host runs, so the events of its first start are not counted as caused by
  // `host.start`.
  ASSERT_TRUE(client.eval("brindletShell.on('host', (d) => { (window.hosts ||= []).push(d.state); }), 1")["ok"]);
  EXPECT_EQ(page_call(client, "host.start", json::object()), ok(nullptr));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(client.eval("window.hosts ?? null")["value"].is_null());
  EXPECT_EQ(host_state(), "running");

  EXPECT_EQ(client.request({{"op", "quit"}})["ok"], true);
  EXPECT_EQ(shell->wait(20s), 0) << "what the shell said last: " << ::testing::PrintToString(shell->rest());
  // The host outlives the quit of a journey's shell, so the test ends it by the process id noted
  // at its launch.
  std::ifstream launch(root / "host" / "shell.launch");
  const auto pid = json::parse(launch, nullptr, false).value("pid", 0);
  // The guard matters: with 0, kill would signal the test's own process group.
  if (pid > 0) ::kill(pid, SIGKILL);
}

/// Runs on the display (no journey): the main window comes back where a
/// remembered frame puts it, when that frame is on the display.
TEST_F(PageCallsRun, TheMainWindowUsesARememberedFrameOnlyWhenItIsOnTheDisplay) {
  struct Case {
    const char* what;
    brindlet_shell::memory::Frame frame;
    bool used;
  };
  // The first frame starts at (1216, 992), so just a 64 by 32 corner of its 900 by 700 pixels
  // shows on a display of 1280 by 1024. The second starts at x 3280, wholly past the right edge.
  const Case cases[] = {
      {"64 x 32 on the display", {1280 - 64, 1024 - 32, 900, 700}, true},
      {"2000 pixels to the right", {1280 + 2000, 40, 900, 700}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty data root, so the frame remembered by the case before does
    // not carry over.
    fs::remove_all(root);
    ASSERT_TRUE(brindlet_shell::memory::save({root / "shell" / "windows.json", {{"main", c.frame}}}));
    // The test writes no descriptor at this path, so the shell runs without a journey.
    const auto env = environment(folder.path / "no-journey.json");
    auto shell = brindlet_shell::test_support::spawn(BRINDLET_SHELL_PROGRAM, {}, env);
    ASSERT_TRUE(shell);
    // The main window is shown before the shell says it started.
    while (auto line = shell->line(60s)) {
      if (line->find(R"("event":"started")") != std::string::npos) break;
    }
    const auto origin = brindlet_shell::test_support::wait_window_origin(xvfb.announced());
    ASSERT_TRUE(origin);
    if (c.used) {
      // No window manager is started in this test, so nothing adds a border or moves the window,
      // and the place can be compared exactly.
      EXPECT_EQ(*origin, (std::pair{c.frame.x, c.frame.y}));
    } else {
      EXPECT_NE(*origin, (std::pair{c.frame.x, c.frame.y}));
      EXPECT_LT(origin->first, 1280);
    }
    // A quit from a later start remembers where the window is, byte for byte.
    auto quit = brindlet_shell::test_support::spawn(BRINDLET_SHELL_PROGRAM, {"--quit"}, env);
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->wait(30s), 0);
    EXPECT_EQ(shell->wait(30s), 0);
    const auto remembered = brindlet_shell::memory::load(root / "shell").frames;
    ASSERT_TRUE(remembered.contains("main"));
    EXPECT_EQ(remembered.at("main").x, origin->first);
    EXPECT_EQ(remembered.at("main").y, origin->second);
    // A used frame must survive the round trip whole, width and height included. For the unused
    // one just the new place is checked above, as its values are not the saved ones.
    if (c.used) {
      EXPECT_EQ(remembered.at("main"), c.frame);
    }
    EXPECT_EQ(file_text(root / "shell" / "windows.json"), brindlet_shell::memory::render(remembered));
  }
}

}  // namespace
