// The social mirror and enrolment tasks of a computer signed in to an account:
// - the social mirror task signs the device in, keeps a link to the service's
//   model open, feeds what the service sends into the host's mirror of the
//   account's `social` domain, reconnects when the link ends and signs the device
//   out when the service says the sign-in is over. Started once by the run loop in
//   its main task set (`SocialMirrorTask::run`); it starts the enrolment task when
//   the account record names no computer yet.
// - the enrolment task enrols this computer into the account, writes the account
//   record and has the host restart into the enrolled state (`EnrolmentTask::run`,
//   on the same runtime).
// Every wait goes through an injected sleep so that the delays can be checked
// exactly; the task objects must outlive their runs.
#pragma once

#include "brindlet_app_host/tasks/timing.hpp"
#include "brindlet_app_host/tasks/watch.hpp"

#include <brindlet_model/record.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brindlet_app_host::tasks {

using std::chrono::milliseconds;

/// A delay that doubles after each wait up to a cap and starts again from its first
/// value.
class Backoff {
 public:
  Backoff(milliseconds first, milliseconds cap) : first_(first), cap_(cap), next_(first) {}
  /// The delay to wait now; the following one is doubled (at most the cap).
  milliseconds take();
  /// Back to the first value.
  void reset() { next_ = first_; }
  milliseconds peek() const { return next_; }

 private:
  milliseconds first_, cap_, next_;
};

/// The sign-in's delays: 1, 2, 4, … 32, 60 s. The link's: 1, 2, … 16, 30 s.
inline Backoff signin_backoff() { return {std::chrono::seconds(1), std::chrono::seconds(60)}; }
inline Backoff link_backoff() { return {std::chrono::seconds(1), std::chrono::seconds(30)}; }

/// Counts link ends: five within 600 s make one storm, and the count starts again.
class LinkEnds {
 public:
  /// Notes a link end at `now`; true when it makes a storm (then the list is emptied).
  bool note(SteadyTime now);

 private:
  std::deque<SteadyTime> ends_;
};

/// The model address of the service: "https://" → "wss://", "http://" → "ws://";
/// any other scheme, or none, unchanged (a trailing "/" stays).
std::string model_address(std::string_view service);

/// A service error as the tasks read it.
struct ServiceError {
  std::string code;  ///< "no_server", "device_too_new", "signed_out", "rate_limited", …
  std::string text;  ///< for people
  std::optional<std::string> reason;  ///< a "signed_out" error's reason
  std::optional<std::int64_t> until;  ///< a "device_too_new" error's wall-clock ms
};

/// One connected link to the service's model.
class ServiceLink {
 public:
  virtual ~ServiceLink() = default;
  /// The next record the service sent; none once the link's stream is closed.
  virtual boost::asio::awaitable<std::optional<brindlet_model::ModelRecord>> next() = 0;
};

/// What `connect` gives: a link, a refusal with its status, or another failure.
struct LinkRefused {
  int status = 0;
};
using ConnectResult = std::variant<std::shared_ptr<ServiceLink>, LinkRefused, std::string>;

/// What the social mirror task needs of the program.
class SocialPorts {
 public:
  virtual ~SocialPorts() = default;
  /// The service token (a cached one while young enough).
  virtual boost::asio::awaitable<std::expected<std::string, ServiceError>> open_session() = 0;
  /// Empties the token cache (shared with every other caller of the sign-in).
  virtual void forget_token() = 0;
  /// Ends the sign-in (the signed-out record, the account and keys removed, a restart
  /// into the first run).
  virtual void sign_out(std::optional<std::string> reason) = 0;
  /// Opens the link to the service's model at `address` with the token.
  virtual boost::asio::awaitable<ConnectResult> connect(std::string address, std::string token) = 0;
  /// Under the model service's lock: the link's outbox becomes the mirror's (an
  /// earlier one is closed), the presence in flight is cleared, the `social` domain
  /// is opened (resuming the copy held from an earlier link), the last presence is
  /// reported again; then a flush.
  virtual void install_link(const std::shared_ptr<ServiceLink>& link) = 0;
  /// Under the model service's lock: one record into the mirror, then a flush.
  virtual void apply_record(const brindlet_model::ModelRecord& record) = 0;
  /// Under the model service's lock: the mirror's link is lost, then a flush.
  virtual void link_lost() = 0;
  /// Files the problem report {kind "reconnect_storm", reason "server_link", count}.
  virtual void file_storm_report(std::uint32_t count) = 0;
};

/// Sleeps a delay (the runtime's timer by default).
using Sleep = std::function<boost::asio::awaitable<void>(milliseconds)>;
/// The runtime's timer.
boost::asio::awaitable<void> timer_sleep(milliseconds delay);

class SocialMirrorTask {
 public:
  struct Config {
    /// The service address; none: the task ends at once.
    std::optional<std::string> service;
    /// Whether the account record exists; without one the task ends at once.
    bool signed_in = false;
    /// Whether the account record names this computer; otherwise `start_enrolment`
    /// is called once before signing in.
    bool enrolled = true;
    std::function<void()> start_enrolment;
    Sleep sleep = timer_sleep;
    /// Whether the task is to end: asked after every wait (a sleep, a service
    /// call, the link's end), and the task returns at once when it says so.
    /// Never by default.
    std::function<bool()> stopped{};
    MonotonicClock clock = steady_now;
    /// The longest a connect may take, from the request to a joined link: a service
    /// that stalls after the upgrade would otherwise hold the task for ever. A connect
    /// past it counts as a failed one; its link, should it still come, is closed.
    milliseconds connect_limit = std::chrono::seconds(30);
    /// Lines for the targets `account` and `brindlet_host::social`; the host log by
    /// default.
    std::function<void(std::string_view target, std::string_view line)> info;
  };

  SocialMirrorTask(std::shared_ptr<SocialPorts> ports, Config config);

  /// Signs in, connects and reads until a sign-out ends it.
  boost::asio::awaitable<void> run();

 private:
  std::shared_ptr<SocialPorts> ports_;
  Config config_;
};

/// What the enrolment task needs of the program.
class EnrolmentPorts {
 public:
  virtual ~EnrolmentPorts() = default;
  /// The enrolment exchange: the new computer identifier, or the service's error.
  virtual boost::asio::awaitable<std::expected<std::string, ServiceError>> enroll() = 0;
  /// `Device::set_joins_at`.
  virtual void set_joins_at(std::optional<std::int64_t> at) = 0;
  /// Writes the account record with the new computer; a failure is not reported.
  virtual void write_account(std::string_view computer) = 0;
  /// Writes `Restart` into the run's ending watch.
  virtual void request_restart() = 0;
};

class EnrolmentTask {
 public:
  struct Config {
    WallClock wall_clock = wall_ms_now;
    /// Waits for `delay` or a ring of `bell` (the device watch), whichever is first:
    /// true for a ring.
    std::function<boost::asio::awaitable<bool>(milliseconds delay, std::shared_ptr<Bell> bell)> wait;
    std::function<void(std::string_view line)> info;
    std::function<void(std::string_view line)> warn;
  };

  /// `device` changes when the service changes this device; `bell` is the task's.
  EnrolmentTask(std::shared_ptr<EnrolmentPorts> ports, std::shared_ptr<Watch<std::uint64_t>> device,
                std::shared_ptr<Bell> bell, Config config);

  /// Attempts until enrolled (then asks for the restart) or the device is on no
  /// account.
  boost::asio::awaitable<void> run();

 private:
  std::shared_ptr<EnrolmentPorts> ports_;
  std::shared_ptr<Watch<std::uint64_t>> device_;
  std::shared_ptr<Bell> bell_;
  Config config_;
};

/// "{n} s" for whole seconds, else "{n} ms": how the lines show a delay.
std::string delay_text(milliseconds delay);

}  // namespace brindlet_app_host::tasks
