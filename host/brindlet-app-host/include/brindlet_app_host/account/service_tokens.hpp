// The sign-in as the program's tasks take it: the relay leg task's token source
// and the social mirror's session ports, both over one shared sign-in context
// (so that they share its token cache).
#pragma once

#include "brindlet_app_host/account/context.hpp"
#include "brindlet_app_host/account/server_error.hpp"
#include "brindlet_app_host/tasks/relay_leg.hpp"
#include "brindlet_app_host/tasks/social_mirror.hpp"

#include <memory>

namespace brindlet_app_host::signin {

/// A service error as the tasks read it: its model code, its text, a
/// "signed_out" error's reason and a "device_too_new" error's `until`.
tasks::ServiceError service_error_of(const ServerError& error);

/// The relay leg task's tokens for a computer with an account record: each
/// `open_session` is `session_token` of the context, a failure given as its
/// model code word. The service address the task passes is not used: the
/// context's is the one signed in to.
class AccountTokens final : public tasks::RelayTokens {
 public:
  /// `has_account`: whether the account record exists.
  AccountTokens(std::shared_ptr<SignInContext> context, bool has_account)
      : context_(std::move(context)), has_account_(has_account) {}
  bool has_account() override { return has_account_; }
  boost::asio::awaitable<std::expected<std::string, std::string>> open_session(std::string_view service) override;

 private:
  std::shared_ptr<SignInContext> context_;
  bool has_account_;
};

/// The social mirror's sign-in: a session token, and forgetting it (which the
/// relay leg's next sign-in sees too).
class SocialSessions {
 public:
  explicit SocialSessions(std::shared_ptr<SignInContext> context) : context_(std::move(context)) {}
  boost::asio::awaitable<std::expected<std::string, tasks::ServiceError>> open_session();
  void forget_token();

 private:
  std::shared_ptr<SignInContext> context_;
};

}  // namespace brindlet_app_host::signin
