// The WebTransport door: the host's second QUIC listener, for browsers.
//
// One UDP socket carrying HTTP/3 with WebTransport under the door's own
// short-lived certificate (wt_offer.hpp). A browser opens a session at the
// path `/msp`, opens one bidirectional stream on it as its control stream and
// from then on joins as a native client does: its first control frame is
// handed to the join together with the session.
//
// Address validation: a connection whose address is not proven (it has not
// come back with a retry token) takes one of 16 unproven places, and only
// while fewer than 16 connections wait in all; past that its Initial is
// answered with a stateless Retry, which costs the door nothing. Anyone can
// send Initials from new ports, or with someone else's address, without ever
// reading the answers: such a sender holds at most the 16 unproven places for
// their 5 s and none of the 128 below, which count proven addresses only.
//
// Limits: at most 8 proven connections of one address waiting for their
// session and first control frame (the next from there is refused at the QUIC
// level) and 128 in all; with 128 waiting, the oldest waiting connection of the
// address holding the most gives way to the newcomer (it is closed with code
// 5), so that a few addresses that answer Retries and then stall cannot lock
// everyone out. At most 8 browser sessions of one address and 32 in all in
// the join or joined (the next gets the 503 "server_full" refusal on its control
// stream, then a close with code 503), 5 s from acceptance to the first control
// frame. Any other path than `/msp` (a trailing slash included) is answered
// 404. The page's `origin` is passed on to the join and logged; the door
// itself refuses nothing on it.
//
// Logging: target `brindlet_msp_quic::wt`, refusals and failures at debug level.
// Threading: every task runs on the door's single-threaded `io_context`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "brindlet_msp_quic/impair.hpp"
#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_msp_quic/control.hpp"
#include "brindlet_msp_quic/door_config.hpp"
#include "brindlet_msp_quic/handshake.hpp"
#include "brindlet_msp_quic/handshake_gate.hpp"
#include "brindlet_msp_quic/join.hpp"
#include "brindlet_msp_quic/quic.hpp"
#include "brindlet_msp_quic/server.hpp"
#include "brindlet_msp_quic/wt_connection.hpp"
#include "brindlet_msp_quic/wt_link.hpp"
#include "brindlet_msp_quic/wt_offer.hpp"

namespace brindlet_msp_quic {

namespace wt {

/// Connections waiting for their session and first control frame, at most.
inline constexpr std::size_t max_before_hello = 128;
/// Of them, from one address.
inline constexpr std::size_t max_before_hello_per_address = 8;
/// Browser sessions in the join or joined, at most.
inline constexpr std::size_t max_browsers = 32;
/// Of them, from one address: one page cannot take every slot.
inline constexpr std::size_t max_browsers_per_address = 8;
/// From acceptance to the first control frame.
inline constexpr std::chrono::seconds first_frame_limit{5};
/// Connections of unproven addresses waiting, at most; and from this many
/// waiting connections in all (proven or not), an unproven peer is asked to
/// retry instead.
inline constexpr std::size_t max_unproven = 16;
/// The only path a session is opened at.
inline constexpr std::string_view session_path = "/msp";

/// The door's shared counters.
struct DoorCounters {
  /// Proven connections waiting for their session and first control frame,
  /// per address and in all; a waiting connection may give way.
  std::shared_ptr<HandshakeGate> waiting =
      HandshakeGate::make({max_before_hello_per_address, max_before_hello});
  /// Connections of unproven addresses waiting likewise.
  std::atomic<std::size_t> unproven{0};
  /// Browser sessions in the join or joined, per address and in all.
  std::shared_ptr<HandshakeGate> sessions = HandshakeGate::make({max_browsers_per_address, max_browsers});

  std::size_t before_hello() const { return waiting->total(); }
  std::size_t browsers() const { return sessions->total(); }
};

/// One counted place (an unproven connection's); dropping it gives the place
/// back.
class CounterSlot {
 public:
  /// Takes a place in `counter` unless it already holds `limit` (a
  /// compare-and-swap that re-checks the limit); nothing when full.
  static std::optional<CounterSlot> take(std::shared_ptr<DoorCounters> owner, std::atomic<std::size_t>& counter,
                                         std::size_t limit);
  CounterSlot(CounterSlot&& o) noexcept : owner_(std::move(o.owner_)), counter_(o.counter_) { o.counter_ = nullptr; }
  CounterSlot& operator=(CounterSlot&&) = delete;
  CounterSlot(const CounterSlot&) = delete;
  ~CounterSlot() { release(); }
  void release();

 private:
  CounterSlot(std::shared_ptr<DoorCounters> owner, std::atomic<std::size_t>* counter)
      : owner_(std::move(owner)), counter_(counter) {}
  std::shared_ptr<DoorCounters> owner_;
  std::atomic<std::size_t>* counter_;
};

/// What the door hands to the join of one browser: its session, control
/// stream and first read, and the door's shared parts.
struct JoinStart {
  std::shared_ptr<quic::Connection> connection;
  std::shared_ptr<WtConnection> wt;
  std::int64_t control_stream = 0;
  /// The reader that read the first frame, with whatever it holds beyond it.
  std::shared_ptr<ControlReader> reader;
  /// The first read as it came: a frame, the end of the stream (nothing) or
  /// the read's error text.
  std::expected<std::optional<brindlet_reach::wire::ControlFrame>, std::string> first_frame;
  /// The session's binding (link, control channel, prefix, largest datagram).
  std::shared_ptr<Binding> binding;
  /// The request's `origin` header, when it had one. Passed on and logged;
  /// the door refuses nothing on it.
  std::optional<std::string> origin;
  boost::asio::ip::udp::endpoint peer;
  std::shared_ptr<brindlet_netctl::SharedSendRate> rate;
  std::shared_ptr<const DoorConfig> config;
  std::shared_ptr<Acceptor> acceptor;
};

/// How a browser's join ended.
struct JoinResult {
  enum class Kind {
    Failed,   ///< logged "webtransport: handshake failed: {error}"
    Refused,  ///< the join sent its refusal and closed the connection
    Session,  ///< joined and handed to the program
  };
  Kind kind = Kind::Failed;
  std::string error;
  /// Session: completes when the session is over for the door (its control
  /// sender's watched value changed); the door also ends the wait when the
  /// connection closes. Absent: only the connection's close counts.
  std::function<boost::asio::awaitable<void>()> released;
};

/// Runs the join of one browser on the door's runtime.
using JoinFn = std::function<boost::asio::awaitable<JoinResult>(JoinStart)>;

/// The door's join: the join handshake (`server::handshake`) on the browser's
/// binding, its control reader and first read, with the request's origin and no
/// client certificate; an admitted client's session is started (`session::start`
/// with `timings`) and its handle goes into `sessions` (waiting while
/// it is full; a closed channel drops the session and closes its connection
/// with code 2). The browser's slot is held until its connection closes.
JoinFn handshake_join(std::shared_ptr<server::SessionChannel> sessions, server::JoinWaits waits = {},
                      session::SessionTimings timings = {});

/// The per-connection transport settings: the native door's for `peer`
/// (`server::transport_for`), except that the browser may open 2
/// bidirectional streams (the session request and the control stream).
TransportConfig connection_config(std::shared_ptr<brindlet_netctl::SharedSendRate> rate,
                                  std::optional<boost::asio::ip::address> peer);

}  // namespace wt

/// What the program passes to open the door.
struct WtDoorParams {
  boost::asio::ip::address bind_address;
  std::uint16_t port = 0;  ///< 0: any free port
  DoorInputs config_inputs;
  std::shared_ptr<Acceptor> acceptor;
  /// Absent: `wt::handshake_join` into the door's session channel.
  wt::JoinFn join;
  wt::RotationClock clock;
  /// From acceptance to the first control frame (tests lengthen it to hold
  /// many connections waiting on a slow machine).
  std::chrono::milliseconds first_frame_limit = wt::first_frame_limit;
  /// Sends through an `ImpairedSocket` with these specs; absent: a plain socket.
  std::optional<ImpairSpecs> impairment;
};

/// An opened WebTransport door.
struct WtDoor {
  std::shared_ptr<quic::Endpoint> endpoint;  ///< closing it ends the door
  wt::OfferReader offer;                     ///< the current `WtOffer`
  std::shared_ptr<wt::DoorCounters> counters;
  std::shared_ptr<wt::TlsHolder> tls;
  std::shared_ptr<const DoorConfig> config;
  /// Admitted browser sessions (capacity 16), filled by the default join.
  std::shared_ptr<server::SessionChannel> sessions;
};

namespace wt {

/// Opens the door: binds UDP (`bind_address`, `port`) with 4 MiB buffers, then
/// `start_door`. Every failure reads "WebTransport door: " and the
/// `ServeError` text.
std::expected<WtDoor, std::string> open_webtransport_door(boost::asio::io_context& io, const WtDoorParams& params);

/// Makes the first certificate, starts the endpoint on `socket`, the rotation
/// and the accept policy. `config` is the door's shared configuration.
std::expected<WtDoor, ServeError> start_door(boost::asio::io_context& io, std::shared_ptr<const DoorConfig> config,
                                             const WtDoorParams& params, OwnedFd socket);

}  // namespace wt
}  // namespace brindlet_msp_quic
