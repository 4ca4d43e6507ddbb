// The stream run's handles on sound: the sound output and the voice sender.
// Until those are built, stand-ins (stand_ins.hpp) take their place.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "brindlet_player/loop_message.hpp"

namespace brindlet_player {

/// The sound output device. Main thread only.
class SoundOutput {
 public:
  virtual ~SoundOutput() = default;
  /// Stops any running output and starts one for `config`; on failure a
  /// sentence for people ("no audio output device").
  virtual std::expected<void, std::string> start(const SoundConfig& config) = 0;
  /// Starts the output for the sound track the net thread configured, fed by
  /// its packets; by default only its `config` is used (`start`).
  virtual std::expected<void, std::string> start_track(loop::SoundConfigured& configured) {
    return start(configured.config);
  }
  /// Stops the output; nothing happens when none runs.
  virtual void stop() = 0;
};

/// The microphone and its voice track. Main thread only.
class Voice {
 public:
  virtual ~Voice() = default;
  /// Starts or stops sending the microphone.
  virtual void start_microphone(bool on) = 0;
  /// The run's end: stops the running source, if any, and waits for its
  /// thread, before the device layer goes.
  virtual void stop() = 0;

  /// My microphone while it is being sent: when it started (`now_us`'s clock)
  /// and whether it has delivered any sound since.
  struct Sending {
    std::uint64_t started_us = 0;
    bool heard = false;
  };
  /// None while nothing is sent.
  virtual std::optional<Sending> sending() const { return std::nullopt; }
};

}  // namespace brindlet_player
