#pragma once
// A private PulseAudio daemon for tests: its own runtime folder, no default
// script, the null sinks asked for, reached through PULSE_SERVER, which this
// sets for the whole test process. Stopped by its pid when dropped.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brindlet_audio_mac::testing {

/// A child process started with `argv` (searched on PATH); killed and reaped
/// by its pid when dropped.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ~Child();
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  /// Kills it now and waits for it.
  void stop();

 private:
  pid_t pid_ = -1;
};

struct NullSink {
  std::string name;
  unsigned rate;
  unsigned channels;
};

class PrivatePulse {
 public:
  /// Starts a daemon with `sinks`, the first the default; nothing when it did
  /// not come up (see `why`).
  static std::unique_ptr<PrivatePulse> start(const std::vector<NullSink>& sinks, std::string* why);
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;
  ~PrivatePulse();

  /// Runs `pactl` with `args` against this daemon; true when it succeeded.
  bool pactl(const std::string& args) const;
  /// Plays `wav` into the default sink (or `sink`) until dropped.
  Child play(const std::filesystem::path& wav, const std::string& sink = {}) const;
  const std::filesystem::path& folder() const { return folder_; }
  pid_t pid() const { return daemon_.pid(); }
  /// Kills the daemon now.
  void kill() { daemon_.stop(); }

 PrivatePulse(std::filesystem::path folder, Child daemon) : folder_(std::move(folder)), daemon_(std::move(daemon)) {}
 private:
  std::filesystem::path folder_;
  Child daemon_;
};

/// Writes `seconds` of a `hertz` sine at half scale as a 16-bit stereo WAV at
/// `rate`.
void write_tone_wav(const std::filesystem::path& path, double hertz, unsigned rate, double seconds);

}  // namespace brindlet_audio_mac::testing
