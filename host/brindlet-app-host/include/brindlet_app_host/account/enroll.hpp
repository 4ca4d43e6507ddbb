// Enrolling this computer at the service as a host of the signed-in account:
// the enrolment proves the device (step-up proof with the device key) and
// presents the host key; the binding then ties the new computer to the device
// (signed with the host key). Both carry the session token as a bearer token,
// which the HTTP client sends only over TLS or to this computer.
#pragma once

#include "brindlet_app_host/account/context.hpp"
#include "brindlet_app_host/account/keys.hpp"
#include "brindlet_app_host/account/server_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace brindlet_app_host::signin {

/// POST /api/v2/computers with {host_key, name, proof: {nonce, signature}},
/// the proof over a fresh challenge signed with the device key. Only 201 with a
/// text `computer` is taken: the computer identifier.
boost::asio::awaitable<std::expected<std::string, ServerError>> enroll_computer(const SignInContext& context,
                                                                                const KeyPair& device_key,
                                                                                const KeyPair& host_key,
                                                                                const std::string& token,
                                                                                std::string_view name);

/// POST /api/v1/devices/computer with {computer, nonce, signature}, the binding
/// message over a second fresh challenge, the computer and the device's public
/// key, signed with the host key. Only 200 is taken.
boost::asio::awaitable<std::expected<void, ServerError>> bind_device(const SignInContext& context,
                                                                     const KeyPair& device_key,
                                                                     const KeyPair& host_key,
                                                                     const std::string& token,
                                                                     std::string_view computer);

/// The whole enrolment: `device-key` (`NoAccount` without one, `Other` when it
/// cannot be read), `host-key` (made and stored the first time), the session
/// token, then the enrolment and the binding. Gives the new computer identifier.
boost::asio::awaitable<std::expected<std::string, ServerError>> enroll(SignInContext& context,
                                                                       std::string_view computer_name);

}  // namespace brindlet_app_host::signin
