// The relay leg task: decides when the relay leg supervisor (the doors' part that
// keeps an idle leg attached at the relay service) runs, with which address and
// which sign-in token. It follows the relay door configuration and the hosting
// switch, gets a service token when the configuration carries none, and stops
// and restarts the supervisor when its inputs change.
//
// Started once by the run loop when a relay door configuration exists
// (`RelayLegTask::run` co_spawned on the host thread's runtime; the task object
// must outlive the run); ends when one of its two watches closes while it waits.
#pragma once

#include "brindlet_app_host/tasks/timing.hpp"
#include "brindlet_app_host/tasks/watch.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brindlet_app_host::tasks {

/// A leg whose every part is given, token included.
struct ExplicitRelayLeg {
  std::string relay_host;
  std::uint16_t relay_port = 0;
  std::string pin_sha256;  ///< the relay certificate's SHA-256 pin
  std::string ws_address;  ///< the relay's WebSocket address; empty: QUIC only
  std::string slug;
  std::string token;
  bool operator==(const ExplicitRelayLeg&) const = default;
};

/// A leg of this computer's account: the token comes from signing in and the
/// WebSocket address from the service address.
struct AccountRelayLeg {
  std::string relay_host;
  std::uint16_t relay_port = 0;
  std::string pin_sha256;
  std::string service;  ///< the service address
  std::string slug;
  bool operator==(const AccountRelayLeg&) const = default;
};

/// The relay door configuration: none, or one of the two kinds.
using RelayDoorConfig = std::optional<std::variant<ExplicitRelayLeg, AccountRelayLeg>>;

/// What a supervisor is started with.
struct LegDescription {
  std::string relay_host;
  std::uint16_t relay_port = 0;
  std::string pin_sha256;
  std::string ws_address;
  std::string slug;
  std::string token;
  bool operator==(const LegDescription&) const = default;
};

/// The relay WebSocket address of an account leg: the service address without its
/// trailing "/"s, "https://" turned into "wss://" (else "http://" into "ws://"),
/// then "/api/v2/relay/{slug}".
std::string relay_ws_address(std::string_view service, std::string_view slug);

/// Whether a bearer token may be sent to `address`: over wss:// or https://, or over
/// ws:// or http:// to this computer only (127.0.0.0/8, ::1, "localhost"). A token
/// sent in clear over any network could be read on the way.
bool bearer_allowed(std::string_view address);

/// The line logged (info, target `brindlet_app_host::program`) when no token can be
/// had: "relay: no sign-in token yet; trying again e={word}".
std::string no_token_line(std::string_view failure_word);

/// The sign-in as the task uses it.
class RelayTokens {
 public:
  virtual ~RelayTokens() = default;
  /// Whether this computer has an account to sign in with.
  virtual bool has_account() = 0;
  /// The service token (a cached one while young enough, else a new sign-in), or the
  /// service error's code word ("no_server", "rate_limited", "invalid_name",
  /// "no_such_id", "device_too_new", "signed_out", "server").
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> open_session(std::string_view service) = 0;
};

/// The doors' relay leg supervisor. It runs until `stop` reads true (it subscribes
/// its own bell to learn of it) or until it ends by itself; the program's shared
/// parts (acceptor, visit-status asker, channel and states) are bound into it by
/// the run loop.
class RelaySupervisor {
 public:
  virtual ~RelaySupervisor() = default;
  virtual boost::asio::awaitable<void> supervise(LegDescription leg, std::shared_ptr<Watch<bool>> stop) = 0;
};

class RelayLegTask {
 public:
  struct Config {
    /// The wait after a failed sign-in (sooner when the configuration changes).
    std::chrono::milliseconds retry{5000};
    /// How long the leg stays up after hosting turned off.
    std::chrono::milliseconds linger{30000};
    /// Where the no-token line goes; the host log by default.
    std::function<void(std::string_view line)> info;
    std::function<void(std::string_view line)> warn;
  };

  /// `hosting_off` is true while the hosting scope is off. `bell` is the task's own.
  RelayLegTask(std::shared_ptr<Watch<RelayDoorConfig>> config, std::shared_ptr<Watch<bool>> hosting_off,
               std::shared_ptr<RelayTokens> tokens, std::shared_ptr<RelaySupervisor> supervisor,
               std::shared_ptr<Bell> bell, Config config_of_task);

  boost::asio::awaitable<void> run();

 private:
  /// The leg for a configuration, or the failure word.
  boost::asio::awaitable<std::expected<LegDescription, std::string>> leg_for(
      const std::variant<ExplicitRelayLeg, AccountRelayLeg>& config);

  std::shared_ptr<Watch<RelayDoorConfig>> config_;
  std::shared_ptr<Watch<bool>> hosting_off_;
  std::shared_ptr<RelayTokens> tokens_;
  std::shared_ptr<RelaySupervisor> supervisor_;
  std::shared_ptr<Bell> bell_;
  Config task_config_;
};

}  // namespace brindlet_app_host::tasks
