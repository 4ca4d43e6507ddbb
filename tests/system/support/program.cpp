/*
 * Runs programs as child processes for system tests, feeding their standard input through a pipe
 * and reading back what they wrote from files. A Program's constructor spawns the child and enters
 * its pid in a process-wide table; poll and stop reap it and keep its status; the destructor kills
 * the group and takes the entry out. The waits are loops that poll the child and then read its
 * whole output again. Signal handlers and a sanitizer callback empty the same table when the test
 * binary dies without running destructors. The rest builds command lines, manages run folders and
 * searches files for secrets.
 */
#include "support/program.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;
// Present only in a sanitized build: the sanitizer calls it back just before it
// ends the process over a report.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace brindlet_system_test {

std::vector<std::string> fixture_host_args(const std::string& program, const fs::path& data,
                                           std::vector<std::string> more) {
  std::vector<std::string> args{program,      "--local",    "--fixture", "--no-netcheck", "--native-port", "0",
                                "--wt-port",  "0",          "--page-port", "0",          "--data",        data.string()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads until the command closes its output. Its exit status is dropped, and a failed popen gives
// an empty string just as a silent command does.
std::string output_of(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

namespace {

// The process groups of the programs started here and not yet let go, for the
// ends of a test on which no destructor runs: a fatal signal, a sanitizer's
// report, an uncaught exception. A fixed table of atomics, so that a signal
// handler may read it. A group is held as its leader's pid, a single helper
// process as its pid negated: either way, `kill(-entry)` reaches it.
std::array<std::atomic<pid_t>, 512> live_groups;

void end_live_groups() noexcept {
  for (auto& group : live_groups) {
    // Reading and emptying the slot in one step keeps a second sudden end, such as a signal after
    // the death callback, from killing the same entry twice.
    const pid_t entry = group.exchange(0);
    if (entry != 0) ::kill(-entry, SIGKILL);
  }
}

extern "C" void end_groups_on_signal(int signal) {
  end_live_groups();
  // The handler was reset to the default on entry: the signal ends the test
  // as it would have.
  ::raise(signal);
}

extern "C" void end_groups_at_death() { end_live_groups(); }

void watch_for_sudden_ends() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = end_groups_on_signal;
    sigemptyset(&action.sa_mask);
    // SA_NODEFER leaves the signal unblocked inside the handler, so the raise there acts at once,
    // on the default that SA_RESETHAND has put back.
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
      // A handler already there (a sanitizer's) is left alone; the death
      // callback covers its end.
      struct sigaction before {};
      // A signal the test was started with ignored is not SIG_DFL either, so it stays ignored.
      if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_DFL)
        ::sigaction(signal, &action, nullptr);
    }
    if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(end_groups_at_death);
  });
}

// Claims the first empty slot; the compare-and-exchange keeps two threads from taking the same
// one. With all 512 taken, the pid is not recorded.
void remember_group(pid_t pid) {
  for (auto& group : live_groups) {
    // Set anew for each slot, because a failed exchange overwrites it with the value found there.
    pid_t none = 0;
    if (group.compare_exchange_strong(none, pid)) return;
  }
}

void forget_group(pid_t pid) {
  for (auto& group : live_groups) {
    pid_t mine = pid;
    if (group.compare_exchange_strong(mine, 0)) return;
  }
}

}  // namespace

EndsWithTheTest::EndsWithTheTest(pid_t pid) : pid_(pid) {
  watch_for_sudden_ends();
  // Helper 800 is stored as -800, so end_live_groups calls kill(800) and reaches that process
  // alone; a Program's 700 gives kill(-700), its whole group.
  if (pid_ > 0) remember_group(-pid_);
}

EndsWithTheTest::~EndsWithTheTest() {
  // Only the entry goes: ending and reaping the helper is left to whoever started it.
  if (pid_ > 0) forget_group(-pid_);
}

namespace {

// Turns a waitpid status into one number as a shell does: exit code 3 gives 3, death by SIGKILL
// (9) gives 137.
int status_of(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

Program::Program(ProgramStart start) : start_(std::move(start)) {
  if (start_.args.empty()) throw std::runtime_error("a program without a path");
  fs::create_directories(start_.folder);
  watch_for_sudden_ends();

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    // Splits at the first '=' only, so A=b=c keeps b=c as the value of A.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : start_.env) {
    // An empty string still sets the variable; only a missing value removes it.
    if (value) {
      env[key] = *value;
    } else {
      env.erase(key);
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
  // Pointers are taken once env_text is complete, since a push_back that reallocates would move
  // the strings and leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : start_.args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // O_CLOEXEC keeps the pipe out of other programs the test starts: one that inherited the write
  // end would hold it open, and close_input would no longer give end of file. The dup2 below makes
  // a copy without the flag for the child.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  const std::string out_path = (start_.folder / (start_.name + ".out")).string();
  const std::string err_path = (start_.folder / (start_.name + ".err")).string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added: the output files are opened before the change of folder,
  // so a relative start_.folder resolves from the test's working folder. A relative args[0] is
  // looked up afterwards, from the new folder.
  posix_spawn_file_actions_addchdir_np(&actions, start_.folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: the test ends whatever the program started too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Zero makes the child leader of a new group whose id is its own pid, which is why kill(-pid_)
  // reaches the group.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  // Blocked and ignored signals are both inherited through exec. An empty mask and restored
  // defaults let the SIGTERM from stop work whatever the test has set for itself.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[0]);
  // posix_spawn returns its error instead of setting errno. The destructor does not run when the
  // constructor throws, so the write end has to be closed here.
  if (rc != 0) {
    ::close(pipe_fds[1]);
    pid_ = -1;
    throw std::runtime_error(start_.args[0] + ": " + std::strerror(rc));
  }
  input_ = pipe_fds[1];
  remember_group(pid_);
}

Program::~Program() {
  if (input_ >= 0) ::close(input_);
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    // Forgotten before the child is reaped: until then the pid cannot pass to another process, so
    // the table never offers a reused one to end_live_groups.
    forget_group(pid_);
    if (!status_) ::waitpid(pid_, nullptr, 0);
  }
}

std::string Program::out() const { return slurp(start_.folder / (start_.name + ".out")); }
std::string Program::err() const { return slurp(start_.folder / (start_.name + ".err")); }

std::vector<nlohmann::json> Program::events() const {
  std::vector<nlohmann::json> events;
  std::istringstream lines(out());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.front() != '{') continue;
    // Parsing without exceptions turns a half-written last line into a discarded value, which is
    // no object. It is skipped now and found whole on a later pass.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object()) events.push_back(std::move(event));
  }
  return events;
}

std::optional<nlohmann::json> Program::wait_event(const std::function<bool(const nlohmann::json&)>& match,
                                                  std::chrono::milliseconds limit) {
  std::optional<nlohmann::json> found;
  wait_events(
      [&](const std::vector<nlohmann::json>& events) {
        const auto it = std::find_if(events.begin(), events.end(), match);
        // Copied, because the vector of events lives only for this pass.
        if (it != events.end()) found = *it;
        return found.has_value();
      },
      limit);
  return found;
}

std::optional<nlohmann::json> Program::wait_event(const std::string& event, std::chrono::milliseconds limit) {
  return wait_event([&](const nlohmann::json& e) { return e.value("event", "") == event; }, limit);
}

bool Program::wait_events(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                          std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The end is checked before the output is read. Whatever the program wrote before ending is
    // then in the file, so a failed match after its end is final; the other way round, lines
    // written in between would be missed.
    const bool ended = poll().has_value();
    if (done(events())) return true;
    if (ended || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Keeps the order of wait_events, poll first and then read. The search covers the whole output, so
// `text` may span lines.
bool Program::wait_text(const std::string& text, std::chrono::milliseconds limit, bool in_err) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool ended = poll().has_value();
    if ((in_err ? err() : out()).find(text) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

bool Program::send_line(const std::string& line) {
  if (input_ < 0) return false;
  // A program that has ended closed its input: the write fails with EPIPE and
  // the test sees false. Its SIGPIPE would end the whole test binary instead,
  // so it is held back on this thread for the write and taken off again.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  const std::string text = line + "\n";
  std::size_t done = 0;
  bool written = true;
  while (done < text.size()) {
    const auto n = ::write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The failed write left a SIGPIPE pending, which would strike as soon as the old mask
      // returns, so it is taken off here. If the caller had SIGPIPE blocked already, it stays
      // pending. The zero timeout means this never waits.
      if (n < 0 && errno == EPIPE && !sigismember(&before, SIGPIPE)) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &now) == -1 && errno == EINTR) {
        }
      }
      written = false;
      break;
    }
    // A write may take only part of a long line; the loop goes on from there.
    done += static_cast<std::size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return written;
}

void Program::close_input() {
  if (input_ >= 0) ::close(input_);
  // The -1 makes send_line return false and keeps the destructor from closing a descriptor number
  // that may since belong to something else.
  input_ = -1;
}

std::optional<int> Program::poll() {
  // A child can be reaped only once, so the first status is kept and waitpid is not called again.
  if (status_ || pid_ <= 0) return status_;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = status_of(raw);
  return status_;
}

std::optional<int> Program::wait(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!poll() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  return status_;
}

int Program::stop(std::chrono::milliseconds grace) {
  // SIGTERM goes to the program alone, leaving it to end its own children. Any that remain after
  // an end within `grace` are killed by the destructor.
  if (poll()) return *status_;
  ::kill(pid_, SIGTERM);
  if (wait(grace)) return *status_;
  ::kill(-pid_, SIGKILL);
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
  status_ = status_of(raw);
  return *status_;
}

std::string Program::printed() const {
  return "--- " + start_.name + " standard output:\n" + out() + "--- " + start_.name + " standard error:\n" + err();
}

// With niceness 5, {"/a/player", "stream"} becomes {"/usr/bin/nice", "-n", "5", "/a/player",
// "stream"}. A wrong program path then shows as nice's exit status, not as an exception from
// Program.
ProgramStart niced(ProgramStart start, int niceness) {
  // nice execs the program: the process, its pid and its group stay the test's.
  start.args.insert(start.args.begin(), {"/usr/bin/nice", "-n", std::to_string(niceness)});
  return start;
}

ProductPrograms programs_of_tree(ProductPrograms own) {
  const char* tree = std::getenv("BRINDLET_LOAD_TREE");
  if (tree == nullptr || *tree == '\0') return own;
  const fs::path top(tree);
  return {(top / "host/brindlet-app-host/brindlet").string(), (top / "player/brindlet-player/brindlet-player").string(),
          (top / "host/brindlet-app-host/brindlet-view-link").string()};
}

namespace {

// The run folders made during the test under way (and the owner tool's folder
// beside each): removed when the test passed, kept and named when it failed,
// so that a failure's evidence stays to be read and a passing run leaves
// nothing behind.
class RunFolders : public ::testing::EmptyTestEventListener {
 public:
  static RunFolders& get() {
    // The listener list owns it.
    static RunFolders* folders = [] {
      auto* made = new RunFolders;
      ::testing::UnitTest::GetInstance()->listeners().Append(made);
      return made;
    }();
    return *folders;
  }

  void add(const fs::path& folder) {
    const std::lock_guard lock(mutex_);
    folders_.push_back(folder);
  }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    std::vector<fs::path> folders;
    {
      const std::lock_guard lock(mutex_);
      // Swapping leaves the list empty for the next test and lets the slow removal run without the
      // lock.
      folders.swap(folders_);
    }
    for (const fs::path& folder : folders) {
      if (info.result() != nullptr && info.result()->Failed()) {
        std::fprintf(stderr, "the run folder is kept: %s\n", folder.c_str());
        continue;
      }
      // A file that cannot be removed, or an owner folder that was never made, does not disturb a
      // passed test.
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      fs::remove_all(folder.string() + "-owner", ignored);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<fs::path> folders_;
};

}  // namespace

fs::path run_folder(const std::string& test_name) {
  std::string pattern = (fs::temp_directory_path() / ("brindlet-system-" + test_name + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so `pattern` then holds the real name. A slash in
  // test_name would point into a folder that does not exist, and this throws.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  RunFolders::get().add(pattern);
  return pattern;
}

// Gives one entry for each file and secret found in it, however often it occurs there. A folder
// that cannot be opened gives an empty list.
std::vector<std::string> secret_sightings(const fs::path& folder, const std::vector<std::string>& secrets) {
  std::vector<std::string> seen;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string text = slurp(it->path());
    for (const auto& secret : secrets) {
      // From 8 characters on, the 4 shown are at most half of the secret; shorter ones are not
      // looked for.
      if (secret.size() >= 8 && text.find(secret) != std::string::npos)
        seen.push_back(it->path().string() + ": " + secret.substr(0, 4) + "…");
    }
  }
  return seen;
}

}  // namespace brindlet_system_test
