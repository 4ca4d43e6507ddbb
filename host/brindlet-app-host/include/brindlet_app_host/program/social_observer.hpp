// `SocialObserver`: what the host makes of each change of its mirror of the
// account's `social` domain. It prepares everything the admission gate needs as
// one snapshot and leaves it for the pump (which installs it under the gate's
// lock), and keeps three small facts for the rest of the host: the owner's name,
// this sign-in's standing and the relay the account names for this computer.
// Each cell has its own lock; the observer takes them one at a time and never
// the gate's.
#pragma once

#include "brindlet_app_host/pump/context.hpp"
#include "brindlet_app_host/tasks/watch.hpp"

#include <boost/asio/ip/udp.hpp>

#include <brindlet_model/social.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_app_host {

/// The signed-in account's display name behind its own mutex; none while the
/// computer is signed out (or the name is nothing but white space). The social
/// observer writes it, the page reads it.
struct AccountNameCell {
  std::mutex mutex;
  std::optional<std::string> name;
};

/// This sign-in's standing: the `devices` row marked `current`.
struct SignInStanding {
  std::optional<std::int64_t> new_until;
  std::optional<std::int64_t> control_after;
  std::optional<std::string> confirmed_by;
  bool operator==(const SignInStanding&) const = default;
};

/// The relay the account names for this computer: a host (an address or a name,
/// without brackets) and a port.
struct RelayTarget {
  std::string host;
  std::uint16_t port = 0;
};

/// Family, address and port; for IPv6 also the scope id (the flow label is not
/// part of an address here).
bool relay_address_equal(const boost::asio::ip::udp::endpoint& a, const boost::asio::ip::udp::endpoint& b);

/// Two relay targets are the same relay: as addresses when both hosts are
/// addresses, else their texts byte for byte, and the same port.
bool same_relay(const std::optional<RelayTarget>& a, const std::optional<RelayTarget>& b);

/// The first white-space-separated word of `text` split at its last ":" into
/// host and port (decimal digits, an optional leading "+", at most 65535); none
/// for a word without ":", with an empty host or an empty or invalid port.
std::optional<RelayTarget> parse_relay_text(std::string_view text);

/// Where the observer leaves what it makes, fixed when it is installed.
struct SocialObserverCells {
  /// This computer's id; empty: no squad share can name it.
  std::string computer_id;
  std::shared_ptr<AccountNameCell> owner_name;
  std::shared_ptr<pump::SocialCell> snapshot;
  std::shared_ptr<tasks::Watch<std::optional<SignInStanding>>> standing;
  std::shared_ptr<tasks::Watch<std::optional<RelayTarget>>> relay;
  /// The relay was given on the command line: the account's relay is ignored.
  bool explicit_relay = false;
  /// Wakes the pump so that it installs the snapshot soon.
  std::function<void()> wake_pump;
};

class SocialObserver {
 public:
  explicit SocialObserver(SocialObserverCells cells) : cells_(std::move(cells)) {}

  /// Makes the snapshot of `root` and stores it and the three facts, each cell
  /// under its own lock, then wakes the pump.
  void call(const brindlet_model::SocialRoot& root);

  /// `call`, then the observer lets go of its cells.
  void call_once(const brindlet_model::SocialRoot& root) &&;

  /// The gate's part of `root` for this computer.
  static brindlet_admission::SocialSnapshot snapshot_of(const brindlet_model::SocialRoot& root,
                                                        std::string_view computer_id);

 private:
  SocialObserverCells cells_;
};

}  // namespace brindlet_app_host
