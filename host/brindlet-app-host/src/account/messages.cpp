// The signed messages and the step-up proof.
#include "brindlet_app_host/account/messages.hpp"

#include "brindlet_app_host/account/context.hpp"
#include "brindlet_app_host/account/signed_words.hpp"

#include <brindlet_admission/base64url.hpp>

namespace brindlet_app_host::signin {

namespace {

/// Appends a field and its closing zero byte.
void field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  // The closing zero separates neighbouring fields: "ab","c" and "a","bc" would otherwise give the
  // same bytes to sign.
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.push_back(0);
}

void field(std::vector<std::uint8_t>& out, std::string_view text) {
  field(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::string server_name(std::string_view address) {
  if (auto at = address.find("://"); at != std::string_view::npos) address.remove_prefix(at + 3);
  if (auto at = address.find('/'); at != std::string_view::npos) address = address.substr(0, at);
  while (!address.empty() && address.back() == '.') address.remove_suffix(1);
  std::string name(address);
  for (char& c : name) {
    // Only ASCII letters are folded, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The colon is part of the suffix, so "host:8443" keeps its port. Either port is dropped
  // whatever the scheme was, because the scheme is already gone here.
  if (name.size() >= 4 && name.ends_with(":443")) {
    name.resize(name.size() - 4);
  } else if (name.size() >= 3 && name.ends_with(":80")) {
    name.resize(name.size() - 3);
  }
  return name;
}

std::vector<std::uint8_t> session_message(const SignInContext& context, std::span<const std::uint8_t, 32> nonce) {
  const auto server = server_name(context.server());
  std::vector<std::uint8_t> out;
  // The reserve only saves reallocations; the field calls alone decide the content. Their order is
  // part of what is signed and must not change on one side only.
  out.reserve(61 + server.size());
  field(out, words::context_label);
  field(out, words::sign_in);
  field(out, nonce);
  field(out, server);
  return out;
}

// Differs from the sign-in message in its second word and its added purpose, so a signature made
// for one purpose does not fit another.
std::vector<std::uint8_t> confirm_message(const SignInContext& context, std::string_view purpose,
                                          std::span<const std::uint8_t> nonce) {
  const auto server = server_name(context.server());
  std::vector<std::uint8_t> out;
  out.reserve(30 + purpose.size() + nonce.size() + server.size());
  field(out, words::context_label);
  field(out, words::step_up);
  field(out, purpose);
  field(out, nonce);
  field(out, server);
  return out;
}

std::vector<std::uint8_t> binding_message(const SignInContext& context, std::span<const std::uint8_t, 32> nonce,
                                          std::string_view computer, std::string_view device_public_key) {
  const auto server = server_name(context.server());
  std::vector<std::uint8_t> out;
  out.reserve(71 + computer.size() + device_public_key.size() + server.size());
  field(out, words::context_label);
  field(out, words::binding);
  field(out, nonce);
  field(out, computer);
  field(out, device_public_key);
  field(out, server);
  return out;
}

// Returns the nonce text exactly as given, paired with the signature over its decoded bytes. A
// vault error, a missing key, a bad nonce and a failed signature all give nullopt, so the caller
// cannot tell them apart.
std::optional<std::pair<std::string, std::string>> sign_proof(const SignInContext& context, std::string_view purpose,
                                                              std::string_view nonce) {
  auto key = load_key(context.vault(), vault::device_key_item);
  if (!key || !*key) return std::nullopt;
  const auto bytes = brindlet_admission::base64url_decode(nonce);
  // confirm_message takes a nonce of any length, so the 32-byte rule is enforced here; 32 bytes
  // are 43 base64url characters without padding.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  auto signature = sign(**key, confirm_message(context, purpose, *bytes));
  if (!signature) return std::nullopt;
  return std::pair(std::string(nonce), brindlet_admission::base64url_encode(*signature));
}

std::optional<std::pair<std::string, std::string>> ProofSigner::operator()(std::string_view purpose,
                                                                           std::string_view nonce) const {
  return sign_proof(*context_, purpose, nonce);
}

}  // namespace brindlet_app_host::signin
