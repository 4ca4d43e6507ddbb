/*
 * Adapts the account's session token to the interfaces of other services. Both classes get the
 * token from session_token, so they share the cache in their context, and differ in how much of a
 * failure they pass on.
 */
#include "brindlet_app_host/account/service_tokens.hpp"

#include "brindlet_app_host/account/session.hpp"

namespace brindlet_app_host::signin {

tasks::ServiceError service_error_of(const ServerError& error) {
  tasks::ServiceError out{error.code(), error.fmt(), std::nullopt, std::nullopt};
  // At most one of these two fields is filled, since the error holds a single alternative.
  if (const auto* none = error.get_if<ServerError::NoAccount>()) out.reason = none->reason;
  if (const auto* early = error.get_if<ServerError::DeviceTooNew>()) out.until = early->until_ms;
  return out;
}

boost::asio::awaitable<std::expected<std::string, std::string>> AccountTokens::open_session(std::string_view) {
  auto token = co_await session_token(*context_);
  if (!token) co_return std::unexpected(token.error().code());
  co_return std::move(*token);
}

boost::asio::awaitable<std::expected<std::string, tasks::ServiceError>> SocialSessions::open_session() {
  auto token = co_await session_token(*context_);
  if (!token) co_return std::unexpected(service_error_of(token.error()));
  co_return std::move(*token);
}

// The qualification is required: a bare forget_token would find this member, which takes no
// context.
void SocialSessions::forget_token() { signin::forget_token(*context_); }

}  // namespace brindlet_app_host::signin
