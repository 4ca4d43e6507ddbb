// Starting a program by its path with a clean set of descriptors and signals.
#include "brindlet_update/trial.hpp"

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace brindlet_update {

namespace {

// The caller's environment with `added` set over it; of two added entries of
// one name the later wins.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& added) {
  // Folds `added` to one value for each name first, so the child never sees two added entries of
  // one name. With A=1 and B=2 inherited and A=3, A=4 added, the result is B=2, A=4.
  std::vector<std::pair<std::string, std::string>> mine;
  for (const auto& [name, value] : added) {
    bool replaced = false;
    for (auto& kept : mine) {
      if (kept.first == name) {
        kept.second = value;
        replaced = true;
      }
    }
    if (!replaced) mine.emplace_back(name, value);
  }
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry without "=" counts as a name as a whole, since substr takes npos as "to the end".
    const auto name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& kept : mine) overridden = overridden || kept.first == name;
    if (!overridden) out.emplace_back(entry);
  }
  for (const auto& [name, value] : mine) out.push_back(name + "=" + value);
  return out;
}

// Builds the argument and environment arrays, then starts the program with /dev/null as its
// standard streams. The child stays the caller's to reap.
std::expected<pid_t, IoError> spawn(const Program& program, bool own_session) {
  std::vector<std::string> args{program.path};
  args.insert(args.end(), program.args.begin(), program.args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, so that vector must not change until posix_spawn
  // has returned; the same holds for `env` below.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = environment_with(program.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  for (const int fd : {0, 1, 2}) ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  // Descriptors opened without close-on-exec (by a library, or by another
  // thread racing this start) never reach the child.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  ::posix_spawnattr_init(&attributes);
  // A blocked mask and ignored signals survive an exec. The empty mask and the default actions
  // keep this process's own signal setup out of the child.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_session) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno, and takes the path as it
  // is, without a search of PATH.
  const int error = ::posix_spawn(&pid, program.path.c_str(), &actions, &attributes, argv.data(), envp.data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected(IoError::of(error));
  return pid;
}

}  // namespace

std::expected<pid_t, IoError> spawn_detached(const Program& program) { return spawn(program, true); }

// Returns the raw wait status, to be read with WIFEXITED and its kin; a program that ran and
// failed is still a value here, not an error.
std::expected<int, IoError> run_and_wait(const Program& program) {
  auto pid = spawn(program, false);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::of(errno));
  }
  return status;
}

}  // namespace brindlet_update
