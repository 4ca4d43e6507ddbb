/*
 * Registers this computer with the server and ties the signed-in device to it. enroll() gathers
 * the two keys and a session token, then sends two requests in a fixed order, because the second
 * signs the computer id that the first returns. Each request fetches its own challenge and answers
 * it with a signature, by the device key in the first and by the host key in the second. The first
 * failure ends the run and comes back as a ServerError.
 */
#include "brindlet_app_host/account/enroll.hpp"

#include "brindlet_app_host/account/messages.hpp"
#include "brindlet_app_host/account/session.hpp"
#include "brindlet_app_host/account/signed_words.hpp"

#include <brindlet_admission/base64url.hpp>

namespace brindlet_app_host::signin {

// The signature covers the nonce's bytes, while the body sends the nonce back as text. A local
// signing failure becomes Other, a request that got no answer Unreached, and an unwelcome answer
// goes through from_answer.
boost::asio::awaitable<std::expected<std::string, ServerError>> enroll_computer(const SignInContext& context,
                                                                                const KeyPair& device_key,
                                                                                const KeyPair& host_key,
                                                                                const std::string& token,
                                                                                std::string_view name) {
  auto nonce = co_await fetch_challenge(context);
  if (!nonce) co_return std::unexpected(nonce.error());
  auto proof = sign(device_key, confirm_message(context, words::enrolment, nonce->bytes));
  if (!proof) co_return std::unexpected(ServerError(ServerError::Other{proof.error()}));
  nlohmann::json body = {
      {"host_key", public_key_text(host_key)},
      {"name", std::string(name)},
      {"proof", {{"nonce", nonce->text}, {"signature", brindlet_admission::base64url_encode(*proof)}}},
  };
  auto answer = co_await http::post_json(context.client(), "POST", "/api/v2/computers", token, std::move(body));
  if (!answer) co_return std::unexpected(ServerError(ServerError::Unreached{answer.error()}));
  // Success takes both a 201 and a string under "computer"; a 201 without that string falls
  // through to the error below.
  if (answer->status == 201 && answer->body.is_object()) {
    const auto computer = answer->body.find("computer");
    if (computer != answer->body.end() && computer->is_string()) co_return computer->get<std::string>();
  }
  co_return std::unexpected(ServerError::from_answer(answer->status, answer->body));
}

// The host key signs the challenge together with the computer id and the device's public key, so
// the signature holds for this pairing only. Success is judged by the status alone; the body of a
// 200 is not read.
boost::asio::awaitable<std::expected<void, ServerError>> bind_device(const SignInContext& context,
                                                                     const KeyPair& device_key,
                                                                     const KeyPair& host_key,
                                                                     const std::string& token,
                                                                     std::string_view computer) {
  auto nonce = co_await fetch_challenge(context);
  if (!nonce) co_return std::unexpected(nonce.error());
  auto signature = sign(host_key, binding_message(context, nonce->bytes, computer, public_key_text(device_key)));
  if (!signature) co_return std::unexpected(ServerError(ServerError::Other{signature.error()}));
  nlohmann::json body = {
      {"computer", std::string(computer)},
      {"nonce", nonce->text},
      {"signature", brindlet_admission::base64url_encode(*signature)},
  };
  auto answer =
      co_await http::post_json(context.client(), "POST", "/api/v1/devices/computer", token, std::move(body));
  if (!answer) co_return std::unexpected(ServerError(ServerError::Unreached{answer.error()}));
  if (answer->status != 200) co_return std::unexpected(ServerError::from_answer(answer->status, answer->body));
  co_return std::expected<void, ServerError>{};
}

boost::asio::awaitable<std::expected<std::string, ServerError>> enroll(SignInContext& context,
                                                                       std::string_view computer_name) {
  auto device_key = load_key(context.vault(), vault::device_key_item);
  if (!device_key) co_return std::unexpected(ServerError(ServerError::Other{device_key.error()}));
  // A missing device key means there is no account here. It is not made at this point, unlike the
  // host key below.
  if (!*device_key) co_return std::unexpected(ServerError(ServerError::NoAccount{}));
  // A new host key is in the vault before the enrolment request goes out, so another attempt after
  // a failure there offers the same key.
  auto host_key = load_or_create_key(context, vault::host_key_item);
  if (!host_key) co_return std::unexpected(ServerError(ServerError::Other{host_key.error()}));
  auto token = co_await session_token(context);
  if (!token) co_return std::unexpected(token.error());
  auto computer = co_await enroll_computer(context, **device_key, *host_key, *token, computer_name);
  if (!computer) co_return std::unexpected(computer.error());
  // If binding fails the caller gets the error and not the id, although the server has already
  // given one.
  auto bound = co_await bind_device(context, **device_key, *host_key, *token, *computer);
  if (!bound) co_return std::unexpected(bound.error());
  co_return std::move(*computer);
}

}  // namespace brindlet_app_host::signin
