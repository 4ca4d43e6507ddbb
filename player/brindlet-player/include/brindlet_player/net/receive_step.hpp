// `ReceiveStep`: the one wait of the session loop. Every call polls the
// session's thirteen sources in their fixed priority (`Source`, from voice to
// the 10 ms tick) and returns the first one that is ready, its item taken;
// no other source is touched in that call.
//
// The step reads the binding the same way over a QUIC connection and over the
// WebSocket carrier: datagrams, control frames (`wire::read_control`, which
// opens sealed frames itself) and incoming track streams are read ahead by
// tasks of its own; the channels of the other threads come from the net
// thread's `NetInbox`; the stream readers' record channel is the session's.
//
// Sealed sessions: every datagram is opened here (the 4-byte header is the
// associated data, the plain result 24 bytes shorter). One that is shorter
// than 28 bytes or does not open (a forged tag, a counter the replay window
// has seen) is refused: counted, dropped, and the same call goes on to the
// next one. A refusal never ends anything. A stream accepted while the session
// is sealed carries the receiving seal for its reader.
//
// Errors are values: a link that closed gives its text once from the
// datagram source and once from the stream source ("carrier ended" on the
// carrier); only the session loop ends a session.
//
// Threading: the net thread's single-threaded runtime; the seal's mutex is
// held only while one datagram is opened.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_player/net/session_rules.hpp"
#include "brindlet_player/net/session_runner.hpp"

namespace brindlet_player::net {

/// Sources the session loop has switched off, one bit per `Source`.
using SourceMask = std::bitset<source_count>;

/// One result of the step. The alternatives of `what` up to `Tick` stand in
/// `Source` order, so `source()` is the index.
struct ReceiveEvent {
  using ControlRead = std::expected<std::optional<brindlet_reach::wire::ControlFrame>, brindlet_reach::wire::Error>;

  struct Voice { VoicePacket packet; };
  /// A plain datagram (unit header first), valid until the next call; or the
  /// link's error text.
  struct Datagram { std::expected<std::span<const std::uint8_t>, std::string> datagram; };
  /// A frame, the end of the control stream (nothing), or its error.
  struct Control { ControlRead read; };
  struct Grace {};
  struct Stream { std::expected<IncomingStream, std::string> stream; };
  struct StreamRecord { LoopMessage message; };
  struct Input { InputPacketOut packet; };
  struct Model { brindlet_model::ModelRecord record; };
  struct Marks { MarksRecord record; };
  struct FrameTiming { video::PresentedFrame frame; };
  struct Recovery { video::RecoveryRequest request; };
  struct Command { NetCommand command; };
  /// The tick's scheduled time (its deadline, not the time it was taken).
  struct Tick { Clock::time_point at; };
  /// Every source is switched off or has ended.
  struct NothingLeft {};
  /// The runtime's turn is used up: yield, then call again.
  struct NotReady {};

  std::variant<Voice, Datagram, Control, Grace, Stream, StreamRecord, Input, Model, Marks, FrameTiming, Recovery,
               Command, Tick, NothingLeft, NotReady>
      what;

  /// The source the event came from; nothing for `NothingLeft` and `NotReady`.
  std::optional<Source> source() const {
    if (what.index() >= source_count) return std::nullopt;
    return static_cast<Source>(what.index());
  }
};

/// The tick's grid: every 10 ms from the first deadline. A tick taken more than
/// 5 ms late moves the next deadline to the first grid point after `now`, so
/// missed ticks are skipped, never made up; otherwise it is `deadline` + 10 ms.
struct TickGrid {
  static constexpr auto period = std::chrono::milliseconds(10);
  static constexpr auto late = std::chrono::milliseconds(5);
  static Clock::time_point next(Clock::time_point deadline, Clock::time_point now);
};

/// Events handed out before the step reports `NotReady` once, so that the
/// runtime's other tasks (stream readers, the carrier's writer) get their turn.
inline constexpr unsigned receive_budget = 128;

/// The status text's labels for the current video: " · HDR", " · 4:4:4", both
/// in that order, or nothing.
std::string status_labels(bool hdr, bool full_chroma);

class ReceiveStep {
 public:
  struct Parts {
    std::shared_ptr<brindlet_msp_quic::Binding> binding;
    /// Sources 0 and 6 to 11, and the wake-up every source gives.
    std::shared_ptr<NetInbox> inbox;
    /// Source 5: the stream readers' record channel; absent: off.
    std::optional<Rx<LoopMessage>> stream_records;
    /// The text of a link that closed under the datagram or stream source;
    /// absent: "carrier ended" on the carrier, else the QUIC end's own text.
    std::function<std::string()> link_error;
    /// Datagrams read ahead of the loop.
    std::size_t datagram_lookahead = 256;
  };

  /// Starts the read-ahead tasks and the tick (due at once) on `executor`.
  ReceiveStep(const boost::asio::any_io_executor& executor, Parts parts);
  /// Stops the tasks; they end as their waits return.
  ~ReceiveStep();
  ReceiveStep(const ReceiveStep&) = delete;
  ReceiveStep& operator=(const ReceiveStep&) = delete;

  /// The first ready source not in `off`, `NothingLeft` at once when every
  /// source is off or ended, or `NotReady` when the budget is used up.
  Task<ReceiveEvent> next(SourceMask off);

  /// Arms the grace timer (source 3) for `at`, replacing an earlier arming.
  void arm_grace(Clock::time_point at);

  /// Sealed datagrams refused so far.
  std::uint64_t refused() const;

  struct State;  ///< the step's own (its read-ahead tasks share it)

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brindlet_player::net
