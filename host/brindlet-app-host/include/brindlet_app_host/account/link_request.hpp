// A link request: this device asked to be let into an account by one of the
// account's signed-in devices, and polls the service until it is approved,
// denied or forgotten.
#pragma once

#include "brindlet_app_host/account/context.hpp"
#include "brindlet_app_host/account/server_error.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brindlet_app_host::signin {

/// The path of a link request: "/api/v1/link-requests/" and the service's id as
/// one percent-encoded path segment (a "." or ".." id with its dots encoded too),
/// so that no id can reach another path.
std::string link_request_path(std::string_view id);

/// The word a poll's answer gives: for 200, the body's `state` when it is an
/// object whose `state` is a text, else its `status` text, else "waiting"; for
/// 404 and 410 "expired"; any other status `ServerError::from_answer`.
std::expected<std::string, ServerError> link_request_word(std::uint16_t status, const nlohmann::json& body);

/// GET of the link request, without a token: its word, or `Unreached` when the
/// exchange fails, or the error of an answer of another status.
boost::asio::awaitable<std::expected<std::string, ServerError>> link_request_state(const SignInContext& context,
                                                                                   std::string_view id);

}  // namespace brindlet_app_host::signin
