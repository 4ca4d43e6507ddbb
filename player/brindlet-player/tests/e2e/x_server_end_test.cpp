// The built Player whose X server ends first: its window's display is killed
// while it draws evidence pictures. The run ends by itself with the line that
// says why and status 1, and no sanitizer finds anything on the way out (the
// process used to run its exit-time destructors while the presenting thread
// still drew, and read a clock they had destroyed).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/programs.hpp"

namespace {
// A namespace of its own: the folder's test files share compile units.
namespace x_server_end {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(BRINDLET_PLAYER_PROGRAM)

using brindlet_player::testing::read_all;
namespace support = brindlet_player::testing;

bool any_picture(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".png") return true;
  return false;
}

TEST(PlayerXServer, AnXServerThatEndsFirstEndsTheRunWithItsLineAndNothingForTheSanitizers) {
  char pattern[] = "/tmp/player-x-end-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path run = pattern;
  // The test's environment is left as it was found: the server's variables
  // go to the Player only.
  auto xvfb = support::xvfb_for_child();
  if (!xvfb) GTEST_SKIP() << "no X server";
  std::vector<std::string> env = xvfb->env;
  env.push_back(support::window_leak_suppressions(run));
  env.push_back("BRINDLET_TICKET=pp1.nobody-answers");

  std::vector<std::string> args{BRINDLET_PLAYER_PROGRAM, "stream", "--host", "127.0.0.1", "--msp-port",
                                std::to_string(support::closed_udp_port()), "--cert-sha256", std::string(64, 'a'),
                                "--identity-dir", (run / "identity").string(), "--mute", "--evidence",
                                (run / "evidence").string()};
  const pid_t pid = support::spawn(args, env, run / "player.out", run / "player.err");
  ASSERT_GT(pid, 0);
  // Whatever happens below, the Player does not outlive the test.
  struct Reaped {
    pid_t pid;
    std::optional<int> status;
    ~Reaped() {
      if (status) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } player{pid, std::nullopt};
  const auto seen = [&] { return "player err:\n" + read_all(run / "player.err").substr(0, 8000); };

  // It draws: its evidence pictures come.
  const auto drawing_by = Clock::now() + 60s;
  while (!any_picture(run / "evidence") && Clock::now() < drawing_by) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(any_picture(run / "evidence")) << seen();
  std::this_thread::sleep_for(1s);

  xvfb.reset();  // the X server ends (and is reaped) first
  const auto ended_by = Clock::now() + 30s;
  while (!player.status && Clock::now() < ended_by) {
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) {
      player.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(player.status.has_value()) << "the Player outlived its X server\n" << seen();
  const std::string err = read_all(run / "player.err");
  EXPECT_EQ(player.status, std::optional<int>(1)) << seen();
  EXPECT_NE(err.find("brindlet-player: the X server of the window went away; ending\n"), std::string::npos) << seen();
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << seen();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << seen();
  if (!HasFailure()) {
    std::error_code ignored;
    fs::remove_all(run, ignored);
  }
}

#endif

}  // namespace x_server_end
}  // namespace
