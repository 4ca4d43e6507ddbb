/*
 * Runs pulseaudio and parec as child processes, and pactl through the shell, with all their files
 * in one temporary folder. Call start first: it makes the folder and sets the environment that
 * this process and its children use to find the private socket. A Recording is a parec process
 * writing raw floats into that folder, and stop reads them back, so it has to be stopped before
 * the daemon object removes the folder.
 */
#include "support/pulse_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace brindlet_voice::testing {
namespace {

// Standard output goes to out_file, emptied first, and standard error is dropped. The argument
// pointers borrow from args, which outlives the call. Gives −1 when the program cannot be started.
pid_t spawn(const std::vector<std::string>& args, const std::string& out_file) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void end(pid_t pid) {
  // kill with 0 or −1 would signal a whole group of processes, so an unset pid must stop here.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  // Waits until the child is gone, so its output file is complete when this returns.
  waitpid(pid, &status, 0);
}

}  // namespace

PulseDaemon::~PulseDaemon() {
  end(pid_);
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::string PulseDaemon::start() {
  char pattern[] = "/tmp/brindlet-voice-pa.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return "no temporary folder";
  folder_ = pattern;
  setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  setenv("HOME", folder_.c_str(), 1);
  const std::string socket = folder_ + "/pa.sock";
  // With -n no default script is loaded, so speakers is the only sink. Staying in the foreground
  // keeps pid_ the daemon's own pid, and the idle time of −1 keeps it running without clients.
  pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr",
                "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                "--load=module-null-sink sink_name=speakers rate=48000"},
               folder_ + "/daemon.out");
  if (pid_ < 0) return "pulseaudio could not be started";
  setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  for (int i = 0; i < 100; ++i) {
    if (pactl("info")) return {};
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The daemon has been reaped, so its pid may be reused and the destructor must not signal
      // it.
      pid_ = -1;
      return "pulseaudio ended at start";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "pulseaudio did not answer";
}

bool PulseDaemon::pactl(const std::string& args, std::string* output) const {
  const std::string out = folder_ + "/pactl.out";
  const std::string command = "pactl " + args + " >" + out + " 2>/dev/null";
  const bool ok = std::system(command.c_str()) == 0;
  if (output != nullptr) {
    std::ifstream in(out);
    output->assign(std::istreambuf_iterator<char>(in), {});
  }
  return ok;
}

int PulseDaemon::load_sink(const std::string& name, const std::string& description) const {
  std::string index;
  // The shell removes the outer double quotes and pactl receives the description in its own inner
  // quotes, so its spaces survive. A description containing quotes would break this.
  if (!pactl("load-module module-null-sink sink_name=" + name + " rate=48000 \"sink_properties='device.description=\\\"" +
                 description + "\\\"'\"",
             &index))
    return -1;
  return std::atoi(index.c_str());
}

PulseDaemon::Recording PulseDaemon::record(const std::string& source) const {
  Recording recording;
  // Named after the source, so two recordings of one source at the same time would share a file.
  recording.file_ = folder_ + "/" + source + ".raw";
  recording.pid_ = spawn({"parec", "--device=" + source, "--format=float32le", "--channels=1", "--rate=48000",
                          "--raw", "--latency-msec=20"},
                         recording.file_);
  return recording;
}

PulseDaemon::Recording::~Recording() { end(pid_); }

bool PulseDaemon::Recording::wait_started(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ignored;
    // On error file_size gives the largest value, which is above 0, so the error has to be checked
    // as well.
    if (std::filesystem::file_size(file_, ignored) > 0 && !ignored) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<float> PulseDaemon::Recording::stop() {
  end(pid_);
  pid_ = -1;
  std::ifstream in(file_, std::ios::binary);
  std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
  // The division drops an incomplete last sample: 10 bytes give 2 floats.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::copy_n(bytes.data(), samples.size() * sizeof(float), reinterpret_cast<char*>(samples.data()));
  return samples;
}

}  // namespace brindlet_voice::testing
