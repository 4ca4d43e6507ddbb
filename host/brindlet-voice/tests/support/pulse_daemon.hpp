// A private PulseAudio daemon for the voice tests: its own runtime folder and socket,
// a null sink "speakers" as the default, stopped by its pid. This process's clients
// reach it through PULSE_SERVER, which `start` sets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace brindlet_voice::testing {

class PulseDaemon {
 public:
  PulseDaemon() = default;
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  /// Starts the daemon; an empty text on success, else why it could not start.
  std::string start();
  /// Runs pactl with `args` against the daemon; its standard output, or none on failure.
  bool pactl(const std::string& args, std::string* output = nullptr) const;
  /// Loads a 48 kHz null sink `name` described `description`; its module index or -1.
  int load_sink(const std::string& name, const std::string& description) const;

  /// Records `source` as mono 48 kHz floats while it runs, until `stop`.
  class Recording {
   public:
    Recording() = default;
    Recording(Recording&& other) noexcept : pid_(std::exchange(other.pid_, -1)), file_(std::move(other.file_)) {}
    Recording& operator=(Recording&&) = delete;
    ~Recording();
    /// Waits until the recorder wrote its first samples.
    bool wait_started(std::chrono::milliseconds limit) const;
    std::vector<float> stop();

   private:
    friend class PulseDaemon;
    pid_t pid_ = -1;
    std::string file_;
  };
  Recording record(const std::string& source) const;

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  pid_t pid_ = -1;
};

}  // namespace brindlet_voice::testing
