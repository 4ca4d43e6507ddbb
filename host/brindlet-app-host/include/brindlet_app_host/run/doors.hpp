// The doors the program serves on: the native QUIC door (on the page's port
// number when there is a page) and the WebTransport door, each handing the
// sessions its joins admitted into a session channel, and the door tasks that
// take them from there.
#pragma once

#include "brindlet_app_host/cli.hpp"
#include "brindlet_app_host/doors.hpp"
#include "brindlet_app_host/program/session_hooks.hpp"
#include "brindlet_app_host/run/connections.hpp"
#include "brindlet_msp_quic/identity.hpp"
#include "brindlet_msp_quic/join.hpp"
#include "brindlet_msp_quic/server.hpp"
#include "brindlet_msp_quic/wt_door.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace brindlet_app_host::run {

/// The doors as the start leaves them for the run.
struct ServingDoors {
  brindlet_msp_quic::Identity identity;
  brindlet_msp_quic::NativeDoor native;
  std::shared_ptr<brindlet_msp_quic::server::SessionChannel> native_sessions;
  /// Always set once the doors are open.
  std::optional<brindlet_msp_quic::WtDoor> webtransport;
  /// The page's bound TCP listener, when the host has a page.
  std::optional<brindlet_msp_quic::OwnedFd> page_listener;

  std::uint16_t native_port() const;
  std::uint16_t webtransport_port() const;
};

/// What the doors are opened with.
struct DoorsSetup {
  std::string host_name;
  std::shared_ptr<brindlet_msp_quic::Acceptor> acceptor;
  /// How long a held port is waited for (15 s).
  doors::WaitTiming wait;
  /// A voice output exists: the doors announce the `voice` family, so that joins
  /// keep the voice track.
  bool voice = false;
  /// The program has a marks hub: the doors announce `marks` and `pointers`.
  bool marks = false;
  /// An input runtime takes viewers' input: the doors announce the `input`
  /// family, so that joins keep the input track.
  bool input = false;
};

/// Loads the host's TLS identity (`identity` in the data folder, made when
/// missing), waits for held door numbers, then opens the native door and the
/// WebTransport door on the options' address and ports. The error text of the
/// door that could not open, or "identity: {e}".
std::expected<ServingDoors, std::string> open_serving_doors(boost::asio::io_context& io, const HostOptions& options,
                                                            const DoorsSetup& setup);

/// Why a door task ends.
struct DoorStop {
  /// The close code of the run's ending (2 stop, 6 restart), set as soon as
  /// the run knows how it ends: from then on a session that reaches the door
  /// is closed with it at once instead of being served by a host on its way
  /// out, and the connections still open at the end are closed with it.
  std::optional<std::uint8_t> ending;
  bool stopped = false;
};

/// One door task: takes every session `sessions` hands in and starts
/// `hooks.session_task` for it (the session is in `live` while its task runs),
/// until `stop` is set; then closes `endpoint` (every connection ends with
/// the ending's code, else 2, "host stopped") and the channel, and ends once
/// the endpoint's closing period has passed and its socket is closed (at most
/// `Endpoint::closing_limit`). Sessions still queued then are closed with that
/// code too.
boost::asio::awaitable<void> door_task(std::string name, std::shared_ptr<brindlet_msp_quic::server::SessionChannel> sessions,
                                       std::shared_ptr<brindlet_msp_quic::quic::Endpoint> endpoint,
                                       std::shared_ptr<DoorStop> stop, SessionHooks hooks,
                                       std::shared_ptr<LiveSessions> live);

}  // namespace brindlet_app_host::run
