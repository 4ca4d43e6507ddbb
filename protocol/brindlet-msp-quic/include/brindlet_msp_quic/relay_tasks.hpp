// The relay legs' tasks: the idle-leg supervisor, which keeps a leg attached at
// the relay and answers the relay's asks on it, and one participant leg per
// accepted ask, which joins a viewer through the relay as a door would.
//
// Log lines go to the target "brindlet_msp_quic::relay_leg"; the relay token
// and viewer tokens never appear in them.
//
// Threading: every task runs on the host's single-threaded runtime; only
// `RelayStatus` is read from elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brindlet_msp_quic/acceptor.hpp"
#include "brindlet_msp_quic/door_config.hpp"
#include "brindlet_msp_quic/handshake.hpp"
#include "brindlet_msp_quic/join.hpp"
#include "brindlet_msp_quic/relay_client.hpp"
#include "brindlet_msp_quic/relay_leg.hpp"
#include "brindlet_msp_quic/signal.hpp"

namespace brindlet_msp_quic::relay_leg {

/// The log target of the relay legs.
inline constexpr std::string_view log_target = "brindlet_msp_quic::relay_leg";

/// The program's hosting switch as the supervisor watches it: the supervisor
/// ends when hosting is off, or when the watch changes or closes at all (the
/// program starts a new supervisor when it wants the idle leg back).
/// Runtime thread only.
class HostingWatch {
 public:
  /// Sets the flag and counts a change (even to the same value).
  void set_off(bool off);
  /// Nobody will change the watch any more; counts as a change.
  void close();
  bool off() const { return off_; }
  bool closed() const { return closed_; }
  /// Changes so far.
  std::uint64_t version() const { return version_; }
  /// `wake` is notified at every change while it lives.
  void subscribe(std::weak_ptr<Wakeup> wake) { watchers_.push_back(std::move(wake)); }

 private:
  void notify();
  bool off_ = false;
  bool closed_ = false;
  std::uint64_t version_ = 0;
  std::vector<std::weak_ptr<Wakeup>> watchers_;
};

/// Time limits of the relay legs. Tests shorten some; everyone else keeps these.
struct RelayTimes {
  std::chrono::nanoseconds connect_limit = std::chrono::seconds(8);  ///< one QUIC connect
  std::chrono::nanoseconds quic_limit = std::chrono::seconds(3);     ///< QUIC before TCP follows
  std::chrono::nanoseconds probe_wait = std::chrono::seconds(300);   ///< TCP, then QUIC again
  std::chrono::nanoseconds first_frame = std::chrono::seconds(5);    ///< participant's key offer
  server::JoinWaits join{};
};

/// What the supervisor is given; participant legs get copies of the parts.
struct RelayParts {
  RelayConfig config;
  std::shared_ptr<const DoorConfig> door;  ///< the relay legs' door configuration
  std::shared_ptr<Acceptor> acceptor;
  std::shared_ptr<server::SessionChannel> sessions;  ///< the program's session channel
  std::shared_ptr<HandshakeGate> gate;               ///< the native door's gate
  VisitCheck check;                                  ///< the admission gate's ask check
  std::shared_ptr<RelayStatus> status;
  RelayTimes times{};
};

/// Keeps the idle leg attached: QUIC first (alone without `ws_url`; else for
/// at most 3 s, then the TCP binding in the same attempt), pauses of 1, 2, 4,
/// 8, 16, 30 ... s after failed attempts, and while on TCP a QUIC attempt every
/// 300 s that moves the leg back to QUIC ("quic again"). Answers every ask on
/// the idle leg and starts a participant leg for each one it accepts. Ends when
/// `hosting` says off or changes; an attached QUIC leg is then closed with
/// "hosting off".
boost::asio::awaitable<void> supervise(RelayParts parts, std::shared_ptr<HostingWatch> hosting);

/// The relay-leg part of a join: the slug's bytes bind the key transcript, and
/// the relay's report of the viewer's address, budget and transport is kept.
server::RelayLegJoin describe(std::string_view slug, const brindlet_reach::relay::RelayAttached& attached);

/// What the session gets of a relayed join besides the join itself.
struct RelayedValues {
  std::optional<std::uint32_t> budget_kbps;
  brindlet_reach::relay::RelayTransport transport = brindlet_reach::relay::RelayTransport::Quic;
};

/// One participant leg: opens a leg over `transport` (TCP only with a
/// `ws_url`), attaches it with `leg`, waits at most 5 s for the viewer's first
/// frame (else closes with 5 "no key offer"), runs the join with the relay-leg
/// description and hands an admitted session to `parts.sessions`; then stays
/// until the session's connection ends. `permit` is given back as soon as the
/// handshake has ended, so that joined sessions do not hold the gate.
boost::asio::awaitable<void> participant_leg(RelayParts parts, HandshakePermit permit, std::uint32_t leg,
                                             RelayTransport transport);

}  // namespace brindlet_msp_quic::relay_leg
