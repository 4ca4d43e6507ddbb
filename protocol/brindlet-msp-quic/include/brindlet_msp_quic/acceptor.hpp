// The program's admission interface as the join handshake asks it: one
// `JoinRequest` per join, inside the handshake and before the `Welcome`, and a
// `JoinOutcome`: admitted, refused, or pending with a one-shot answer that
// arrives later (the join waits at most 30 s for it).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brindlet_msp/auth.hpp"
#include "brindlet_msp/caps.hpp"
#include "brindlet_msp/hello.hpp"
#include "brindlet_msp/refuse.hpp"
#include "brindlet_msp/track_config.hpp"

namespace brindlet_msp_quic {

/// What the handshake tells the program about a client it may admit. The
/// references point into the handshake's own state and are valid during
/// `Acceptor::admit` only.
struct JoinRequest {
  /// The link's remote address (for a carrier the TCP peer it recorded, else
  /// 0.0.0.0 port 0).
  boost::asio::ip::udp::endpoint peer;
  const brindlet_msp::Hello& hello;
  /// The negotiated capabilities.
  const brindlet_msp::Caps& caps;
  /// The client identity fingerprint (64 lowercase hex digits), when the join
  /// established one.
  const std::optional<std::string>& identity;
  /// The browser's `origin` (WebTransport door only).
  const std::optional<std::string>& origin;
  /// The viewer's address as the relay reported it (relay legs only).
  const std::optional<std::string>& relay_address;
  bool via_webtransport = false;
  bool via_relay = false;
  /// The key exchange took place and the control stream is sealed.
  bool sealed = false;
};

/// Bits of `Admitted::permissions`.
inline constexpr std::uint32_t permission_gamepad = 1u << 2;
inline constexpr std::uint32_t permission_keyboard = 1u << 3;
inline constexpr std::uint32_t permission_mouse = 1u << 4;
inline constexpr std::uint32_t permission_keyboard_as_controller = 1u << 5;

/// An admitted client.
struct Admitted {
  /// The tracks to offer; absent: the door's default offers.
  std::optional<std::vector<brindlet_msp::TrackOffer>> tracks;
  std::optional<brindlet_msp::VisitToken> visit;
  /// The session's number in the program's track table.
  std::uint16_t session_number = 0;
  /// Bits 2, 3, 4 and 5: gamepad, keyboard, mouse, keyboard_as_controller.
  std::uint32_t permissions = 0;
  /// The client may send its microphone.
  bool mic = false;
  brindlet_msp::Role role = brindlet_msp::Role::viewer;
};

/// A decision that came later: admitted or refused.
using AdmissionDecision = std::variant<Admitted, brindlet_msp::Refuse>;

/// The one-shot channel of a pending answer, shared by its sending end (any
/// thread) and the handshake (the runtime's thread).
class AdmissionSlot : public std::enable_shared_from_this<AdmissionSlot> {
 public:
  /// Gives the decision; only the first decision or close counts. Any thread.
  void deliver(AdmissionDecision decision);
  /// No decision will come (the sending end went). Any thread.
  void close();
  /// Waits on the runtime's thread for the decision: nothing when the channel
  /// closed without one or `deadline` passed first.
  boost::asio::awaitable<std::optional<AdmissionDecision>> wait(std::chrono::steady_clock::time_point deadline);

 private:
  void settle(std::optional<AdmissionDecision> decision);

  std::mutex mutex_;
  std::optional<AdmissionDecision> decision_;
  bool done_ = false;
  std::optional<boost::asio::any_io_executor> executor_;  // set by the waiting task
  std::shared_ptr<void> waiter_;                          // its timer, runtime thread only
};

/// The sending end of a pending answer. Dropping it without answering closes
/// the channel: the handshake refuses with 423 at once.
class AdmissionReply {
 public:
  explicit AdmissionReply(std::shared_ptr<AdmissionSlot> slot) : slot_(std::move(slot)) {}
  AdmissionReply(AdmissionReply&&) noexcept = default;
  AdmissionReply& operator=(AdmissionReply&&) noexcept = default;
  ~AdmissionReply();
  /// Any thread; an answer after the first is ignored.
  void answer(AdmissionDecision decision);

 private:
  std::shared_ptr<AdmissionSlot> slot_;
};

/// A decision not taken yet: its receiving end and the longest the program
/// asks the client to wait (the join caps it at 30 s).
struct Pending {
  std::shared_ptr<AdmissionSlot> answer;
  std::chrono::nanoseconds limit{};
};

/// A new pending answer with the given limit, and its sending end.
std::pair<AdmissionReply, Pending> pending_answer(std::chrono::nanoseconds limit);

/// The program's answer to a `JoinRequest`.
using JoinOutcome = std::variant<Admitted, brindlet_msp::Refuse, Pending>;

/// The program's admission interface: one shared object, passed on by the
/// doors and the relay legs to the join handshake.
class Acceptor {
 public:
  virtual ~Acceptor() = default;
  /// Decides about one client, at once (synchronously, on the runtime's
  /// thread). It may keep nothing of `request` past the call.
  virtual JoinOutcome admit(const JoinRequest& request) = 0;
};

}  // namespace brindlet_msp_quic
