// The program's one `Acceptor`: every join that reaches a door or a relay leg
// is decided here. It asks the admission gate, keeps what the gate admitted,
// registers the new session in the track table, lets `DoorAdmissions` confirm
// it and answers the door with everything its `Welcome` or `Refuse` needs. An
// admitted session waits in the pending map until its session task takes it;
// one not taken within the pending limit (10 s) is ended and forgotten, by a
// timer as well as at the next join, so a stale admission never outlives its
// limit for want of another join.
#pragma once

#include "brindlet_app_host/session/admission_gate.hpp"
#include "brindlet_app_host/session/door_admissions.hpp"
#include "brindlet_app_host/session/join_reports.hpp"
#include "brindlet_app_host/session/peer_reach.hpp"
#include "brindlet_media_host/track_ops.hpp"
#include "brindlet_msp_quic/acceptor.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace brindlet_media_host::input {
class SessionDevices;
}

namespace brindlet_app_host::session {

/// An admitted session whose session task has not started yet.
struct PendingAdmission {
  /// When it was admitted (monotonic clock).
  std::chrono::steady_clock::time_point at;
  /// The session's number in the track table.
  brindlet_pipeline::SessionId id;
  brindlet_admission::AdmissionResult admission;
  /// The link the track table holds for the session.
  std::shared_ptr<brindlet_pipeline::SessionLink> link;
};

/// Given (role, settled caps, Hello), the tracks to offer the session; none:
/// the door's default offers.
using OfferHook = std::function<std::optional<std::vector<brindlet_msp::TrackOffer>>(
    brindlet_msp::Role, const brindlet_msp::Caps&, const brindlet_msp::Hello&)>;

/// Makes the link of a new session, before the door session exists; the
/// sessions task attaches the door session to it later.
using LinkFactory = std::function<std::shared_ptr<brindlet_pipeline::SessionLink>()>;

/// A link with no door session behind it yet: outlets answer `PeerGone` and
/// whatever it is told is dropped.
std::shared_ptr<brindlet_pipeline::SessionLink> unattached_link();

/// The clocks the acceptor reads; tests give their own.
struct AcceptorClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  /// Unix milliseconds, 0 before the epoch.
  std::function<std::int64_t()> wall_ms;
  /// Microseconds since the program's clock base.
  std::function<std::uint64_t()> clock_us;
  /// The system clocks.
  static AcceptorClock system();
};

/// What the acceptor is built over.
struct AcceptorParts {
  std::shared_ptr<brindlet_media_host::TrackTable> table;
  OfferHook offer;
  /// Default: `unattached_link`.
  LinkFactory make_link;
  /// Default: files nothing.
  std::shared_ptr<JoinReports> reports;
  /// Where the expiry timer runs (the host's runtime, the thread that calls
  /// `accept`). None: pending admissions expire only when the next join arrives.
  std::optional<boost::asio::any_io_executor> executor;
  /// How long an admitted session may wait for its task; exactly this age
  /// survives, anything older expires.
  std::chrono::nanoseconds pending_limit = std::chrono::seconds(10);
  AcceptorClock clock = AcceptorClock::system();
  /// Told the device number of every join whose own-device pass the gate
  /// verified, and that a join has none otherwise. None: nobody is told.
  std::shared_ptr<brindlet_media_host::input::SessionDevices> devices;
};

/// The status of a `Refuse` for a session the track table did not admit:
/// "busy", "server_full", "invite_full" 503; "unpaired", "unauthorized" 401;
/// "not_hosting", "not_sharing" 409; "bad_request" 400; "rate_limited" 429;
/// every other code (compared byte for byte) 403.
std::uint16_t refusal_status(std::string_view code) noexcept;

class Acceptor final : public brindlet_msp_quic::Acceptor, public std::enable_shared_from_this<Acceptor> {
 public:
  /// An acceptor with an empty gate cell: every join is refused "starting"
  /// until `set_gate`.
  static std::shared_ptr<Acceptor> make(AcceptorParts parts);

  /// Decides one join. Synchronous, on the host's runtime thread; never waits.
  /// Refusals: no gate yet 503 "starting"; the gate's "removed_status" 403 with
  /// its parameters as compact JSON (keys in byte order) and no report; the
  /// gate's "not_admitted" 401; any other gate refusal 403; a session the
  /// track table does not admit by `refusal_status`. Every refusal but
  /// "removed_status" files one "join_failed" report.
  brindlet_msp_quic::JoinOutcome accept(const brindlet_msp_quic::JoinRequest& request);
  brindlet_msp_quic::JoinOutcome admit(const brindlet_msp_quic::JoinRequest& request) override {
    return accept(request);
  }

  /// Fills the gate cell; only the first call counts.
  void set_gate(std::shared_ptr<AdmissionGate> gate);
  /// The gate, once set.
  std::shared_ptr<AdmissionGate> gate() const { return gate_.load(std::memory_order_acquire); }

  /// Takes the pending admission of `id`, if it is still there.
  std::optional<PendingAdmission> take_pending(brindlet_pipeline::SessionId id);
  /// Ends every pending admission older than the limit: the session ends in the
  /// track table with `TransportLost`, its admission is removed and the gate
  /// forgets its key.
  void expire_pending();
  std::size_t pending_count() const;

  const std::shared_ptr<brindlet_media_host::TrackTable>& table() const { return parts_.table; }
  const std::shared_ptr<SharedAdmissions>& admissions() const { return admissions_; }
  DoorAdmissions& door_admissions() { return door_; }

 private:
  explicit Acceptor(AcceptorParts parts);
  brindlet_msp_quic::JoinOutcome refuse(std::uint16_t status, std::string code, std::string message,
                                        std::string_view path);
  void arm_expiry();
  void expire_pending(std::chrono::steady_clock::time_point now);
  // Drops the entries of admissions already taken from the front of the order,
  // so that it does not grow with every join until their time is up. Called
  // with `pending_mutex_` held.
  void drop_taken_front();

  AcceptorParts parts_;
  std::shared_ptr<SharedAdmissions> admissions_;
  DoorAdmissions door_;
  std::atomic<std::shared_ptr<AdmissionGate>> gate_;
  std::once_flag gate_once_;
  /// The last session number handed out; moved under the track table's lock.
  std::uint16_t last_session_ = 0;
  mutable std::mutex pending_mutex_;
  std::map<brindlet_pipeline::SessionId, PendingAdmission> pending_;
  /// The pending admissions in the order they were made (which is the order of
  /// their times), so expiry looks only at the oldest; an entry already taken
  /// stays here until it reaches the front (then a take or the expiry drops it).
  std::deque<std::pair<std::chrono::steady_clock::time_point, brindlet_pipeline::SessionId>> pending_order_;
  /// With an executor: the one timer that expires pending admissions, set for
  /// the oldest entry of the order and set again when it fires.
  std::shared_ptr<boost::asio::steady_timer> expiry_timer_;
  /// Whether the timer waits; guarded by `pending_mutex_`.
  bool expiry_armed_ = false;
};

}  // namespace brindlet_app_host::session
