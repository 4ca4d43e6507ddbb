// The native door: the host's QUIC listener for players and the shell.
//
// One UDP socket carrying QUIC with TLS 1.3, the application protocol "msp/2"
// and the host's long-lived certificate (which clients pin by its SHA-256). A
// client certificate is asked for but never required, and any chain is taken as
// it is (the join proves the client's identity itself); a presented
// certificate's handshake signature is still verified. No 0-RTT.
//
// Handshakes in progress are limited by the door's `HandshakeGate` (4 per
// address, 64 in all); from the 8th in progress a new peer must first prove its
// address with a Retry. With 64 in progress the oldest half-open handshake of
// the address holding the most gives way to a newcomer (its connection is
// closed with code 5) rather than the newcomer being refused. Refusals are
// logged at debug level only, on the target `brindlet_msp_quic::server`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "brindlet_msp_quic/impair.hpp"
#include "brindlet_msp_quic/sockets.hpp"
#include "brindlet_msp_quic/door_config.hpp"
#include "brindlet_msp_quic/errors.hpp"
#include "brindlet_msp_quic/handshake_gate.hpp"
#include "brindlet_msp_quic/quic.hpp"

namespace brindlet_msp_quic {

/// The program's admission interface (brindlet_msp_quic/acceptor.hpp); the
/// doors only pass it on.
class Acceptor;

/// What the door hands to the join of every accepted connection. The
/// connection is still in its handshake; its handshake permit is released when
/// the TLS handshake ends or the connection closes.
struct JoinStart {
  std::shared_ptr<quic::Connection> connection;
  std::shared_ptr<brindlet_netctl::SharedSendRate> rate;  ///< the connection's rate record
  std::shared_ptr<const DoorConfig> config;
  std::shared_ptr<Acceptor> acceptor;
  /// The connection's place in the door's handshake limit: held until the
  /// join's handshake has ended (admission answer included), then dropped.
  std::shared_ptr<void> permit;
};

/// Starts the join of one accepted connection (on the door's thread).
using JoinFn = std::function<void(JoinStart)>;

/// What the program passes to open the native door.
struct NativeDoorParams {
  boost::asio::ip::address bind_address;
  DoorInputs config_inputs;
  std::shared_ptr<Acceptor> acceptor;
  JoinFn join;  ///< absent: connections are accepted and left to themselves
  /// Sends through an `ImpairedSocket` with these specs; absent: a plain socket.
  std::optional<ImpairSpecs> impairment;
};

/// An opened native door.
struct NativeDoor {
  std::string fingerprint;  ///< SHA-256 of the door's certificate, 64 lowercase hex digits
  std::shared_ptr<quic::Endpoint> endpoint;  ///< closing it ends the door
  std::shared_ptr<HandshakeGate> gate;
  std::shared_ptr<const DoorConfig> config;
};

namespace server {

/// The door's application protocol.
inline constexpr std::string_view alpn = "msp/2";

/// Opens the door on UDP (`params.bind_address`, `port`; 0: any free port), with
/// 4 MiB socket buffers. Errors: "endpoint: ..." for the socket, "tls: ..." when
/// the identity's key and certificate are refused.
std::expected<NativeDoor, ServeError> open_native_door(boost::asio::io_context& io, const NativeDoorParams& params,
                                                       std::uint16_t port);

/// Builds the TLS and QUIC configuration, the gate and the accept policy around
/// an already bound UDP socket.
std::expected<NativeDoor, ServeError> start_endpoint(boost::asio::io_context& io,
                                                     std::shared_ptr<const DoorConfig> config,
                                                     std::shared_ptr<Acceptor> acceptor, OwnedFd socket, JoinFn join);

/// Binds the page's TCP listener (non-blocking) and opens the door on the same
/// port number; see `bind_page_and_door` for the search with port 0.
std::expected<std::tuple<NativeDoor, OwnedFd, std::uint16_t>, std::string> bind_native_door(
    boost::asio::io_context& io, std::uint16_t page_port, const boost::asio::ip::address& bind_address,
    const NativeDoorParams& params);

}  // namespace server
}  // namespace brindlet_msp_quic
