// Launching script Players: shell scripts standing in for the Player record
// the arguments and environment they got, then print chosen lines. The
// outcomes reach the test through the answer context's poster.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "brindlet_shell/player.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace std::chrono_literals;
using brindlet_shell::app::PlayerOutcome;
using brindlet_shell::app::ShellEvent;
using brindlet_shell::player::AnswerContext;
using brindlet_shell::player::Launch;
using brindlet_shell::player::Watching;
namespace fs = std::filesystem;
using json = nlohmann::json;

/// What the waiters posted, shared with them: a waiter may outlive a test.
struct Posted {
  // Taken by the poster while it appends and by `wait_for` while it counts, since outcomes are
  // posted while the test is waiting.
  std::mutex m;
  std::condition_variable cv;
  std::vector<PlayerOutcome> outcomes;

  /// Waits until at least `n` outcomes came, at most `limit`; how many came.
  std::size_t wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    // The condition is tested before sleeping and after each wake, so an outcome that came early
    // is not missed. When the time runs out the count is returned as it is. Tests use that to
    // prove silence: asking for 2 and getting 1 means no second outcome came in that time.
    cv.wait_for(lock, limit, [&] { return outcomes.size() >= n; });
    return outcomes.size();
  }
};

// Builds the poster, the label and the call id that a launch carries into its outcome. The poster
// holds its own shared_ptr, so `Posted` lives for as long as a waiter can still post to it.
AnswerContext context_for(const std::shared_ptr<Posted>& posted, std::string call_id = "7") {
  return {[posted](ShellEvent event) {
            std::lock_guard lock(posted->m);
            // std::get throws if the event is any other kind than a PlayerOutcome, so a wrong
            // event cannot pass as an outcome.
            posted->outcomes.push_back(std::get<PlayerOutcome>(std::move(event)));
            posted->cv.notify_all();
            return true;
          },
          "squad:desk", std::move(call_id)};
}

// A file that cannot be opened reads as an empty text. The loops that wait for a file to be filled
// rely on that, and checks that something is absent must first make sure the file was read at all.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Whether `pid` is gone (collected) within `limit`; a zombie still counts as there.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Signal 0 only asks whether the process exists. ESRCH is the one answer that means gone;
    // another error, such as a missing permission, still means it is there.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The environment belongs to the whole test process and Players inherit it. So each test starts
// with its own data folder and without the two variables the launcher sets itself, and clears all
// three at the end for the tests after it.
class ScriptPlayer : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("BRINDLET_DATA_DIR", (folder.path / "root").c_str(), 1);
    ::unsetenv("BRINDLET_TICKET");
    ::unsetenv("BRINDLET_REPORTS_DIR");
  }
  void TearDown() override {
    ::unsetenv("BRINDLET_DATA_DIR");
    ::unsetenv("BRINDLET_TICKET");
    ::unsetenv("BRINDLET_REPORTS_DIR");
  }

  /// A Player standing in: records its arguments (one a line) and its
  /// environment beside itself, then runs `body`.
  fs::path script(const std::string& body, const std::string& name = "player.sh") {
    // With the default name each call writes over the script before it, and argv.txt and env.txt
    // are shared in the same way. They describe the Player started last.
    const fs::path path = folder.path / name;
    std::ofstream out(path);
    // The records are written before `body` runs. Once a line printed by the body has led to an
    // outcome, both files are complete and can be read without waiting.
    out << "#!/bin/sh\n"
        << "printf '%s\\n' \"$@\" > '" << (folder.path / "argv.txt").string() << "'\n"
        << "env > '" << (folder.path / "env.txt").string() << "'\n"
        << body << "\n";
    // Closed before the launch so that the text is on disk, and because Linux refuses to execute a
    // file that is still open for writing.
    out.close();
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // ASSERT cannot be used in a function that returns a value. A refused call is therefore recorded
  // as a failure and the test goes on with a default Launch.
  static Launch launch_of(json call) {
    auto launch = Launch::from_args(call);
    EXPECT_TRUE(launch);
    return launch.value_or(Launch{});
  }
  static json call() { return {{"host", "192.168.1.20"}, {"msp_port", 9443}, {"pin", "0123456789ABCDEF"}}; }

  std::vector<std::string> env_lines() {
    std::vector<std::string> lines;
    std::istringstream in(slurp(folder.path / "env.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  brindlet_shell::test_support::TempFolder folder;
  std::shared_ptr<Posted> posted = std::make_shared<Posted>();
};

TEST_F(ScriptPlayer, TheFirstLineDecidesTheAnswer) {
  // The first line alone counts: an empty one fails the launch even when "connecting" follows. An
  // ended event with already_open gives "raised". Other ended events, errors and text that cannot
  // be read as JSON give "failed", and other valid JSON still gives "opened". The raw strings
  // leave \n and \377 to the shell's printf, which turns them into bytes; 377 and 376 are octal
  // and never occur in UTF-8.
  struct {
    const char* what;
    std::string body;
    const char* word;
  } cases[] = {
      {"connecting", R"(printf '{"event":"connecting"}\n'; printf '{"event":"ended","reason":"x"}\n')", "opened"},
      {"already open", R"(printf '{"event":"ended","reason":"already_open"}\n')", "raised"},
      {"ended for a quit", R"(printf '{"event":"ended","reason":"quit_requested"}\n')", "failed"},
      {"an error", R"(printf '{"event":"error","message":"no"}\n')", "failed"},
      {"an empty line", R"(printf '\n{"event":"connecting"}\n')", "failed"},
      {"a line that is not UTF-8", R"(printf '\377\376\n{"event":"connecting"}\n')", "failed"},
      {"a line that is not JSON", R"(printf 'connecting\n')", "failed"},
      {"no output at all", "exit 0", "failed"},
      {"a crash before any line", "kill -SEGV $$", "failed"},
      {"JSON that is not an object", R"(printf '[1]\n')", "opened"},
      {"an event that is not a text", R"(printf '{"event":5}\n')", "opened"},
      {"a last line without a line feed", R"(printf '{"event":"connecting"}')", "opened"},
      {"a carriage return before the line feed", R"(printf '{"event":"ended","reason":"already_open"}\r\n')", "raised"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    // The call id is the value of `n` before it is raised below. The first case carries "0", and
    // after the wait it is checked as n - 1.
    const auto pid = brindlet_shell::player::launch(script(c.body), launch_of(call()), folder.path / "id", {}, {},
                                                    context_for(posted, std::to_string(n)), 5s);
    ASSERT_TRUE(pid) << c.what;
    // Outcomes pile up over the loop, so the wait is for the running total: 1 for the first case,
    // 2 for the second. An extra outcome from an earlier case would make the count too high and
    // stop the test.
    ASSERT_EQ(posted->wait_for(++n, 5s), n) << c.what;
    const auto& outcome = posted->outcomes.back();
    EXPECT_EQ(outcome.outcome.word, c.word) << c.what;
    EXPECT_EQ(outcome.label, "squad:desk");
    EXPECT_EQ(outcome.call_id, std::to_string(n - 1));
    // Each kind of ending has to be collected, the crash and the silent exit included, or the
    // process would stay behind as a zombie.
    EXPECT_TRUE(gone_within(*pid, 5s)) << c.what << ": the ended Player was not collected";
  }
}

TEST_F(ScriptPlayer, APlayerSilentPastTheLimitIsSlowAndNothingMore) {
  // The limit is shortened here; the next test waits the real ten seconds.
  const auto pid = brindlet_shell::player::launch(script(R"(sleep 1; printf '{"event":"connecting"}\n')"),
                                                  launch_of(call()), folder.path / "id", {}, {}, context_for(posted),
                                                  300ms);
  ASSERT_TRUE(pid);
  ASSERT_EQ(posted->wait_for(1, 3s), 1u);
  EXPECT_EQ(posted->outcomes[0].outcome.word, "slow");
  // Waiting for the script to end also makes sure that its late line, printed after about one
  // second, has been written before the next check.
  EXPECT_TRUE(gone_within(*pid, 5s));
  // The limit of 300 ms has already given "slow". The late "connecting" must not add a second
  // outcome, so the count stays at 1 for another half second.
  EXPECT_EQ(posted->wait_for(2, 500ms), 1u);
}

TEST_F(ScriptPlayer, TheRealLimitIsTenSeconds) {
  const auto started = std::chrono::steady_clock::now();
  // No limit is passed, so the default one applies. The script sleeps 11 seconds, just long enough
  // to be silent past a limit of ten.
  const auto pid = brindlet_shell::player::launch(script(R"(sleep 11; printf '{"event":"connecting"}\n')"),
                                                  launch_of(call()), folder.path / "id", {}, {}, context_for(posted));
  ASSERT_TRUE(pid);
  // Nothing may come in the first 9 seconds. The next wait allows 3 more, which leaves room for a
  // slow machine around the tenth.
  EXPECT_EQ(posted->wait_for(1, 9s), 0u);
  ASSERT_EQ(posted->wait_for(1, 3s), 1u);
  // Measured from before the launch, so the time to start the process can only lengthen it and the
  // lower bound of ten seconds stays valid.
  const auto answered = std::chrono::steady_clock::now() - started;
  EXPECT_GE(answered, 10s);
  EXPECT_EQ(posted->outcomes[0].outcome.word, "slow");
  EXPECT_TRUE(gone_within(*pid, 5s));
  EXPECT_EQ(posted->wait_for(2, 200ms), 1u);
}

TEST_F(ScriptPlayer, TheTicketIsInThePlayersEnvironmentOnly) {
  const std::string ticket = "tk_Secret-0123456789";
  // The sleep of 3 seconds keeps the process alive after its first line, so that its entries under
  // /proc can still be read.
  const auto pid = brindlet_shell::player::launch(script(R"(printf '{"event":"connecting"}\n'; sleep 3)"),
                                                  launch_of({{"host", "desk.local"},
                                                             {"msp_port", 9443},
                                                             {"pin", "0123456789abcdef"},
                                                             {"ticket", ticket}}),
                                                  folder.path / "id", {}, {}, context_for(posted));
  ASSERT_TRUE(pid);
  ASSERT_EQ(posted->wait_for(1, 5s), 1u);
  EXPECT_EQ(posted->outcomes[0].outcome.word, "opened");
  const fs::path proc = "/proc/" + std::to_string(*pid);
  const std::string cmdline = slurp(proc / "cmdline");
  // An unread file is an empty text and would pass the ticket check that follows. Finding
  // --session first proves that the command line was really there.
  EXPECT_NE(cmdline.find("--session"), std::string::npos) << "the Player's command line was not read";
  EXPECT_EQ(cmdline.find(ticket), std::string::npos);
  // Entries in environ end with a zero byte. Searching with it makes the match cover the whole
  // value and not only its beginning.
  EXPECT_NE(slurp(proc / "environ").find("BRINDLET_TICKET=" + ticket + '\0'), std::string::npos);
  const auto env = env_lines();
  EXPECT_EQ(std::count(env.begin(), env.end(), "BRINDLET_TICKET=" + ticket), 1);
  // The reports folder is derived from the data folder set in SetUp: its root followed by
  // "reports".
  EXPECT_EQ(std::count(env.begin(), env.end(), "BRINDLET_REPORTS_DIR=" + (folder.path / "root" / "reports").string()), 1);
  EXPECT_EQ(slurp(folder.path / "argv.txt").find(ticket), std::string::npos);
  EXPECT_TRUE(gone_within(*pid, 6s));
}

TEST_F(ScriptPlayer, InheritedTicketAndReportsFolderNeverReachThePlayer) {
  ::setenv("BRINDLET_TICKET", "inherited-ticket", 1);
  ::setenv("BRINDLET_REPORTS_DIR", "/elsewhere", 1);
  // The call has no ticket of its own, so whatever ticket reaches the script could only be the
  // inherited one.
  const auto pid = brindlet_shell::player::launch(script(R"(printf '{"event":"connecting"}\n')"), launch_of(call()),
                                                  folder.path / "id", {}, {}, context_for(posted));
  ASSERT_TRUE(pid);
  ASSERT_EQ(posted->wait_for(1, 5s), 1u);
  ASSERT_TRUE(gone_within(*pid, 5s));
  const auto env = env_lines();
  // With an empty list the count of zero below would hold without proving anything.
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& l) { return l.starts_with("BRINDLET_TICKET="); }), 0);
  // One entry in total and one with the right value together mean that the inherited path was
  // replaced, not joined by a second entry of the same name.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& l) { return l.starts_with("BRINDLET_REPORTS_DIR="); }), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "BRINDLET_REPORTS_DIR=" + (folder.path / "root" / "reports").string()), 1);
  // The rest of the shell's environment is inherited.
  EXPECT_EQ(std::count(env.begin(), env.end(), "BRINDLET_DATA_DIR=" + (folder.path / "root").string()), 1);
}

TEST_F(ScriptPlayer, AJourneyLaunchLeavesItsEvidence) {
  const fs::path journey = folder.path / "journey";
  // Two folders are asked for in a row to compare their names. A name is a time in milliseconds, a
  // dash and a number that grows by one with each call, so folders made in the same millisecond
  // still differ.
  const fs::path first = brindlet_shell::player::evidence_folder(journey);
  const fs::path second = brindlet_shell::player::evidence_folder(journey);
  EXPECT_EQ(first.parent_path(), journey / "players");
  const std::regex name(R"((\d+)-(\d+))");
  std::smatch a, b;
  // The match results point into the text they were made from, so the names are kept in variables
  // that live as long as `a` and `b`.
  const std::string first_name = first.filename().string(), second_name = second.filename().string();
  ASSERT_TRUE(std::regex_match(first_name, a, name)) << first;
  ASSERT_TRUE(std::regex_match(second_name, b, name)) << second;
  EXPECT_EQ(std::stoull(b[2]), std::stoull(a[2]) + 1);
  const auto now_ms = static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The numbers are unsigned: a time in the folder's name that lay ahead of the clock would wrap
  // round to a huge difference and fail as well. 60,000 ms allow one minute.
  EXPECT_LE(now_ms - std::stoull(a[1]), 60'000ull);

  const auto launch = launch_of({{"host", "desk.local"}, {"msp_port", 9443}, {"pin", "0123456789abcdef"},
                                 {"ticket", "tk_journey"}});
  Watching watching;
  watching.show_stats = true;
  // The output mixes a line ending in a carriage return and line feed, a line that is not JSON and
  // a last line without a line feed, to show how each is kept. The complaint goes to standard
  // error, which has a file of its own.
  const auto pid = brindlet_shell::player::launch(
      script(R"(printf 'warned\n' >&2; printf '{"event":"connecting"}\r\nsecond\n{"event":"stats"}')"), launch,
      folder.path / "id", watching, second, context_for(posted));
  ASSERT_TRUE(pid);
  ASSERT_EQ(posted->wait_for(1, 5s), 1u);
  EXPECT_EQ(posted->outcomes[0].outcome.word, "opened");
  ASSERT_TRUE(gone_within(*pid, 5s));

  // The same inputs as in the launch above give the same list, so what was recorded can be
  // compared with what `arguments` says.
  const auto args = brindlet_shell::player::arguments(launch, folder.path / "id", watching, second);
  std::string joined;
  for (const auto& arg : args) joined += (joined.empty() ? "" : "\n") + arg;
  // args.txt has a line feed between arguments and none at the end. The script's printf ends every
  // argument with one, hence the extra line feed in the next comparison.
  EXPECT_EQ(slurp(second / "args.txt"), joined);
  EXPECT_EQ(slurp(folder.path / "argv.txt"), joined + "\n");
  EXPECT_EQ(args.end()[-3], "--evidence");
  EXPECT_EQ(args.end()[-2], second.string());
  EXPECT_EQ(args.end()[-1], "--mute");
  EXPECT_EQ(slurp(second / "player.log"), "warned\n");
  // The carriage return is dropped, the missing last line feed is added, and the line that is not
  // JSON is kept as it came.
  const std::string expected_events = "{\"event\":\"connecting\"}\nsecond\n{\"event\":\"stats\"}\n";
  // That the Player is gone does not mean its last lines are already in the file, so the test
  // looks up to 100 times, 20 ms apart, which is about 2 seconds.
  for (int tries = 0; tries < 100 && slurp(second / "events.jsonl") != expected_events; ++tries) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(slurp(second / "events.jsonl"), expected_events);
  for (const char* file : {"args.txt", "events.jsonl", "player.log"}) {
    EXPECT_EQ(slurp(second / file).find("tk_journey"), std::string::npos) << file;
  }
  // How it ended, once collected.
  for (int tries = 0; tries < 100 && slurp(second / "exit.txt").empty(); ++tries) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(slurp(second / "exit.txt"), "0\n");
  // A Player that ends by a signal is told apart from one that returns.
  const fs::path third = brindlet_shell::player::evidence_folder(journey);
  const auto killed = brindlet_shell::player::launch(script(R"(printf '{"event":"connecting"}\n'; kill -9 $$)"), launch,
                                                     folder.path / "id", watching, third, context_for(posted));
  ASSERT_TRUE(killed);
  for (int tries = 0; tries < 250 && slurp(third / "exit.txt").empty(); ++tries) std::this_thread::sleep_for(20ms);
  // An end by a signal is written as 128 plus its number, as shells do: 128 + 9 = 137. A plain
  // return writes the exit code itself, like the 0 above.
  EXPECT_EQ(slurp(third / "exit.txt"), "137\n");
}

TEST_F(ScriptPlayer, NothingStartsWhenTheProgramOrTheEvidenceCannotBeMade) {
  const auto launch = launch_of(call());
  const fs::path player = script(R"(printf '{"event":"connecting"}\n')");
  // A plain file where a folder is needed: no folder can be made below it, so the evidence for the
  // third case cannot be created even though its program is fine.
  std::ofstream(folder.path / "a-file") << "x";
  struct {
    const char* what;
    fs::path program;
    std::optional<fs::path> evidence;
  } cases[] = {
      {"a missing program", folder.path / "no-such-player", std::nullopt},
      {"a folder as the program", folder.path, std::nullopt},
      {"an evidence folder under a file", player, folder.path / "a-file" / "players" / "1-0"},
  };
  for (const auto& c : cases) {
    const auto pid =
        brindlet_shell::player::launch(c.program, launch, folder.path / "id", {}, c.evidence, context_for(posted));
    EXPECT_FALSE(pid) << c.what;
  }
  // The script writes this file as its first act, so its absence shows that the working program of
  // the third case was not started either.
  EXPECT_FALSE(fs::exists(folder.path / "argv.txt"));
  // A failed start is told by the return value alone. An outcome on top of it would answer the
  // same call twice.
  EXPECT_EQ(posted->wait_for(1, 300ms), 0u);
}

}  // namespace
