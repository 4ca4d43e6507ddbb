// The built brindlet-shell launching Players for its pages, in a journey run
// under Xvfb: the page calls `player.launch` through the bridge and the test
// reads the answers, the journey's evidence and the shell's log.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/journey_client.hpp"
#include "support/processes.hpp"
#include "support/temp_folder.hpp"
#include "support/x_session.hpp"

namespace {

using namespace std::chrono_literals;
using brindlet_shell::test_support::AnnouncingServer;
using brindlet_shell::test_support::Child;
using brindlet_shell::test_support::JourneyClient;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Written into the journey file for the shell and used again by the client to open the door, so
// both ends must take it from here.
const std::string kJourneyToken = "journey-token-0123456789abcdef-xyz";

// Gives an empty text for a file that is not there, which lets the waiting loops below start
// before the file exists.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test has its own X display, D-Bus session, data folder and port, so nothing is shared with
// the desktop or with another test. A test may change `host_bin` and `host_args`, but only before
// `start`, which reads them.
class ShellLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // With -displayfd Xvfb picks a free display itself and writes the number to descriptor 3.
    // dbus-daemon below reports its address over the same descriptor, and `start` puts both into
    // the shell's environment.
    ASSERT_TRUE(xvfb.start("Xvfb", {"-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}));
    ASSERT_TRUE(bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=3"}));
    root = folder.path / "data";
    evidence = folder.path / "evidence";
    port = brindlet_shell::test_support::free_loopback_port();
    ASSERT_NE(port, 0);
    // Tests write watching.json into this folder, some of them before the shell runs, and an
    // ofstream does not create missing folders.
    fs::create_directories(root / "host");
  }

  /// Starts the shell in a journey run and opens its door; the shell's own
  /// environment holds a ticket that no Player may inherit.
  std::unique_ptr<Child> start(JourneyClient& client, const std::vector<std::string>& extra_env) {
    const auto file = brindlet_shell::test_support::write_journey(
        folder.path / "journey.json", {{"dir", evidence.string()}, {"port", port}, {"token", kJourneyToken},
                                       {"host_args", host_args}});
    std::vector<std::string> env{"DISPLAY=:" + xvfb.announced(),
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus.announced(),
                                 "BRINDLET_DATA_DIR=" + root.string(),
                                 "BRINDLET_UI=" + std::string(BRINDLET_TEST_DATA_DIR) + "/ui",
                                 "BRINDLET_JOURNEY=" + file.string(),
                                 "BRINDLET_HOST_BIN=" + host_bin,
                                 "BRINDLET_TICKET=inherited-ticket-of-the-shell",
                                 "NO_AT_BRIDGE=1",
                                 "WEBKIT_A11Y_BUS_ADDRESS="};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto shell = brindlet_shell::test_support::spawn(BRINDLET_SHELL_PROGRAM, {}, env);
    if (!shell) return nullptr;
    bool started = false;
    // Reads until the shell reports that it has started, or until no further line comes. The lines
    // are kept in `log`, so a test can later check the start-up output for the ticket too.
    while (auto line = shell->line(60s)) {
      log.push_back(*line);
      if (line->find(R"("event":"started")") != std::string::npos) {
        started = true;
        break;
      }
    }
    // Null stands for each way the start can fail: no started event, a door that does not open or
    // a page without its bridge. Callers have to check the result before using it.
    if (!started || !client.open(port, kJourneyToken)) return nullptr;
    if (client.eval_until("window.brindletShell ? true : null", 60s) != true) return nullptr;
    return shell;
  }

  /// Calls `player.launch` with `args` from the main page: the answer's value,
  /// or the error's code as a text.
  static json launch(JourneyClient& client, const json& args, std::chrono::milliseconds limit = 30s) {
    // Each call gets a new variable in the page, launch1, launch2 and so on. A reused one would
    // still hold the answer of the launch before it.
    static int n = 0;
    const std::string slot = "window.launch" + std::to_string(++n);
    // The trailing ", 1" makes the expression's value a plain number at once instead of the
    // promise. The answer arrives later in the slot, as the value or as the error's code.
    const bool posted = client.eval("brindletShell.call('player.launch', " + args.dump() + ").then((v) => { " + slot +
                                    " = v; }, (e) => { " + slot + " = String(e.code); }), 1")["ok"] == true;
    if (!posted) return "not posted";
    return client.eval_until(slot + " ?? null", limit);
  }

  /// The evidence folders of the Players, in launch order.
  std::vector<fs::path> player_folders() const {
    std::vector<std::pair<unsigned long long, fs::path>> found;
    std::error_code ec;
    // With the error code passed in, a missing players folder gives an empty list instead of an
    // exception, which is right when no Player was launched.
    for (const auto& entry : fs::directory_iterator(evidence / "players", ec)) {
      const std::string name = entry.path().filename().string();
      // Sorting is by the number after the dash, read as a number: folder 10 comes after folder 9,
      // while as texts "10" would come before "9".
      found.emplace_back(std::stoull(name.substr(name.find('-') + 1)), entry.path());
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> folders;
    for (auto& [n, path] : found) folders.push_back(path);
    return folders;
  }

  // Declared before the servers and therefore destroyed after them, so the folder outlives the
  // display and the bus.
  brindlet_shell::test_support::TempFolder folder;
  AnnouncingServer xvfb, bus;
  fs::path root, evidence;
  std::uint16_t port = 0;
  // Ends at once and does nothing. It stands in for the host in tests that only need the shell and
  // a script as the Player.
  std::string host_bin = "/bin/true";
  json host_args = json::array();
  std::vector<std::string> log;
};

TEST_F(ShellLaunch, PagesLaunchPlayersWithTheWatchingChoicesOfEachMoment) {
  // A Player standing in that keeps the one-window-per-key rule with marker files.
  const fs::path marks = folder.path / "marks";
  fs::create_directories(marks);
  const fs::path player = folder.path / "player.sh";
  // The loop finds the value that follows --session. While open-<session> exists, another Player
  // with the same session reports already_open and leaves. The marker is made before "connecting"
  // is printed, so it is there once the first launch is answered, and it goes after about 2
  // seconds.
  std::ofstream(player) << "#!/bin/sh\n"
                        << "dir='" << marks.string() << "'\n"
                        << R"(session=""; prev=""
for a in "$@"; do [ "$prev" = "--session" ] && session="$a"; prev="$a"; done
env > "$dir/env-$$.txt"
if [ -e "$dir/open-$session" ]; then printf '{"event":"ended","reason":"already_open"}\n'; exit 0; fi
: > "$dir/open-$session"
printf '{"event":"connecting"}\n{"event":"connected"}\n'
sleep 2
rm -f "$dir/open-$session"
)";
  fs::permissions(player, fs::perms::owner_all);
  std::ofstream(root / "host" / "watching.json") << R"({"format":"brindlet.watching","v":1,"codec":"h264"})";

  JourneyClient client;
  auto shell = start(client, {"BRINDLET_PLAYER_BIN=" + player.string()});
  ASSERT_TRUE(shell);

  const std::string ticket = "tk_page-ticket-4242";
  const json desk = {{"host", "127.0.0.1"}, {"msp_port", 9443}, {"pin", "0123456789ABCDEF"}, {"ticket", ticket}};
  // Has neither a port nor a key, so it is refused before any Player starts and leaves no evidence
  // folder.
  EXPECT_EQ(launch(client, {{"host", "127.0.0.1"}}), "bad_args");
  EXPECT_EQ(launch(client, desk), (json{{"player", "opened"}}));
  // The same key again while the first script still sleeps: its marker is found and the answer
  // changes from opened to raised.
  EXPECT_EQ(launch(client, desk), (json{{"player", "raised"}}));
  // Changed while the shell is running, to show that the choices are read at each launch and not
  // once at the start.
  std::ofstream(root / "host" / "watching.json", std::ios::trunc) << R"({"codec":"av1","start_full_screen":true})";
  // A different pin gives a different session, so no marker stands in the way and this launch
  // opens a Player of its own.
  EXPECT_EQ(launch(client, json::array({"127.0.0.1", 9444, nullptr, "fedcba9876543210"})), (json{{"player", "opened"}}));
  // The last launch read the changed choices.
  const auto folders = player_folders();
  // Four calls but three folders. The raised launch did start a script and has one; the refused
  // call has none.
  ASSERT_EQ(folders.size(), 3u);
  const std::string last = read_all(folders[2] / "args.txt");
  // args.txt holds one argument a line, so the line feeds at both ends make sure that whole
  // arguments match. The run also fixes their order.
  EXPECT_NE(last.find("\n--codec\nav1\n--fullscreen\n--evidence\n"), std::string::npos) << last;
  EXPECT_EQ(client.request({{"op", "quit"}})["ok"], true);
  EXPECT_EQ(shell->wait(20s), 0);
}

TEST_F(ShellLaunch, APlayerThatCannotStartIsAnsweredAtOnce) {
  JourneyClient client;
  auto shell = start(client, {"BRINDLET_PLAYER_BIN=" + (folder.path / "no-such-player").string()});
  ASSERT_TRUE(shell);
  const auto asked = std::chrono::steady_clock::now();
  // The limit of 5 seconds is shorter than the ten a silent Player is given, so this answer must
  // come from the failed start and not from waiting for a first line.
  EXPECT_EQ(launch(client, {{"host", "127.0.0.1"}, {"msp_port", 9443}, {"pin", "0123456789ABCDEF"}}, 5s),
            "player_start");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(client.request({{"op", "quit"}})["ok"], true);
  EXPECT_EQ(shell->wait(20s), 0);
}

TEST_F(ShellLaunch, EachLaunchLeavesItsArgumentsAndEventsAndTheTicketOnlyInTheEnvironment) {
  const fs::path marks = folder.path / "marks";
  fs::create_directories(marks);
  const fs::path player = folder.path / "player.sh";
  // The folder is in single quotes and $$ in double quotes, so the shell fills in the process
  // number and each Player writes a file of its own. The first event is "connecting", so the
  // launch counts as opened although the Player ends right after it.
  std::ofstream(player) << "#!/bin/sh\n"
                        << "env > '" << marks.string() << "/env-'\"$$\".txt\n"
                        << R"(printf 'complaint\n' >&2
printf '{"event":"connecting"}\n{"event":"ended","reason":"quit_requested"}\n'
)";
  fs::permissions(player, fs::perms::owner_all);
  std::ofstream(root / "host" / "watching.json") << R"({"codec":"h264"})";
  JourneyClient client;
  auto shell = start(client, {"BRINDLET_PLAYER_BIN=" + player.string()});
  ASSERT_TRUE(shell);
  const std::string ticket = "tk_page-ticket-4242";
  EXPECT_EQ(launch(client, {{"host", "127.0.0.1"}, {"msp_port", 9443}, {"pin", "0123456789ABCDEF"}, {"ticket", ticket}}),
            (json{{"player", "opened"}}));
  std::ofstream(root / "host" / "watching.json", std::ios::trunc) << R"({"codec":"av1","start_full_screen":true})";
  // The same key as in the expected list below but in capitals, which shows that the pin is
  // lowered in the array form as well.
  EXPECT_EQ(launch(client, json::array({"127.0.0.1", 9444, nullptr, "FEDCBA9876543210"})), (json{{"player", "opened"}}));
  EXPECT_EQ(client.request({{"op", "quit"}})["ok"], true);
  EXPECT_EQ(shell->wait(20s), 0);
  // Collects what the shell printed after its start, up to its end, so that the ticket check at
  // the bottom covers the later output too.
  for (auto& line : shell->rest(1s)) log.push_back(line);

  const auto folders = player_folders();
  ASSERT_EQ(folders.size(), 2u);
  const std::string identity = (root / "player").string();
  // Complete lists, in order. The first has the codec and window of the first watching.json, the
  // second those of the changed one. The ticket of the first call has no place in them.
  const std::vector<std::string> first_args{
      "stream", "--host", "127.0.0.1", "--msp-port", "9443", "--pin", "0123456789abcdef", "--identity-dir", identity,
      "--session", "0123456789abcdef", "--codec", "h264", "--windowed", "--evidence", folders[0].string(), "--mute"};
  const std::vector<std::string> second_args{
      "stream", "--host", "127.0.0.1", "--msp-port", "9444", "--pin", "fedcba9876543210", "--identity-dir", identity,
      "--session", "fedcba9876543210", "--codec", "av1", "--fullscreen", "--evidence", folders[1].string(), "--mute"};
  // Joins in the form of args.txt, with a line feed between arguments and none after the last.
  const auto joined = [](const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) text += (text.empty() ? "" : "\n") + a;
    return text;
  };
  EXPECT_EQ(read_all(folders[0] / "args.txt"), joined(first_args));
  EXPECT_EQ(read_all(folders[1] / "args.txt"), joined(second_args));
  for (const auto& f : folders) {
    // Lines after the one that decided the answer are recorded too: the ended event follows
    // "connecting" in the file.
    EXPECT_EQ(read_all(f / "events.jsonl"), "{\"event\":\"connecting\"}\n{\"event\":\"ended\",\"reason\":\"quit_requested\"}\n");
    EXPECT_EQ(read_all(f / "player.log"), "complaint\n");
    for (const char* file : {"args.txt", "events.jsonl", "player.log"}) {
      EXPECT_EQ(read_all(f / file).find(ticket), std::string::npos);
    }
  }
  // One environment carries the page's ticket, the other none; neither the shell's own.
  int with_ticket = 0, without = 0;
  for (const auto& entry : fs::directory_iterator(marks)) {
    // The line feed put in front lets the first variable match the same pattern as the others, so
    // a name is only found at the start of a line.
    const std::string env = "\n" + read_all(entry.path());
    EXPECT_EQ(env.find("inherited-ticket-of-the-shell"), std::string::npos);
    EXPECT_NE(env.find("\nBRINDLET_REPORTS_DIR=" + (root / "reports").string() + "\n"), std::string::npos);
    // A ticket with any other value falls into neither count. The totals of one and one below
    // therefore fail if a Player got a wrong ticket.
    if (env.find("\nBRINDLET_TICKET=" + ticket + "\n") != std::string::npos) {
      ++with_ticket;
    } else if (env.find("BRINDLET_TICKET=") == std::string::npos) {
      ++without;
    }
  }
  EXPECT_EQ(with_ticket, 1);
  EXPECT_EQ(without, 1);
  // The loop after it would pass on an empty log without having looked at anything.
  ASSERT_FALSE(log.empty());
  for (const auto& line : log) EXPECT_EQ(line.find(ticket), std::string::npos) << line;
}

#ifdef BRINDLET_HOST_PROGRAM
/// Kills every process whose command line holds `mark` (the Players a test
/// left: the shell never stops its Players).
void kill_holding(const std::string& mark) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only entries under /proc whose names are all digits are processes; the rest are skipped,
    // which also keeps std::stoi from throwing below.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Every process with `mark` in its command line gets SIGKILL, so the mark has to belong to
    // this test alone, like a path in its temporary folder. A process that ends in the meantime
    // reads as empty and is passed over.
    if (read_all(entry.path() / "cmdline").find(mark) != std::string::npos) ::kill(std::stoi(name), SIGKILL);
  }
}

/// Whether a process's command line holds `mark`.
bool any_holding(const std::string& mark) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A zombie has an empty command line on Linux, so an ended Player counts as gone here even
    // before it is collected.
    if (read_all(entry.path() / "cmdline").find(mark) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ShellLaunch, TheRealPlayerBesideTheShellOpensAgainstTheFixtureHost) {
  // Set before `start`, which passes both on to the shell. No program is named for the Player this
  // time, so the shell has to find its own.
  host_bin = BRINDLET_HOST_PROGRAM;
  // Port 0 lets the system choose a free port. The number is not known beforehand and is read from
  // shell.launch below.
  host_args = {"--local", "--fixture", "--no-netcheck", "--native-port", "0", "--wt-port", "0"};
  JourneyClient client;
  auto shell = start(client, {});
  ASSERT_TRUE(shell);
  json door;
  for (int tries = 0; tries < 1200; ++tries) {
    // The file may be missing or half written. With exceptions turned off, parsing then gives a
    // value that is no object, and the loop tries again, 1200 times 100 ms or about two minutes at
    // most.
    door = json::parse(read_all(root / "host" / "shell.launch"), nullptr, false);
    if (door.is_object() && door.contains("native") && door.contains("native_cert_sha256")) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(door.is_object() && door.contains("native")) << door;
  const std::string native = door["native"];
  const std::string cert = door["native_cert_sha256"];
  const int msp_port = std::stoi(native.substr(native.rfind(':') + 1));
  std::ofstream(root / "host" / "watching.json") << R"({"show_stats":true,"bandwidth_kbps":4000})";

  const auto answer = launch(client, {{"host", "127.0.0.1"}, {"msp_port", msp_port}, {"cert_sha256", cert}}, 60s);
  EXPECT_EQ(answer, (json{{"player", "opened"}}));
  const auto folders = player_folders();
  ASSERT_EQ(folders.size(), 1u);
  // The Player took the whole command line and went on to its join.
  const std::string events = read_all(folders[0] / "events.jsonl");
  // The text stops before the closing brace, so the event may carry further fields after its name.
  EXPECT_TRUE(events.starts_with(R"({"event":"connecting")")) << events;
  const std::string args = read_all(folders[0] / "args.txt");
  // The bandwidth of 4000 becomes --bitrate and show_stats becomes --overlay. No codec is chosen,
  // so none is passed, and without a wish for full screen the window flag is --windowed.
  EXPECT_NE(args.find("\n--bitrate\n4000\n--overlay\n--windowed\n--evidence\n"), std::string::npos) << args;

#ifdef BRINDLET_VIEW_LINK_PROGRAM
  // With a view link the host admits the Player, which stays; a second launch
  // for the same door finds it and raises it instead of starting another.
  std::string link_line;
  {
    // popen hands the line to a shell, so both paths are quoted to keep a space in them from
    // splitting them.
    const std::string command =
        std::string("'") + BRINDLET_VIEW_LINK_PROGRAM + "' '" + (root / "host" / "shell.launch").string() + "'";
    FILE* tool = ::popen(command.c_str(), "r");
    ASSERT_NE(tool, nullptr);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, tool) != nullptr) link_line += buffer;
    ASSERT_EQ(::pclose(tool), 0) << "the link tool failed";
  }
  // The tool prints three words. If one is missing, the last variable stays empty, so checking the
  // ticket is enough to know that all three came; only the ticket is used further on.
  std::istringstream words(link_line);
  std::string port, pin, ticket;
  words >> port >> pin >> ticket;
  ASSERT_FALSE(ticket.empty()) << "no ticket from the link tool";
  // The first Player, which had no link, was refused; it stays to show why
  // until its person closes it, which the test does here.
  std::string refused_events;
  // Up to one minute, 600 tries 100 ms apart, for the refusal to show in the recorded events.
  for (int tries = 0; tries < 600; ++tries) {
    refused_events = read_all(folders[0] / "events.jsonl");
    if (refused_events.find("not_admitted") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(refused_events.find("not_admitted"), std::string::npos) << refused_events;
  // The folder is on the Player's command line after --evidence, which makes it a mark for this
  // one Player.
  kill_holding(folders[0].string());
  for (int tries = 0; tries < 300 && any_holding(folders[0].string()); ++tries) std::this_thread::sleep_for(100ms);
  // The next launch has the same certificate hash and so the same session. A Player still running
  // under it would turn the expected "opened" into "raised".
  ASSERT_FALSE(any_holding(folders[0].string())) << "the refused Player did not end";
  const json with_ticket{{"host", "127.0.0.1"}, {"msp_port", msp_port}, {"cert_sha256", cert}, {"ticket", ticket}};
  EXPECT_EQ(launch(client, with_ticket, 60s), (json{{"player", "opened"}}));
  const auto admitted = player_folders();
  ASSERT_EQ(admitted.size(), 2u);
  // Admitted and watching before the second launch comes.
  std::string admitted_events;
  for (int tries = 0; tries < 600; ++tries) {
    admitted_events = read_all(admitted[1] / "events.jsonl");
    if (admitted_events.find(R"("event":"connected")") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  // Raising is tried only once the Player is connected, so the last launch meets one that is
  // settled and not one still joining.
  ASSERT_NE(admitted_events.find(R"("event":"connected")"), std::string::npos) << admitted_events;
  EXPECT_EQ(launch(client, with_ticket, 60s), (json{{"player", "raised"}}));
  // The ticket reached the Player through its environment only.
  EXPECT_EQ(read_all(admitted[1] / "args.txt").find(ticket), std::string::npos);
#endif
  EXPECT_EQ(client.request({{"op", "quit"}})["ok"], true);
  EXPECT_EQ(shell->wait(30s), 0);
  // Quitting the shell leaves its Players running. They all carry a path below the evidence
  // folder, so this one mark reaches every one of them.
  kill_holding(evidence.string());
  // A missing pid becomes 0, and kill with 0 would signal the test's own process group, so only a
  // positive number is used.
  const auto pid = door.value("pid", 0);
  if (pid > 0) ::kill(pid, SIGKILL);
}
#endif

}  // namespace
