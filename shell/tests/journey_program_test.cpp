// The built brindlet-shell in journey runs, driven over its journey door as a
// harness drives it: under Xvfb with a private session bus, the fixture pages
// of the test tree as its interface, and a data root of the test's own.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/journey_client.hpp"
#include "support/journey_run.hpp"
#include "support/processes.hpp"
#include "support/x_session.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace std::chrono_literals;
using brindlet_shell::test_support::AnnouncingServer;
using brindlet_shell::test_support::Child;
using brindlet_shell::test_support::JourneyClient;
using json = nlohmann::json;
namespace fs = std::filesystem;

using brindlet_shell::test_support::JourneyRun;
using brindlet_shell::test_support::kToken;
using brindlet_shell::test_support::wait_window_origin;
using brindlet_shell::test_support::window_origin;

TEST_F(JourneyRun, TheDoorChecksTheTokenAndAnswersEachLineWithItsId) {
  JourneyClient client;
  auto shell = start_and_open(client);
  ASSERT_TRUE(shell);
  EXPECT_EQ(hello, (json{{"ok", true}, {"pid", shell->pid}}));
  EXPECT_NE(std::find(before_started.begin(), before_started.end(),
                      R"({"event":"journey_door","port":)" + std::to_string(port) + "}"),
            before_started.end());

  // A wrong token: one error line, then the connection is closed; a new one may try again.
  JourneyClient wrong;
  EXPECT_EQ(wrong.open(port, kToken + "x"), (json{{"error", "token"}, {"ok", false}}));
  EXPECT_FALSE(wrong.read_line(5s));
  JourneyClient not_json;
  ASSERT_TRUE(not_json.connect(port));
  not_json.send_line("{");
  EXPECT_EQ(not_json.read_line(), R"({"error":"token","ok":false})");

  ASSERT_TRUE(client.send_line("{oops"));
  EXPECT_EQ(client.read_line(), R"({"error":"bad_json","ok":false})");
  auto state = client.request({{"op", "state"}, {"id", 7}});
  EXPECT_EQ(state["id"], 7);
  EXPECT_EQ(state["ok"], true);
  std::vector<std::string> keys;
  for (const auto& [key, value] : state["value"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"alive", "door", "host", "ms", "pid", "pill", "surfaces"}));
  EXPECT_EQ(state["value"]["pid"], shell->pid);
  EXPECT_EQ(state["value"]["pill"], false);
  EXPECT_TRUE(state["value"]["ms"].is_number_float());
  EXPECT_EQ(state["value"]["surfaces"], json::array({"main"}));
  // The web views keep their data in the shell's folder, for this user only.
  struct stat st {};
  ASSERT_EQ(::stat((root / "shell" / "webview").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  EXPECT_TRUE(client.request({{"op", "state"}})["id"].is_null());
  ASSERT_TRUE(client.send_line(R"({"op":"STATE","id":"x"})"));
  EXPECT_EQ(client.read_line(), R"({"error":"unknown op STATE","id":"x","ok":false})");
  EXPECT_EQ(client.request(json::object()), (json{{"error", "unknown op "}, {"id", nullptr}, {"ok", false}}));
  // The tray's operations answer with its description.
  const auto tray = client.request({{"op", "tray"}, {"id", 1}});
  EXPECT_EQ(tray["id"], 1);
  EXPECT_EQ(tray["ok"], true);
  EXPECT_TRUE(tray["value"].is_object()) << tray;
  const auto opened = client.request({{"op", "tray_item"}, {"item", "open"}, {"id", 2}});
  EXPECT_EQ(opened["id"], 2);
  EXPECT_EQ(opened["value"], tray["value"]) << opened;
  EXPECT_EQ(client.request({{"op", "size"}, {"surface", "nope"}}),
            (json{{"error", "no_surface"}, {"id", nullptr}, {"ok", false}}));
  EXPECT_EQ(client.request({{"op", "snapshot"}}), (json{{"error", "no_surface"}, {"id", nullptr}, {"ok", false}}));

  // A second harness connection is served beside the first.
  JourneyClient second;
  ASSERT_TRUE(second.open(port, kToken));
  EXPECT_EQ(second.request({{"op", "state"}, {"id", 2}})["id"], 2);
  EXPECT_EQ(client.request({{"op", "state"}, {"id", 3}})["id"], 3);

  EXPECT_EQ(client.request({{"op", "quit"}, {"id", 9}}), (json{{"id", 9}, {"ok", true}}));
  EXPECT_EQ(shell->wait(20s), 0);
  // The quit is the last word; the tray's descriptions (a shell off screen
  // logs them) may come before it.
  auto rest = shell->rest();
  std::erase_if(rest, [](const std::string& l) { return l.find(R"("event":"tray_set")") != std::string::npos; });
  EXPECT_EQ(rest, (std::vector<std::string>{R"({"by":"journey","event":"quit_asked"})"}));
  // Nothing the door did is evidence of a desktop action.
  EXPECT_FALSE(fs::exists(evidence / "os.jsonl"));
}

TEST_F(JourneyRun, PagesComeFromTheSchemeAndTalkToTheShellThroughTheBridge) {
  JourneyClient client;
  auto shell = start_and_open(client);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(bridge_ready(client));

  // Only the top frame's bridge speaks for the page: a frame inside it, or a
  // page script going round the bridge, is not heard (the page is not yet alive).
  ASSERT_TRUE(client.eval(R"((() => {
    const raw = JSON.stringify({ id: 1, name: 'from.elsewhere' });
    const frame = document.createElement('iframe');
    frame.src = 'data:text/html,<script>try { window.webkit.messageHandlers.ipc.postMessage(' +
                JSON.stringify(raw) + ') } catch (e) {}</script>';
    document.body.appendChild(frame);
    window.webkit.messageHandlers.ipc.postMessage(raw);
    return 1;
  })())")["ok"]);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(client.request({{"op", "state"}})["value"]["alive"], json::array());

  // New windows are never made.
  EXPECT_EQ(client.eval("window.open('brindlet-ui://localhost/next/index.html') === null")["value"], true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(client.request({{"op", "state"}})["value"]["surfaces"], json::array({"main"}));

  EXPECT_EQ(client.request({{"op", "eval"}, {"js", "1+1"}, {"id", 4}}), (json{{"id", 4}, {"ok", true}, {"value", 2}}));
  EXPECT_EQ(client.eval("undefined"), (json{{"id", nullptr}, {"ok", true}, {"value", nullptr}}));
  // A thrown value comes back as its text; a thrown error as its stack, which
  // this engine writes without the message but with the page's place.
  EXPECT_EQ(client.eval("(() => { throw 'boom here'; })()"),
            (json{{"error", "boom here"}, {"id", nullptr}, {"ok", false}}));
  auto thrown = client.eval("(() => { throw new Error('boom'); })()");
  EXPECT_EQ(thrown["ok"], false);
  EXPECT_NE(thrown.value("error", "").find("brindlet-ui://localhost/next/index.html"), std::string::npos) << thrown;

  // Serving, as the page's own fetch sees it.
  ASSERT_TRUE(client.eval(R"((() => {
    window.served = null;
    const ask = async (path) => {
      const r = await fetch(path);
      return { path, status: r.status, type: r.headers.get('content-type'),
               cache: r.headers.get('cache-control'), body: await r.text() };
    };
    Promise.all(['/', '/%2e%2e/x', '/%zz', '/a%5cb', '/a%00', '/a%2fb', '/missing.html', '/logo.PNG',
                 '/data.bin', '/README'].map(ask))
      .then((all) => { window.served = all; }, (e) => { window.served = String(e); });
    return 1;
  })())")["ok"]);
  const json served = client.eval_until("window.served");
  ASSERT_TRUE(served.is_array()) << served;
  std::map<std::string, json> by_path;
  for (const auto& answer : served) by_path[answer["path"]] = answer;
  EXPECT_EQ(by_path["/"]["status"], 200);
  EXPECT_EQ(by_path["/"]["type"], "text/html; charset=utf-8");
  EXPECT_NE(by_path["/"]["body"].get<std::string>().find("fixture page"), std::string::npos);
  for (const char* forbidden : {"/%zz", "/a%5cb", "/a%00"}) {
    EXPECT_EQ(by_path[forbidden]["status"], 403) << forbidden;
    EXPECT_EQ(by_path[forbidden]["body"], "") << forbidden;
  }
  // The page's URL reader folds "%2e%2e" into ".." before the request leaves;
  // what reaches the shell is refused all the same or lands inside the folder.
  EXPECT_TRUE(by_path["/%2e%2e/x"]["status"] == 403 || by_path["/%2e%2e/x"]["status"] == 404) << by_path["/%2e%2e/x"];
  EXPECT_EQ(by_path["/a%2fb"]["status"], 200);
  EXPECT_EQ(by_path["/a%2fb"]["body"], "slash");
  EXPECT_EQ(by_path["/missing.html"]["status"], 404);
  EXPECT_EQ(by_path["/missing.html"]["body"], "");
  EXPECT_EQ(by_path["/logo.PNG"]["type"], "image/png");
  EXPECT_EQ(by_path["/data.bin"]["type"], "application/octet-stream");
  EXPECT_EQ(by_path["/README"]["type"], "application/octet-stream");
  for (const auto& [path, answer] : by_path) EXPECT_EQ(answer["cache"], "no-store") << path;

  // The bridge object is frozen and cannot be replaced.
  EXPECT_EQ(client.eval(R"((() => {
    const d = Object.getOwnPropertyDescriptor(window, 'brindletShell');
    window.brindletShell = 5;
    try { brindletShell.version = 9; } catch (_) {}
    return [Object.isFrozen(brindletShell), d.writable, d.enumerable, typeof brindletShell.call, brindletShell.version,
            brindletShell.window, brindletShell.name, brindletShell.frame.platform, Object.isFrozen(brindletShell.frame)];
  })())")["value"],
            json::array({true, false, true, "function", 1, "main", "brindlet", "linux", true}));

  // An unknown reply id changes nothing; a call the shell does not know is
  // rejected with its code.
  ASSERT_TRUE(client.eval(R"((() => {
    window.answers = null;
    __brindletShellReply(424242, true, 'stray');
    brindletShell.call('no.such.call', {a: 1}).then(
      (v) => { window.answers = ['resolved', v]; },
      (e) => { window.answers = ['rejected', e.message, e.code]; });
    return 1;
  })())")["ok"]);
  EXPECT_EQ(client.eval_until("window.answers"), json::array({"rejected", "unknown_call", "unknown_call"}));

  // Nine link events without a listener: the last eight are kept and handed
  // over in order, none of them before `on` returns, each in a microtask of
  // its own (so a listener that throws on the first still gets the rest).
  ASSERT_TRUE(client.eval(R"((() => {
    for (let i = 1; i <= 9; i += 1) __brindletShellEvent('link', { url: 'brindlet:' + i });
    __brindletShellEvent('other', {});
    const got = [];
    brindletShell.on('link', (d) => {
      got.push(d.url);
      if (got.length === 1) throw new Error('first');
    });
    window.kept = null;
    const right_after = got.length;
    setTimeout(() => { window.kept = { right_after, got }; }, 0);
    return 1;
  })())")["ok"]);
  const json kept = client.eval_until("window.kept");
  EXPECT_EQ(kept["right_after"], 0);
  EXPECT_EQ(kept["got"], json::array({"brindlet:2", "brindlet:3", "brindlet:4", "brindlet:5", "brindlet:6",
                                      "brindlet:7", "brindlet:8", "brindlet:9"}));

  // A link from a later start reaches the page with its U+2028 intact.
  ASSERT_TRUE(client.eval("brindletShell.on('link', (d) => { window.handed = d.url; }), 1")["ok"]);
  const std::string link = "brindlet:a\xE2\x80\xA8" "b";
  auto later = brindlet_shell::test_support::spawn(BRINDLET_SHELL_PROGRAM, {link},
                                                   environment(folder.path / "journey.json"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->wait(30s), 0);
  EXPECT_EQ(client.eval_until("window.handed || null"), link);

  // A navigation away from the origin is refused: the page stays.
  ASSERT_TRUE(client.eval("location.href = 'brindlet-ui://localhostevil/x', 1")["ok"]);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(client.eval("location.href")["value"], "brindlet-ui://localhost/next/index.html");

  // The page's first paint is logged once, and its first other message marks it alive.
  EXPECT_EQ(client.request({{"op", "state"}})["value"]["alive"], json::array({"main"}));
  EXPECT_EQ(client.request({{"op", "quit"}})["ok"], true);
  EXPECT_EQ(shell->wait(20s), 0);
  (void)shell->rest();
  std::vector<std::string> page_events;
  for (const auto& line : shell->pages) page_events.push_back(line["event"]);
  EXPECT_EQ(page_events, (std::vector<std::string>{"page_built", "first_paint", "page_alive"}));
  EXPECT_EQ(shell->pages.at(1)["surface"], "main");
}

TEST_F(JourneyRun, WindowsStayOffTheDisplaysYetTheirPagesRunAndStayQuiet) {
  JourneyClient client;
  auto shell = start_and_open(client);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(bridge_ready(client));

  EXPECT_EQ(client.request({{"op", "size"}, {"w", 900}, {"h", 600.4}})["value"], (json{{"h", 600}, {"w", 900}}));
  EXPECT_EQ(client.request({{"op", "size"}})["value"], (json{{"h", 760}, {"w", 1180}}));

  // The page keeps counting while no part of it is on a display.
  const int ticks = client.eval("window.ticks")["value"].get<int>();
  std::this_thread::sleep_for(2s);
  EXPECT_GE(client.eval("window.ticks")["value"].get<int>() - ticks, 10);

  const auto picture = folder.path / "shot.png";
  EXPECT_EQ(client.request({{"op", "snapshot"}, {"path", picture.string()}}), (json{{"id", nullptr}, {"ok", true}}));
  cairo_surface_t* png = cairo_image_surface_create_from_png(picture.c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(png), 1180);
  EXPECT_EQ(cairo_image_surface_get_height(png), 760);
  cairo_surface_flush(png);
  const unsigned char* data = cairo_image_surface_get_data(png);
  const int stride = cairo_image_surface_get_stride(png);
  const auto* pixel = reinterpret_cast<const std::uint32_t*>(data + 700 * stride + 1100 * 4);
  EXPECT_EQ(*pixel & 0xFFFFFF, 0x2a6cb3u) << std::hex << *pixel;
  cairo_surface_destroy(png);

  // Sound stays off: an audio context stays suspended whatever the page asks.
  ASSERT_TRUE(client.eval(R"((() => {
    window.sound = null;
    const context = new AudioContext();
    context.resume().then(() => new Promise((r) => setTimeout(r, 200))).then(
      () => { window.sound = [context.state, context instanceof AudioContext, Object.hasOwn(context, 'resume')]; },
      (e) => { window.sound = String(e); });
    return 1;
  })())")["ok"]);
  EXPECT_EQ(client.eval_until("window.sound"), json::array({"suspended", true, true}));
  // Media plays muted, and the clipboard goes through the shell, which in a
  // journey run writes the journey folder's clipboard.txt.
  ASSERT_TRUE(client.eval(R"((() => {
    window.quiet = null;
    const media = document.createElement('audio');
    media.play().catch(() => {});
    navigator.clipboard.writeText('copied').then(
      () => { window.quiet = [media.muted, 'written']; },
      (e) => { window.quiet = [media.muted, e.code]; });
    return 1;
  })())")["ok"]);
  EXPECT_EQ(client.eval_until("window.quiet"), json::array({true, "written"}));
  std::ifstream clipboard(evidence / "clipboard.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(clipboard), {}), "copied");

  // The main window sits at (-30000, -30000), and showing it again leaves it there.
  EXPECT_EQ(wait_window_origin(xvfb.announced()), (std::pair{-30000, -30000}));
  ASSERT_TRUE(client.eval("brindletShell.on('place', (d) => { window.placed = d.place; }), 1")["ok"]);
  EXPECT_EQ(client.request({{"op", "show"}, {"place", "join"}})["ok"], true);
  EXPECT_EQ(client.eval_until("window.placed || null"), "join");
  EXPECT_EQ(window_origin(xvfb.announced()), (std::pair{-30000, -30000}));
  EXPECT_EQ(client.request({{"op", "state"}})["value"]["surfaces"], json::array({"main"}));

  // An eval while the page loads answers "timeout" at once; the script still
  // runs once the page is ready.
  ASSERT_TRUE(client.eval("location.href = '/next/busy.html', 1")["ok"]);
  std::this_thread::sleep_for(500ms);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(client.request({{"op", "eval"}, {"js", "window.late = 'ran'"}}),
            (json{{"error", "timeout"}, {"id", nullptr}, {"ok", false}}));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1500ms);
  EXPECT_EQ(client.eval_until("window.late || null"), "ran");
  EXPECT_EQ(client.eval("location.pathname")["value"], "/next/busy.html");

  EXPECT_EQ(client.request({{"op", "quit"}})["ok"], true);
  EXPECT_EQ(shell->wait(20s), 0);
}

TEST_F(JourneyRun, AnUnusableDescriptorMeansNoJourneyRun) {
  struct Case {
    const char* what;
    json descriptor;
    unsigned mode;
  };
  auto short_token = descriptor();
  short_token["token"] = std::string(31, 't');
  auto port_zero = descriptor();
  port_zero["port"] = 0;
  const Case cases[] = {
      {"a 31-byte token", short_token, 0600},
      {"port 0", port_zero, 0600},
      {"a descriptor others may write", descriptor(), 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = brindlet_shell::test_support::write_journey(folder.path / "journey.json", c.descriptor);
    ::chmod(file.c_str(), c.mode);
    auto shell = brindlet_shell::test_support::spawn(BRINDLET_SHELL_PROGRAM, {}, environment(file));
    ASSERT_TRUE(shell);
    std::vector<std::string> lines;
    while (auto line = shell->line(60s)) {
      lines.push_back(*line);
      if (line->find(R"("event":"started")") != std::string::npos) break;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(R"("event":"started")"), std::string::npos);
    for (const auto& line : lines) EXPECT_EQ(line.find("journey_door"), std::string::npos) << line;
    JourneyClient client;
    EXPECT_FALSE(client.connect(port, 500ms));
    // The main window is on the display, where the system put it.
    const auto origin = wait_window_origin(xvfb.announced());
    ASSERT_TRUE(origin);
    EXPECT_GE(origin->first, 0);
    EXPECT_GE(origin->second, 0);
    EXPECT_FALSE(fs::exists(evidence));
    ::kill(shell->pid, SIGTERM);
    shell->wait(10s);
    fs::remove_all(root);
  }
}

}  // namespace

namespace {

TEST_F(JourneyRun, TheHostStartsWithTheJourneysArgumentsAndItsErrorsGoToTheJourneyFolder) {
  host_bin = BRINDLET_HOST_PROGRAM;
  auto d = descriptor();
  d["host_args"] = {"--local", "--fixture", "--no-netcheck", "--native-port", "0", "--wt-port", "0"};
  auto shell = start(d);
  ASSERT_TRUE(shell);
  JourneyClient client;
  ASSERT_TRUE(client.open(port, kToken));

  json state;
  for (int tries = 0; tries < 600; ++tries) {
    state = client.request({{"op", "state"}})["value"];
    if (state["host"] == "running" && state["door"] == true) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(state["host"], "running") << state;
  EXPECT_EQ(state["door"], true) << state;

  // The host's standard error, in the journey folder under its start time.
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(evidence)) {
    if (std::regex_match(entry.path().filename().string(), std::regex(R"(host-\d{13}\.log)"))) logs.push_back(entry);
  }
  ASSERT_EQ(logs.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(evidence.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(logs[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_GT(st.st_size, 0);

  EXPECT_EQ(client.request({{"op", "quit"}})["ok"], true);
  EXPECT_EQ(shell->wait(20s), 0) << "what the shell said last: " << ::testing::PrintToString(shell->rest());
  // A journey's quit leaves the host running: it ends with the test.
  std::ifstream launch(root / "host" / "shell.launch");
  const auto pid = json::parse(launch, nullptr, false).value("pid", 0);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, SIGKILL), 0);
}


// The tray through the journey door: the page stops the host (`host.stop`), the
// journey's `tray` then says nothing runs, and its `tray_item` "start" starts a
// host again, which the page hears as a `host` event.
TEST_F(JourneyRun, AfterThePageStopsTheHostTheTrayOffersAStartThatStartsOne) {
  host_bin = BRINDLET_HOST_PROGRAM;
  auto d = descriptor();
  d["host_args"] = {"--local", "--fixture", "--no-netcheck", "--native-port", "0", "--wt-port", "0"};
  auto shell = start(d);
  ASSERT_TRUE(shell);
  JourneyClient client;
  ASSERT_TRUE(client.open(port, kToken));
  const auto host_state = [&] { return client.request({{"op", "state"}})["value"]["host"]; };
  for (int tries = 0; tries < 600 && host_state() != "running"; ++tries) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(host_state(), "running");
  // A host that ends within fifteen seconds of its start is started again by the
  // shell itself; this test is about the tray's start, so it waits that out.
  std::this_thread::sleep_for(16s);

  ASSERT_TRUE(client.eval("brindletShell.on('host', (d) => { (window.hostStates ||= []).push(d.state); }), 1")["ok"]);
  ASSERT_TRUE(client.eval("brindletShell.call('host.stop', {}).then(() => { window.stopped = 'ok'; }, "
                          "(e) => { window.stopped = String(e.code); }), 1")["ok"]);
  EXPECT_EQ(client.eval_until("window.stopped ?? null"), "ok");
  json tray;
  for (int tries = 0; tries < 300; ++tries) {
    tray = client.request({{"op", "tray"}})["value"];
    if (tray.is_object() && tray["items"][0] == json{{"heading", "brindlet is not running on this computer."}}) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(tray["items"][0], (json{{"heading", "brindlet is not running on this computer."}})) << tray;
  EXPECT_EQ(tray["items"][1], (json{{"enabled", true}, {"id", "start"}, {"label", "Start brindlet"}})) << tray;

  const auto started = client.request({{"op", "tray_item"}, {"item", "start"}});
  EXPECT_EQ(started["ok"], true) << started;
  for (int tries = 0; tries < 600 && host_state() != "running"; ++tries) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host_state(), "running");
  const auto heard = client.eval_until("(window.hostStates || []).includes('starting') ? window.hostStates : null");
  EXPECT_TRUE(heard.is_array()) << heard;

  EXPECT_EQ(client.request({{"op", "quit"}})["ok"], true);
  EXPECT_EQ(shell->wait(20s), 0);
  std::ifstream launch(root / "host" / "shell.launch");
  const auto pid = json::parse(launch, nullptr, false).value("pid", 0);
  if (pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace
