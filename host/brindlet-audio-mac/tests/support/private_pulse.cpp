/*
 * Runs a PulseAudio daemon and its command-line clients as child processes, so that tests can
 * capture known tones without a sound card. The environment is pointed at a fresh temporary folder
 * before the daemon is spawned, because the daemon, the players and pactl all inherit it. The
 * daemon is then polled until it answers, and only then handed to the test. Each spawned process
 * belongs to an object that ends and reaps it on destruction, and the tone writer makes the file
 * that a player reads.
 */
#include "private_pulse.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <thread>

extern char** environ;

namespace brindlet_audio_mac::testing {

Child::Child(const std::vector<std::string>& argv) {
  // The pointers lead into argv's own strings, which outlive the spawn call; the closing null is
  // how posix_spawnp finds the end.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // A failed spawn leaves pid_ at -1, which started() reports and stop() ignores.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

void Child::stop() {
  // More than a shortcut: kill() with 0 or -1 would signal a whole process group or every process
  // it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Waits without a limit until the child has gone. Resetting pid_ afterwards makes a second
  // stop() harmless, such as the destructor's after an explicit one.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

Child::~Child() { stop(); }

std::unique_ptr<PrivatePulse> PrivatePulse::start(const std::vector<NullSink>& sinks, std::string* why) {
  // A writable array, because mkdtemp puts the real name in place of the X's.
  char pattern[] = "/tmp/brindlet-pulse.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *why = "no temporary folder";
    return nullptr;
  }
  const std::filesystem::path folder = pattern;
  const auto socket = folder / "pa.sock";
  // The daemon and every client of this process find the private server.
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  setenv("HOME", folder.c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
  std::vector<std::string> argv{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                "--load=module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1"};
  for (const auto& s : sinks) {
    argv.push_back("--load=module-null-sink sink_name=" + s.name + " rate=" + std::to_string(s.rate) +
                   " channels=" + std::to_string(s.channels));
  }
  Child daemon(argv);
  if (!daemon.started()) {
    *why = "pulseaudio could not be started (is it installed?)";
    return nullptr;
  }
  auto pulse = std::make_unique<PrivatePulse>(folder, std::move(daemon));
  // Up to 100 tries with 50 ms between them, about 5 s plus the time pactl takes. The socket file
  // alone is not enough; the daemon must also answer.
  for (int i = 0; i < 100; ++i) {
    if (std::filesystem::exists(socket) && pulse->pactl("info")) {
      // Giving up here destroys `pulse`, which stops the daemon and removes its folder.
      if (!sinks.empty() && !pulse->pactl("set-default-sink " + sinks.front().name)) break;
      return pulse;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *why = "pulseaudio did not answer on " + socket.string();
  return nullptr;
}

PrivatePulse::~PrivatePulse() {
  if (folder_.empty()) return;
  // The daemon goes first, so that it is not still using the folder while it is removed.
  daemon_.stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

bool PrivatePulse::pactl(const std::string& args) const {
  const std::string command = "pactl " + args + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

Child PrivatePulse::play(const std::filesystem::path& wav, const std::string& sink) const {
  std::vector<std::string> argv{"paplay"};
  if (!sink.empty()) argv.push_back("--device=" + sink);
  argv.push_back(wav.string());
  return Child(argv);
}

void write_tone_wav(const std::filesystem::path& path, double hertz, unsigned rate, double seconds) {
  const auto frames = static_cast<std::uint32_t>(rate * seconds);
  // Two channels of 16 bits make 4 bytes a frame: 20 s at 48000 Hz is 960000 frames and 3840000
  // bytes.
  const std::uint32_t data_bytes = frames * 4;
  std::ofstream out(path, std::ios::binary);
  // Values go out in the host's byte order, which must be little-endian to match WAV.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, hence 36 of the 44 header bytes plus the data.
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(rate);
  u32(rate * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  for (std::uint32_t f = 0; f < frames; ++f) {
    // A peak of 16000 out of 32768 is about 0.49 as a float, and both channels get the same
    // sample.
    const auto v = static_cast<std::int16_t>(16000.0 * std::sin(2 * std::numbers::pi * hertz * f / rate));
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v));
  }
}

}  // namespace brindlet_audio_mac::testing
