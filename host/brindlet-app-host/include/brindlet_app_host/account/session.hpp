// Signing this device in to the service: the one-time challenge, the signed
// sign-in, the session-token cache every caller shares, and the small answer
// readers the device commands use.
//
// Requests go through the host's HTTP client with JSON bodies (keys in byte
// order); an answer that is empty or not JSON reads as null. Every call is a
// task on the host's single-threaded runtime. No token, key or signature ever
// appears in a log line or an error text.
#pragma once

#include "brindlet_app_host/account/context.hpp"
#include "brindlet_app_host/account/keys.hpp"
#include "brindlet_app_host/account/messages.hpp"
#include "brindlet_app_host/account/server_error.hpp"
#include "brindlet_app_host/http/client.hpp"

#include <brindlet_model/record.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::signin {

/// How long a session token is reused (23 hours of awake time).
inline constexpr std::chrono::seconds token_lifetime{82800};

/// The platform word the sign-in reports in `device_info`.
inline constexpr std::string_view platform_word = "linux";

/// The account a sign-in answered: its id and name (either empty when absent).
struct SignedIn {
  std::string account_id;
  std::string account_name;
  bool operator==(const SignedIn&) const = default;
};

/// A challenge answer: the nonce of a 200 whose body is an object with a
/// `nonce` text that is base64url of exactly 32 bytes; otherwise
/// `ServerError::from_answer` of the answer.
std::expected<Nonce, ServerError> read_challenge(std::uint16_t status, const nlohmann::json& body);

/// What a sign-in answer says: a 200 or 201 with a text `token` gives the token
/// and the account (id and name, empty when absent); 404 `NoAccount` with the
/// `removed` object's `reason` text; anything else `ServerError::from_answer`.
struct SessionAnswer {
  std::string token;  ///< a secret: never logged
  SignedIn account;
};
std::expected<SessionAnswer, ServerError> read_sign_in(std::uint16_t status, const nlohmann::json& body);

/// POST /api/v1/session/challenge: the nonce of a 200 answer whose `nonce` is
/// base64url of exactly 32 bytes; `Unreached` when the exchange fails; any
/// other answer (a 200 with a bad nonce included) `ServerError::from_answer`.
boost::asio::awaitable<std::expected<Nonce, ServerError>> fetch_challenge(const SignInContext& context);

/// Fetches a challenge and sends POST /api/v1/session signed with `key`: the
/// body's `public_key`, `nonce`, `signature`, `device_name`, `device_info`
/// {"platform": "linux"}, then every entry of `extra` (replacing a standard one
/// of the same key). Gives the answer as it is, or the challenge's error, or
/// `Unreached`.
boost::asio::awaitable<std::expected<http::JsonAnswer, ServerError>> sign_in_with(const SignInContext& context,
                                                                                  const KeyPair& key,
                                                                                  const nlohmann::json& extra);

/// Reads a sign-in answer: when the body is an object with a text `token`,
/// stores the token in the cache (stamped now) and gives the `account` object's
/// `id` and `name`; otherwise nothing, the cache untouched.
std::optional<SignedIn> accept_session(SignInContext& context, const nlohmann::json& body);

/// Signs in with `device-key`: `NoAccount` without a key (nothing is sent),
/// `Other` when the key cannot be read; a 200 or 201 with a token gives the
/// account; 404 `NoAccount` with the `removed` object's `reason`; any other
/// answer `ServerError::from_answer`.
boost::asio::awaitable<std::expected<SignedIn, ServerError>> sign_in(SignInContext& context);

/// The cached token while younger than `token_lifetime` on the awake-time clock
/// (or stamped later than now); else a new sign-in and the token it stored.
/// Concurrent callers may each sign in; the last stored token stays.
boost::asio::awaitable<std::expected<std::string, ServerError>> session_token(SignInContext& context);

/// Empties the token cache, so that the next `session_token` signs in anew.
void forget_token(SignInContext& context);

/// Every text item of a JSON list, in order; other items are skipped. Nothing
/// (an empty list) for an absent value or a value that is not a list.
std::vector<std::string> answer_texts(const std::optional<nlohmann::json>& list);

/// The `name` texts of the list's objects whose `public_key` text is not one of
/// `keep` (an object without a text `public_key` counts), in order.
std::vector<std::string> removed_device_names(const nlohmann::json& list, const std::vector<std::string>& keep);

}  // namespace brindlet_app_host::signin

namespace brindlet_app_host::device {

/// Fails a device command: logs "{label}: {error text}" (info, target
/// `account`) and gives the command error whose code is the error's model code,
/// without parameters.
brindlet_model::CommandError fail_command(std::string_view label, const signin::ServerError& error);

}  // namespace brindlet_app_host::device
