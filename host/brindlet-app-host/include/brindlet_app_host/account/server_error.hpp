// The one error of every call to the service, with the model error code it
// maps to and the text log lines show. No case ever carries a token, a key or
// a signature.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace brindlet_app_host::signin {

class ServerError {
 public:
  /// The service could not be reached, or the exchange failed below HTTP.
  struct Unreached {
    std::string text;  ///< the HTTP client's text
    bool operator==(const Unreached&) const = default;
  };
  /// The service answered with a status the call does not accept.
  struct Answered {
    std::string code;  ///< the answer's `error` text, else "server"
    std::uint16_t status = 0;
    bool operator==(const Answered&) const = default;
  };
  /// 403 "device_too_new" with an integer `until`.
  struct DeviceTooNew {
    std::int64_t until_ms = 0;  ///< Unix milliseconds from which the device may enrol computers
    bool operator==(const DeviceTooNew&) const = default;
  };
  /// This device is on no account: no device key, or the service does not know it.
  struct NoAccount {
    std::optional<std::string> reason;
    bool operator==(const NoAccount&) const = default;
  };
  /// Any other failure: the vault, a key, the random source.
  struct Other {
    std::string text;
    bool operator==(const Other&) const = default;
  };
  using Case = std::variant<Unreached, Answered, DeviceTooNew, NoAccount, Other>;

  /// Any case is an error of its own.
  template <class T>
    requires std::is_constructible_v<Case, T>
  ServerError(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  /// The error of an answer the call does not accept: `code` is the body's
  /// `error` text (else "server"); 403 "device_too_new" with an integer `until`
  /// that fits 64 signed bits gives `DeviceTooNew` (`until` × 1000, saturated);
  /// anything else `Answered`.
  static ServerError from_answer(std::uint16_t status, const nlohmann::json& body);

  const Case& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  /// The model error code: "no_server", "rate_limited", "invalid_name",
  /// "no_such_id", "device_too_new", "signed_out" or "server".
  std::string code() const;
  /// The text for log lines.
  std::string fmt() const;

  bool operator==(const ServerError&) const = default;

 private:
  Case value_;
};

/// Seconds the service gives as milliseconds, held at the ends of the 64-bit range.
std::int64_t saturated_ms(std::int64_t seconds);

/// An optional text as a debug form shows it: None, or Some("…") with quotes,
/// backslashes and control characters escaped.
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace brindlet_app_host::signin
