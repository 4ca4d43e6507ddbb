// The sign-in context: what every call to the service shares in one process —
// the service address, the vault with the device's keys, the name this device
// signs in under, and the session-token cache.
#pragma once

#include "brindlet_app_host/account/vault.hpp"
#include "brindlet_app_host/http/client.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_app_host::signin {

/// The awake-time clock the token's age is measured on (CLOCK_MONOTONIC, which
/// stops while the computer sleeps).
using AwakeClock = std::function<std::chrono::steady_clock::time_point()>;

/// The last session token and when it was stored, on the awake-time clock.
struct SessionToken {
  std::string token;  ///< a secret: never logged
  std::chrono::steady_clock::time_point stored;
};

/// Shared by the program's tasks (by reference counting) for the whole process.
/// The device name and the token cache each sit under a lock of their own; the
/// locks are never held together, nor across a vault or network call.
class SignInContext {
 public:
  /// A context for the service at `server` (every trailing "/" removed), whose
  /// TLS peers are checked against the system's roots and `extra_roots`.
  /// `clock` reads the awake-time clock; tests give a scripted one.
  static std::shared_ptr<SignInContext> make(std::string_view server, std::vector<http::Der> extra_roots,
                                             std::shared_ptr<vault::Vault> vault, AwakeClock clock = {});

  /// The service address without trailing "/".
  const std::string& server() const { return server_; }
  /// The HTTP client's settings for the service (address and extra roots).
  const http::Client& client() const { return client_; }
  const vault::Vault& vault() const { return *vault_; }

  /// The name this device signs in under; empty until the device state sets it.
  std::string device_name() const;
  void set_device_name(std::string name);

  /// A copy of the cached token, if any.
  std::optional<SessionToken> token() const;
  /// Replaces the cached token with `token`, stored now.
  void store_token(std::string token);
  /// Empties the cache: the next session token is a new sign-in.
  void forget_token();

  /// Now, on the awake-time clock.
  std::chrono::steady_clock::time_point now() const { return clock_(); }

 private:
  SignInContext(std::string server, http::Client client, std::shared_ptr<vault::Vault> vault, AwakeClock clock);

  std::string server_;
  http::Client client_;
  std::shared_ptr<vault::Vault> vault_;
  AwakeClock clock_;
  mutable std::mutex name_mutex_;
  std::string device_name_;
  mutable std::mutex token_mutex_;
  std::optional<SessionToken> token_;
};

}  // namespace brindlet_app_host::signin
