// The link task against the real host program: joined from the host's own
// launch file, the tray state and a tray command through the host, the host's
// end seen as a lost link, and a new host joined again.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "brindlet_shell/link_session.hpp"
#include "support/quic_fixture.hpp"
#include "support/temp_folder.hpp"

namespace brindlet_shell::link_task_host_test {
namespace {

namespace asio = boost::asio;
namespace bm = brindlet_model;
using brindlet_msp_quic::test_support::run_until;
using std::chrono::milliseconds;
using std::chrono::seconds;

#ifdef BRINDLET_HOST_PROGRAM
// Forks the test and turns the child into the host program. Only the parent returns from here,
// with the child's process id; the address the host listens on is read later from its launch file
// by wait_door.
pid_t start_host() {
  const pid_t pid = ::fork();
  // Only the child sees 0. If the exec fails it leaves through _exit, so it never goes on running
  // the test as a second copy and runs none of the parent's destructors or exit handlers.
  if (pid == 0) {
    ::execl(BRINDLET_HOST_PROGRAM, BRINDLET_HOST_PROGRAM, "--local", "--fixture", "--no-netcheck", "--native-port",
            "0", "--wt-port", "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The launch file's door once it names a run other than `not_instance`.
std::optional<door::Door> wait_door(const std::filesystem::path& folder, const std::string& not_instance) {
  // The steady clock keeps the limit at 60 seconds even if the wall clock is set meanwhile.
  const auto end = std::chrono::steady_clock::now() + seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    // A file that cannot be loaded yet counts the same as one still naming the old run: both are
    // tried again after 50 ms.
    if (auto d = door::load(folder); d && d->instance != not_instance) return *d;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return std::nullopt;
}
#endif

TEST(LinkTaskHost, JoinsTheRealHostServesTheTrayAndJoinsANewHostAfterTheFirstEnds) {
#ifndef BRINDLET_HOST_PROGRAM
  GTEST_SKIP() << "no host program in this build";
#else
  test_support::TempFolder folder;
  // The folder and the variable are set before any fork, because the child takes its environment
  // from the parent at that moment. The host's launch file is then looked for in root / "host".
  const auto root = folder.path / "root";
  std::filesystem::create_directories(root);
  ::setenv("BRINDLET_DATA_DIR", root.c_str(), 1);
  // A failed ASSERT returns from the test at once, so killing and collecting the hosts is left to
  // a destructor. It is declared after the folder and so runs first: the hosts are gone before the
  // folder's own destructor.
  struct Reap {
    std::vector<pid_t> pids;
    ~Reap() {
      for (pid_t pid : pids) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      ::unsetenv("BRINDLET_DATA_DIR");
    }
  } reap;
  reap.pids.push_back(start_host());
  ASSERT_GT(reap.pids[0], 0);
  auto first = wait_door(root / "host", "");
  ASSERT_TRUE(first) << "no launch file";

  asio::io_context io;
  std::vector<std::string> lines;
  std::vector<link::TrayPost> posts;
  auto [tx, rx] = link::LinkInputs::make();
  rx.bind(io.get_executor());
  link::RunOptions options;
  options.log = [&](std::string_view line) { lines.emplace_back(line); };
  bool ended = false;
  // Taken before the link starts, so the time measured from here is an upper bound for the "ms"
  // the link reports.
  const auto started = std::chrono::steady_clock::now();
  // The coroutine writes to lines, posts and ended by reference, so it has to finish before the
  // test returns; ended turns true only once run has returned.
  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> link::Task<void> {
        co_await link::run(
            [&](link::TrayPost p) {
              posts.push_back(std::move(p));
              return true;
            },
            std::move(rx), options);
        ended = true;
      },
      asio::detached);
  // The door is copied, because first is still needed for the second link, for telling the runs
  // apart and for the secret check at the end.
  ASSERT_TRUE(tx.send({link::LinkInput::Door{std::make_shared<door::Door>(*first)}}));
  // Searches backwards, so answers posted after the newest state are passed over. Empty until a
  // first state is posted.
  auto last_state = [&]() -> std::optional<link::TrayState> {
    for (auto it = posts.rbegin(); it != posts.rend(); ++it) {
      if (auto* s = std::get_if<link::TrayState>(&*it)) return *s;
    }
    return std::nullopt;
  };

  ASSERT_TRUE(run_until(io, [&] { return !lines.empty(); }, seconds(30)));
  const auto open = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(open.at("event"), "model_link");
  EXPECT_EQ(open.at("state"), "open");
  EXPECT_EQ(open.at("instance"), first->instance);
  ASSERT_TRUE(open.at("ms").is_number_float());
  const double limit = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(open.at("ms").get<double>(), 0.0);
  EXPECT_LE(open.at("ms").get<double>(), limit);

  // The request below needs all three: a live link, a scope to choose the opposite of, and the
  // permission to set it.
  ASSERT_TRUE(run_until(io, [&] { auto s = last_state(); return s && s->linked && s->scope && s->may_set; },
                        seconds(30)));
  // The target must differ from the present scope, or a state posted earlier could pass for the
  // change. A scope of "off" gives "only_me"; whatever else it is gives "off".
  const std::string target = *last_state()->scope == "off" ? "only_me" : "off";
  const auto before = posts.size();
  ASSERT_TRUE(tx.send({link::TrayRequest{"hosting.set", bm::Value(bm::Map{{"scope", bm::Value(target)}}), std::nullopt,
                                         std::pair{std::string("hosting.scope"), bm::Value(target)},
                                         link::tray_tag::scope}}));
  // Positions in posts of the first state with the target scope and of the first answer. The
  // predicate scans again from before on each turn, and the checks for an unset value keep the
  // first position found.
  std::optional<std::size_t> shown, answered;
  ASSERT_TRUE(run_until(
      io,
      [&] {
        for (std::size_t i = before; i < posts.size(); ++i) {
          if (auto* s = std::get_if<link::TrayState>(&posts[i]); s && s->scope == target && !shown) shown = i;
          if (auto* a = std::get_if<link::TrayAnswer>(&posts[i]); a && !answered) answered = i;
        }
        return answered.has_value();
      },
      seconds(30)));
  ASSERT_TRUE(shown);
  EXPECT_LT(*shown, *answered) << "the scope is shown before the host answers";
  const auto& answer = std::get<link::TrayAnswer>(posts[*answered]);
  EXPECT_EQ(answer.tag, link::tray_tag::scope);
  // A successful outcome holds a model value; a failure such as "lost" would hold a string code
  // instead.
  EXPECT_TRUE(std::holds_alternative<bm::Value>(answer.outcome));
  ASSERT_TRUE(run_until(io, [&] { return last_state()->scope == target; }, seconds(10)));

  // A second link joined now sees the host's new scope.
  {
    // This link sent no request, so the scope it shows can only come from the host, not from what
    // the first link showed ahead of the answer.
    auto [other_tx, other_rx] = link::LinkInputs::make();
    other_rx.bind(io.get_executor());
    std::optional<link::TrayState> seen;
    bool other_ended = false;
    link::RunOptions quiet;
    // Its lines are kept out of lines, which is read by position below: lines[1] must be the first
    // link's second line.
    quiet.log = [](std::string_view) {};
    asio::co_spawn(
        io,
        [&, other_rx = std::move(other_rx)]() mutable -> link::Task<void> {
          co_await link::run(
              [&](link::TrayPost p) {
                if (auto* s = std::get_if<link::TrayState>(&p)) seen = *s;
                return true;
              },
              std::move(other_rx), quiet);
          other_ended = true;
        },
        asio::detached);
    ASSERT_TRUE(other_tx.send({link::LinkInput::Door{std::make_shared<door::Door>(*first)}}));
    EXPECT_TRUE(run_until(io, [&] { return seen && seen->linked && seen->scope == target; }, seconds(30)));
    { auto gone = std::move(other_tx); }
    // The sender is gone, and that ends run. The coroutine refers to seen and other_ended, so it
    // must be over before this block closes.
    ASSERT_TRUE(run_until(io, [&] { return other_ended; }, seconds(10)));
  }

  // The host ends: one lost line, and the tray told the link is down.
  ::kill(reap.pids[0], SIGTERM);
  ASSERT_TRUE(run_until(io, [&] { return lines.size() >= 2; }, seconds(30)));
  const auto lost = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(lost.at("state"), "lost");
  const std::string why = lost.at("why");
  // The link may read the host's closing frame first or only notice the closed connection, so both
  // reasons are accepted.
  EXPECT_TRUE(why == "bye" || why == "closed") << why;
  ASSERT_TRUE(run_until(io, [&] { return last_state() && !last_state()->linked; }, seconds(10)));
  ::waitpid(reap.pids[0], nullptr, 0);
  // The process is already collected, and its id may be given to another one; Reap must not signal
  // it.
  reap.pids.clear();

  // A new host and its launch file: joined again.
  reap.pids.push_back(start_host());
  // The first run's launch file may still be in place, so its instance is passed to be skipped.
  auto second = wait_door(root / "host", first->instance);
  ASSERT_TRUE(second) << "no new launch file";
  ASSERT_TRUE(tx.send({link::LinkInput::Door{std::make_shared<door::Door>(*second)}}));
  ASSERT_TRUE(run_until(
      io,
      [&] {
        // All lines are searched, since failed attempts at the first door may have been logged in
        // between. Lines without an instance read as empty.
        for (const auto& l : lines) {
          auto j = nlohmann::json::parse(l);
          if (j.at("state") == "open" && j.value("instance", "") == second->instance) return true;
        }
        return false;
      },
      seconds(60)));
  for (const auto& l : lines) EXPECT_EQ(l.find(first->secret), std::string::npos) << "the secret never shows";
  { auto gone = std::move(tx); }
  EXPECT_TRUE(run_until(io, [&] { return ended; }, seconds(10)));
#endif
}

}  // namespace
}  // namespace brindlet_shell::link_task_host_test
