// The messages this host signs for the service, and the step-up proof signer.
//
// Every message is its fields joined by single zero bytes and ended by one zero
// byte; nothing is escaped or length-prefixed (a raw nonce may itself hold zero
// bytes). Each opens with the context label and a purpose word and closes with
// the server name, so that a signature is good for one purpose at one service.
#pragma once

#include "brindlet_app_host/account/keys.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlet_app_host::signin {

class SignInContext;

/// A challenge's nonce: the text exactly as the service sent it, and its bytes.
struct Nonce {
  std::string text;
  std::array<std::uint8_t, 32> bytes{};
};

/// The server name messages close with, from a service address: what follows
/// the first "://" (when there is one), up to the first "/"; trailing dots
/// dropped; ASCII letters lower-cased; then one ":443" or ":80" suffix dropped.
std::string server_name(std::string_view address);

/// label, sign-in word, nonce, server name: 61 + S bytes. Signed with the device key.
std::vector<std::uint8_t> session_message(const SignInContext& context, std::span<const std::uint8_t, 32> nonce);

/// label, step-up word, purpose (unchanged), nonce, server name: 62 + P + S
/// bytes. Signed with the device key; the enrolment proof is this message with
/// the enrolment word as purpose.
std::vector<std::uint8_t> confirm_message(const SignInContext& context, std::string_view purpose,
                                          std::span<const std::uint8_t> nonce);

/// label, binding word, nonce, computer identifier, the device's public key as
/// base64url, server name: 114 + C + S bytes. Signed with the host key.
std::vector<std::uint8_t> binding_message(const SignInContext& context, std::span<const std::uint8_t, 32> nonce,
                                          std::string_view computer, std::string_view device_public_key);

/// A step-up proof: (the nonce text as given, base64url of the signature of the
/// step-up message over `purpose` and the nonce's bytes), made with
/// `device-key`. Nothing — and nothing logged — when there is no readable
/// device key or the nonce is not base64url of exactly 32 bytes.
std::optional<std::pair<std::string, std::string>> sign_proof(const SignInContext& context, std::string_view purpose,
                                                              std::string_view nonce);

/// The step-up signer lent to the host model service: holds the context and
/// signs any number of proofs (`sign_proof`). Safe from any thread.
class ProofSigner {
 public:
  explicit ProofSigner(std::shared_ptr<const SignInContext> context) : context_(std::move(context)) {}
  std::optional<std::pair<std::string, std::string>> operator()(std::string_view purpose,
                                                                std::string_view nonce) const;

 private:
  std::shared_ptr<const SignInContext> context_;
};

}  // namespace brindlet_app_host::signin
