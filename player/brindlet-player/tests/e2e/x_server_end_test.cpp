// The built Player whose X server ends first: its window's display is killed
// while it draws evidence pictures. The run ends by itself with the line that
// says why and status 1, and no sanitizer finds anything on the way out (the
// process used to run its exit-time destructors while the presenting thread
// still drew, and read a clock they had destroyed).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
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

#include "support/xvfb.hpp"

extern char** environ;

namespace {
// A namespace of its own: the folder's test files share compile units.
namespace x_server_end {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(BRINDLET_PLAYER_PROGRAM)

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A UDP port on loopback that nothing listens on: the Player stays on its
// waiting screen, drawing.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 9;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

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
  std::ofstream(run / "lsan.supp") << "leak:libdbus-1.so\nleak:libX11.so\nleak:libSDL2-2.0.so\nleak:libGLX_mesa.so\n"
                                      "leak:libEGL_mesa.so\nleak:swrast_dri.so\nleak:libLLVM\n";
  // The test's environment is left as it was found: the server's variables
  // go to the Player only.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"DISPLAY", "SDL_VIDEODRIVER", "SDL_AUDIODRIVER", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  auto xvfb = brindlet_player::testing::start_xvfb();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  if (!xvfb) GTEST_SKIP() << "no X server";
  env.push_back("LSAN_OPTIONS=suppressions=" + (run / "lsan.supp").string());
  env.push_back("BRINDLET_TICKET=pp1.nobody-answers");

  std::vector<std::string> args{BRINDLET_PLAYER_PROGRAM, "stream", "--host", "127.0.0.1", "--msp-port",
                                std::to_string(closed_port()), "--cert-sha256", std::string(64, 'a'),
                                "--identity-dir", (run / "identity").string(), "--mute", "--evidence",
                                (run / "evidence").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, (run / "player.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, (run / "player.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  ASSERT_EQ(spawned, 0);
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
