// Relay legs: a host that cannot be reached directly keeps an idle leg attached
// at a relay service. For every viewer the relay asks on that leg
// (`RelayLegAsk`, kind 0x76); the host answers (`RelayLegAnswer`, kind 0x77)
// and, when it accepts, opens a participant leg for that viewer.
//
// This header holds the relay settings, the shared status, the ask and answer
// messages and the idle-leg supervisor's timing rules (`AttachPlan`), which are
// pure so that they can be checked in virtual time.
#pragma once

#include <atomic>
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

#include <boost/asio/ip/udp.hpp>

#include "brindlet_msp_quic/handshake_gate.hpp"
#include "brindlet_reach/relay.hpp"

namespace brindlet_msp_quic::relay_leg {

/// Control-frame kinds of the idle leg.
inline constexpr std::uint8_t kind_leg_ask = 0x76;     ///< 'v', relay to host
inline constexpr std::uint8_t kind_leg_answer = 0x77;  ///< 'w', host to relay

/// The relay settings; the supervisor and each participant leg hold a copy.
struct RelayConfig {
  std::string host;  ///< a name, an IPv4 literal or an IPv6 literal with or without brackets
  std::uint16_t port = 0;  ///< the relay's UDP port for QUIC
  std::string slug;        ///< the computer's name at the service
  std::string token;       ///< the host's relay token; never logged
  std::optional<std::string> pin;     ///< SHA-256 of the relay's certificate, hex
  std::optional<std::string> ws_url;  ///< the TCP binding; without it there is no TCP fallback
  std::optional<boost::asio::ip::udp::endpoint> local;  ///< a second address of the same relay
};

/// What the program sees of the relay legs. Shared by reference counting
/// between the program, the supervisor and every participant leg; lock-free.
struct RelayStatus {
  std::atomic<std::uint64_t> legs{0};      ///< participant legs running now
  std::atomic<std::uint64_t> asks{0};      ///< asks read that parsed
  std::atomic<std::uint64_t> refused{0};   ///< refusing answers written
  std::atomic<std::uint64_t> attaches{0};  ///< idle-leg attaches by an attach attempt
  std::atomic<bool> attached{false};       ///< an idle leg is attached now
  std::atomic<bool> over_tcp{false};       ///< ... and runs on the TCP binding
};

/// The transport a leg runs on (the attach exchange's own type).
using brindlet_reach::relay::RelayTransport;

/// The relay's ask for a participant leg: {"v","leg","token","address",
/// "transport"?} as an object (keys in any order, unknown keys skipped) or as an
/// array in that order (the last value optional).
struct RelayLegAsk {
  std::uint8_t v = 0;
  std::uint32_t leg = 0;
  std::string token;    ///< the viewer's token; never logged
  std::string address;  ///< the viewer's "ip:port" as the relay sees it ("[v6]:port")
  RelayTransport transport = RelayTransport::Quic;

  /// Reads a frame body; nothing when it is not a valid ask (such frames are
  /// dropped without an answer).
  static std::optional<RelayLegAsk> parse(std::span<const std::uint8_t> body);
};

/// The host's answer: compact JSON in the order v, leg, ok, code (only when
/// refusing), e.g. {"v":1,"leg":7,"ok":false,"code":"busy"}.
struct RelayLegAnswer {
  std::uint32_t leg = 0;
  bool ok = false;
  std::string code;  ///< when refusing
  std::string to_json() const;
};

/// The admission gate's check of a relay's ask: none when the host may open a
/// participant leg for (token, address), else a short code word for the answer.
using VisitCheck = std::function<std::optional<std::string>(std::string_view token, std::string_view address)>;

/// An "ip:port" socket address ("[v6]:port" for IPv6); nothing without a port.
std::optional<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

/// The decision on one ask: the answer and, when it accepts, the handshake
/// permit that the participant leg holds for its whole life.
struct AskDecision {
  RelayLegAnswer answer;
  std::optional<HandshakePermit> permit;
};

/// Decides an ask: "busy" for an address without a port or when the gate is
/// full for that address (4) or in all (64); else the visit check's code, or
/// acceptance with the gate's permit.
AskDecision decide(const RelayLegAsk& ask, HandshakeGate& gate, const VisitCheck& check);

/// The largest datagram payload of a relayed session: the transport's own limit
/// (the QUIC connection's, 0 without datagrams, or the carrier's), and no more
/// than the relay's `max_datagram` (1200 when the relay names none).
std::size_t session_max_datagram(std::size_t transport_limit, std::optional<std::uint16_t> relay_limit);

/// The idle-leg supervisor's timing rules, kept apart from the I/O so that they
/// can be driven in virtual time.
///
/// - Before each attach attempt, `quic_this_attempt(now)`: QUIC is tried unless
///   QUIC failed (the attempt ended on the TCP binding) less than 300 s ago
///   (counted in whole seconds).
/// - After a failed attempt, `failed()` gives the pause: 1, 2, 4, 8, 16, 30,
///   30 ... seconds; an attach starts the series again.
/// - After an attach, `attached(over_tcp, quic_tried, now)`.
class AttachPlan {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds first_wait{1};
  static constexpr std::chrono::seconds max_wait{30};

  /// `quic_retry`: how long QUIC rests after it failed (300 s, the QUIC probe's
  /// wait too).
  explicit AttachPlan(std::chrono::nanoseconds quic_retry = std::chrono::seconds(300)) : quic_retry_(quic_retry) {}

  bool quic_this_attempt(Clock::time_point now) const;
  /// The pause after a failed attempt (and the next pause doubles, to 30 s).
  std::chrono::seconds failed();
  void attached(bool over_tcp, bool quic_tried, Clock::time_point now);
  /// The QUIC probe attached: QUIC is preferred again.
  void quic_again() { last_quic_failure_.reset(); }

 private:
  std::chrono::nanoseconds quic_retry_;
  std::chrono::seconds wait_ = first_wait;
  std::optional<Clock::time_point> last_quic_failure_;
};

}  // namespace brindlet_msp_quic::relay_leg
