// The stream run's further companions on the main thread: the Player
// clipboard, the marks state, the window cover watch, the clip downloader.
// Each is an interface the main loop calls at its
// place in the turn; stand-ins (stand_ins.hpp) take their place until each is
// built.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "brindlet_player/loop_message.hpp"
#include "brindlet_player/net_channels.hpp"

namespace brindlet_player {

class PlayerClipboard {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~PlayerClipboard() = default;

  /// One turn: exchanges changes while `connected`, `allowed` and `focused`.
  /// An error text to write, or nothing.
  virtual std::optional<std::string> tick(bool connected, bool allowed, bool focused, const Tx<NetCommand>& net_tx,
                                          Clock::time_point now) = 0;
  struct Received {
    std::optional<std::string> notice;
    std::optional<std::string> error;
  };
  /// One clipboard record from the host.
  virtual Received receive(std::uint8_t kind, std::span<const std::uint8_t> bytes, const std::string& computer,
                           Clock::time_point now) = 0;
  /// Nothing incoming, nothing outgoing, no confirmation awaited.
  virtual bool idle() const = 0;
  /// The `clipboard` track was configured: take part again on the next tick.
  virtual void track_opened() = 0;
  /// Offers the clipboard to the host at once (a paste towards the host),
  /// rather than at the next gain of focus. Same arguments and result as `tick`.
  virtual std::optional<std::string> offer_now(bool connected, bool allowed, bool focused,
                                               const Tx<NetCommand>& net_tx, Clock::time_point now) = 0;
};

class PlayerMarks {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~PlayerMarks() = default;

  virtual void receive(const HostMarks& message) = 0;
  virtual std::optional<Clock::time_point> next_deadline() const = 0;
  virtual bool drawing() const = 0;
  /// Turns drawing on or off (emits `drawing` on a change).
  virtual void set_drawing(bool on) = 0;
  /// Positions are 0..65535 across the picture, times host-clock microseconds
  /// (0 while the host clock is unknown).
  virtual void pen_down(std::uint16_t x, std::uint16_t y, std::optional<float> pressure, std::uint64_t host_us) = 0;
  virtual void pen_move(std::uint16_t x, std::uint16_t y, std::optional<float> pressure, std::uint64_t host_us) = 0;
  virtual void pen_up(std::uint64_t host_us) = 0;
  virtual void erase_mine() = 0;
  /// The window's pointer at (x, y) in window points: the position moves and,
  /// while a stroke is drawn, the point joins it (the picture's place in the
  /// window decides where that is).
  virtual void add_point(float x, float y, std::optional<float> pressure) = 0;
  /// Hands the pen's new stroke pieces to the net thread; called once a frame,
  /// so that a long stroke grows on the host pass by pass.
  virtual void send_strokes() = 0;
};

/// The window cover watch: one turn while a connection is up.
class CoverWatch {
 public:
  virtual ~CoverWatch() = default;
  virtual void turn() = 0;
};

}  // namespace brindlet_player

namespace brindlet_player {

/// Saves an offered clip: starts the detached `clip` thread that fetches
/// `address` into `clips_dir` and reports through its `clip` event line.
class ClipDownloader {
 public:
  virtual ~ClipDownloader() = default;
  virtual void start(const std::string& address, const std::filesystem::path& clips_dir) = 0;
};

}  // namespace brindlet_player
