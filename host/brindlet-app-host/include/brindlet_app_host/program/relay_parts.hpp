// The relay leg task as the running program uses it: the doors' relay leg
// supervisor bound to the program's acceptor, handshake gate and session
// channel, a sign-in with no account behind it, and the spawn of the task in
// the run's main set together with the channel through which the relay legs
// hand in the sessions they admit (the run's `relay` door).
#pragma once

#include "brindlet_app_host/run/task_set.hpp"
#include "brindlet_app_host/tasks/relay_leg.hpp"
#include "brindlet_app_host/tasks/watch.hpp"
#include "brindlet_msp_quic/acceptor.hpp"
#include "brindlet_msp_quic/door_config.hpp"
#include "brindlet_msp_quic/handshake_gate.hpp"
#include "brindlet_msp_quic/join.hpp"
#include "brindlet_admission/gate.hpp"
#include "brindlet_msp_quic/relay_tasks.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace brindlet_app_host {

/// The relay settings of one leg as the doors take them: an empty pin or
/// WebSocket address is none (no pin check, no TCP fallback).
brindlet_msp_quic::relay_leg::RelayConfig relay_config_of(const tasks::LegDescription& leg);

/// A `RelaySupervisor` over the doors' `relay_leg::supervise`. Each call runs
/// one supervisor with the leg's settings and the shared parts given here, and
/// ends it (its idle leg closed with "hosting off") once `stop` reads true.
/// Runs on the host thread's runtime only.
class DoorRelaySupervisor final : public tasks::RelaySupervisor {
 public:
  /// `parts.config` is replaced by each leg's own settings.
  explicit DoorRelaySupervisor(brindlet_msp_quic::relay_leg::RelayParts parts) : parts_(std::move(parts)) {}
  boost::asio::awaitable<void> supervise(tasks::LegDescription leg, std::shared_ptr<tasks::Watch<bool>> stop) override;

 private:
  brindlet_msp_quic::relay_leg::RelayParts parts_;
};

/// The sign-in of a computer that has no account on the service: an account
/// leg then waits with "not signed in". A sign-in client takes its place once
/// the host can sign in.
class NoAccountTokens final : public tasks::RelayTokens {
 public:
  bool has_account() override { return false; }
  boost::asio::awaitable<std::expected<std::string, std::string>> open_session(std::string_view service) override;
};

/// The hosting switch's setter that also tells the relay leg: calls `previous`
/// (when set) with the new value, then publishes it in `hosting_off` when it
/// differs from the value there, so that the task wakes only on a change.
/// Called by the executor on the host thread when the scope changes.
std::function<void(bool off)> hosting_off_follower(std::function<void(bool off)> previous,
                                                   std::shared_ptr<tasks::Watch<bool>> hosting_off);

/// What the run hands the relay leg task.
struct RelayLegInputs {
  /// The relay door configuration the program publishes (the model service's).
  std::shared_ptr<tasks::Watch<tasks::RelayDoorConfig>> config;
  /// True while the hosting scope is off; the run closes it when the task's set
  /// is aborted, which ends the task.
  std::shared_ptr<tasks::Watch<bool>> hosting_off;
  /// The program's acceptor, asked once per join as at the doors.
  std::shared_ptr<brindlet_msp_quic::Acceptor> acceptor;
  /// The native door's description of the host and its handshake gate: relay
  /// asks take places in the same gate as direct joins.
  std::shared_ptr<const brindlet_msp_quic::DoorConfig> door;
  std::shared_ptr<brindlet_msp_quic::HandshakeGate> gate;
  /// The relay link's status cells the model service reads.
  std::shared_ptr<brindlet_msp_quic::relay_leg::RelayStatus> status;
  /// The sign-in for account legs; none: `NoAccountTokens`.
  std::shared_ptr<tasks::RelayTokens> tokens;
  /// The admission gate's ask check: a relay's ask for a viewer is answered
  /// with the code the gate's visit status gives its token; none asks nothing.
  brindlet_msp_quic::relay_leg::VisitCheck check;
};

/// The relay legs' ask check over the gate's visit status: the ask's token
/// (a pass, "id.pin" of a view link, "visit:id" or "visit-status:id") decides;
/// the relay's report of the viewer's address is not used. Asking records nothing.
brindlet_msp_quic::relay_leg::VisitCheck relay_visit_check(
    std::shared_ptr<const brindlet_admission::VisitStatusCheck> check);

/// Spawns the relay leg task in `set` (on `executor`, the host thread's
/// runtime) when the configuration watch holds a configuration, with a task
/// beside it that closes `hosting_off` once the set is aborted. Gives the
/// channel the relay legs hand their admitted sessions into, for the run's
/// `relay` door; null when nothing was spawned.
std::shared_ptr<brindlet_msp_quic::server::SessionChannel> spawn_relay_leg(std::shared_ptr<run::TaskSet> set,
                                                                            boost::asio::any_io_executor executor,
                                                                            RelayLegInputs inputs);

}  // namespace brindlet_app_host
