/*
 * Holds what the sign-in steps share: the server address with its HTTP client, the vault, a clock,
 * the device name and the session token. A context comes from make(), which tidies the address and
 * fills in a clock before construction. The name and the token have a mutex each, and their
 * getters return copies, so no caller keeps a reference into guarded state.
 */
#include "brindlet_app_host/account/context.hpp"

namespace brindlet_app_host::signin {

namespace {
// "host//" becomes "host", and a text of slashes alone becomes empty.
std::string without_trailing_slashes(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server);
}
}  // namespace

SignInContext::SignInContext(std::string server, http::Client client, std::shared_ptr<vault::Vault> vault,
                             AwakeClock clock)
    : server_(std::move(server)), client_(std::move(client)), vault_(std::move(vault)), clock_(std::move(clock)) {}

std::shared_ptr<SignInContext> SignInContext::make(std::string_view server, std::vector<http::Der> extra_roots,
                                                   std::shared_ptr<vault::Vault> vault, AwakeClock clock) {
  auto address = without_trailing_slashes(server);
  http::Client client(address);
  client.set_extra_roots(std::move(extra_roots));
  // An empty clock falls back to the steady one, which does not jump when the system time is set.
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return std::shared_ptr<SignInContext>(
      new SignInContext(std::move(address), std::move(client), std::move(vault), std::move(clock)));
}

std::string SignInContext::device_name() const {
  std::lock_guard lock(name_mutex_);
  return device_name_;
}

void SignInContext::set_device_name(std::string name) {
  std::lock_guard lock(name_mutex_);
  device_name_ = std::move(name);
}

std::optional<SessionToken> SignInContext::token() const {
  std::lock_guard lock(token_mutex_);
  return token_;
}

void SignInContext::store_token(std::string token) {
  // Taken before the lock, so now() runs outside token_mutex_.
  const auto stored = now();
  std::lock_guard lock(token_mutex_);
  token_ = SessionToken{std::move(token), stored};
}

void SignInContext::forget_token() {
  std::lock_guard lock(token_mutex_);
  token_.reset();
}

}  // namespace brindlet_app_host::signin
