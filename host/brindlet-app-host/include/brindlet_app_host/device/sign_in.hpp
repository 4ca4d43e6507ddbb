// The device's sign-in as it begins and ends on this computer: finishing a
// sign-in (enrolling the computer, `account.json`, the device state), the watch
// on a link request that waits to be let in, and signing out, which forgets the
// keys and restarts the host into first run.
#pragma once

#include "brindlet_app_host/device/device_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace brindlet_app_host::signin {
class SignInContext;
}

namespace brindlet_app_host::device {

/// After a sign-in to `account` succeeded: enrols this computer
/// (`signin::enroll`; a failure is logged as the warning "this computer was not
/// enrolled (the next start tries again): {}" and leaves the computer empty),
/// writes `account.json` (a failure is the warning "account.json not written:
/// {}"), sets the device's `account` and clears `joins_at`, `lost`,
/// `lost_account`, `suggested_name` and `linking`, publishes, and logs "signed
/// in to #{account}" (info, target `account`). Never fails.
boost::asio::awaitable<void> finish_sign_in(DeviceState& device, signin::SignInContext& context, std::string account);

/// The wait between two polls of a link request.
inline constexpr std::chrono::milliseconds link_poll_interval{2000};

/// Polls the link request `id` every `link_poll_interval` (the first poll after
/// one wait) while the device's `link_request` is still `id`: a failed poll is
/// logged (info "a waiting link: {}") and polled again, "waiting" too; on
/// "approved" it signs in (a failure: warn "let in, but the sign-in failed: {}",
/// polled again), clears `link_request`, finishes the sign-in and asks for the
/// restart; any other word clears `link_request`, sets the `linking` state to
/// "denied" (for that word) or "expired", and publishes. When `link_request`
/// changed while the approved sign-in ran, the user stopped linking: the token
/// is forgotten and the watch ends without finishing. Ends too when `sleep`
/// answers false.
boost::asio::awaitable<void> watch_link_request(std::shared_ptr<DeviceState> device,
                                                std::shared_ptr<signin::SignInContext> context, std::string id,
                                                WatchSleep sleep);

/// Ends this device's sign-in and asks the program to restart: forgets the keys
/// (`signin::forget_keys`; a failure is the warning "the keys were not taken
/// out of the credential store: {}"), removes `account.json`, writes
/// `signed-out.json` with the device's account and `reason` when a reason is
/// given, logs "signed out ({}): restarting into first run" (the reason's debug
/// form), then calls the device's restart. Never fails.
void sign_out(DeviceState& device, const std::optional<std::string>& reason);

}  // namespace brindlet_app_host::device
