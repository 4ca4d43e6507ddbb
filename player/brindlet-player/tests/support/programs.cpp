/*
 * Runs programs for tests and gathers what they need and leave behind. view_link() passes its
 * quoted() arguments to a shell and parses what the tool prints. xvfb_for_child() starts a server
 * and returns an environment that spawn() can take, to which the entry from
 * window_leak_suppressions() can be added. spawn() sends the output to files, which read_all() can
 * fetch.
 */
#include "support/programs.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "support/xvfb.hpp"

extern char** environ;

namespace brindlet_player::testing {

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::optional<std::array<std::string, 3>> view_link(const std::string& tool, const std::filesystem::path& launch) {
  std::FILE* pipe = ::popen((quoted(tool) + " " + quoted(launch.string())).c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string link;
  char buffer[512];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) link.append(buffer, n);
  // The output was read to its end first, so the tool cannot block on a full pipe; a non-zero
  // status discards even complete output.
  if (::pclose(pipe) != 0) return std::nullopt;
  std::istringstream words(link);
  std::array<std::string, 3> out;
  words >> out[0] >> out[1] >> out[2];
  // Fewer than three words leave the last one empty; words after the third are ignored.
  if (out[2].empty()) return std::nullopt;
  return out;
}

std::uint16_t closed_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Returned when a socket call fails. Otherwise binding to port 0 lets the system choose a free
  // port, which getsockname() reads back.
  std::uint16_t port = 9;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

std::optional<XServerForChild> xvfb_for_child() {
  // An empty optional means the variable was unset, which the restore must tell from one set to an
  // empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"DISPLAY", "SDL_VIDEODRIVER", "SDL_AUDIODRIVER", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  auto server = start_xvfb();
  const char* display = std::getenv("DISPLAY");
  std::string named = display != nullptr ? display : "";
  // Copied before the restore below, while the variables start_xvfb() set are still in place.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Checked only after the restore, so a failed start leaves these four variables as they were
  // too.
  if (!server) return std::nullopt;
  return XServerForChild{std::move(*server), std::move(env), std::move(named)};
}

std::string window_leak_suppressions(const std::filesystem::path& folder) {
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is returned.
  std::ofstream(folder / "lsan.supp") << "leak:libdbus-1.so\nleak:libX11.so\nleak:libSDL2-2.0.so\nleak:libGLX_mesa.so\n"
                                         "leak:libEGL_mesa.so\nleak:swrast_dri.so\nleak:libLLVM\n";
  return "LSAN_OPTIONS=suppressions=" + (folder / "lsan.supp").string();
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::filesystem::path& out, const std::filesystem::path& err) {
  // The argument arrays need writable char pointers into strings that live until the spawn
  // returns.
  std::vector<std::string> a = args;
  std::vector<std::string> e = env;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // Unlike posix_spawnp in Child::start(), this does no PATH search. Nothing here waits for the
  // process; the caller has to reap it.
  const int spawned = ::posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  return spawned == 0 ? pid : -1;
}

}  // namespace brindlet_player::testing
