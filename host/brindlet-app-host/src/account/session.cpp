// The challenge, the sign-in and the session-token cache.
#include "brindlet_app_host/account/session.hpp"

#include "brindlet_app_host/log.hpp"

#include <brindlet_admission/base64url.hpp>

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace brindlet_app_host::signin {

namespace asio = boost::asio;

// Accepts only a nonce that decodes to exactly 32 bytes. Both forms are kept because the bytes are
// signed while the text is sent back unchanged.
std::expected<Nonce, ServerError> read_challenge(std::uint16_t status, const nlohmann::json& body) {
  if (status == 200 && body.is_object()) {
    const auto nonce = body.find("nonce");
    if (nonce != body.end() && nonce->is_string()) {
      auto text = nonce->get<std::string>();
      const auto bytes = brindlet_admission::base64url_decode(text);
      if (bytes && bytes->size() == 32) {
        Nonce result;
        result.text = std::move(text);
        std::copy(bytes->begin(), bytes->end(), result.bytes.begin());
        return result;
      }
    }
  }
  // A 200 with an unusable nonce also ends here; with no "error" in the body it becomes an
  // Answered with code "server" and status 200.
  return std::unexpected(ServerError::from_answer(status, body));
}

boost::asio::awaitable<std::expected<Nonce, ServerError>> fetch_challenge(const SignInContext& context) {
  auto answer = co_await http::post_json(context.client(), "POST", "/api/v1/session/challenge", std::nullopt,
                                         std::nullopt);
  if (!answer) co_return std::unexpected(ServerError(ServerError::Unreached{answer.error()}));
  co_return read_challenge(answer->status, answer->body);
}

// Runs challenge, signature and session request in that order, since the signature covers the
// fresh nonce. It returns the raw answer whatever its status, leaving the caller to interpret it.
// The arguments are references, so they must outlive the awaited coroutine.
boost::asio::awaitable<std::expected<http::JsonAnswer, ServerError>> sign_in_with(const SignInContext& context,
                                                                                  const KeyPair& key,
                                                                                  const nlohmann::json& extra) {
  auto nonce = co_await fetch_challenge(context);
  if (!nonce) co_return std::unexpected(nonce.error());
  auto signature = sign(key, session_message(context, nonce->bytes));
  if (!signature) co_return std::unexpected(ServerError(ServerError::Other{signature.error()}));
  nlohmann::json body = {
      {"public_key", public_key_text(key)},
      {"nonce", nonce->text},
      {"signature", brindlet_admission::base64url_encode(*signature)},
      {"device_name", context.device_name()},
      {"device_info", {{"platform", std::string(platform_word)}}},
  };
  // Extra entries are written last and replace a standard field of the same name. They are not
  // covered by the signature, which holds only the labels, the nonce and the server name.
  if (extra.is_object()) {
    for (auto entry = extra.begin(); entry != extra.end(); ++entry) body[entry.key()] = entry.value();
  }
  auto answer = co_await http::post_json(context.client(), "POST", "/api/v1/session", std::nullopt, std::move(body));
  if (!answer) co_return std::unexpected(ServerError(ServerError::Unreached{answer.error()}));
  co_return std::move(*answer);
}

namespace {

/// The `account` object's id and name, each empty when absent or not text.
SignedIn account_of(const nlohmann::json& body) {
  SignedIn signed_in;
  if (const auto account = body.find("account"); account != body.end() && account->is_object()) {
    if (auto id = account->find("id"); id != account->end() && id->is_string()) signed_in.account_id = *id;
    if (auto name = account->find("name"); name != account->end() && name->is_string()) {
      signed_in.account_name = *name;
    }
  }
  return signed_in;
}

}  // namespace

// Stores the token only after checking that it is text, so a nullopt result leaves the context as
// it was. A body with a token but no account is accepted, with an empty id and name.
std::optional<SignedIn> accept_session(SignInContext& context, const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto token = body.find("token");
  if (token == body.end() || !token->is_string()) return std::nullopt;
  context.store_token(token->get<std::string>());
  return account_of(body);
}

// Only interprets the reply and stores nothing; sign_in does the storing. A 200 or 201 without a
// string token falls through to the general error at the end.
std::expected<SessionAnswer, ServerError> read_sign_in(std::uint16_t status, const nlohmann::json& body) {
  if (status == 200 || status == 201) {
    if (body.is_object()) {
      const auto token = body.find("token");
      if (token != body.end() && token->is_string()) return SessionAnswer{token->get<std::string>(), account_of(body)};
    }
  } else if (status == 404) {
    // A 404 here means the device is on no account. The reason is filled only from a string at
    // removed.reason and otherwise stays empty, but the error kind is the same.
    ServerError::NoAccount none;
    if (body.is_object()) {
      const auto removed = body.find("removed");
      if (removed != body.end() && removed->is_object()) {
        const auto reason = removed->find("reason");
        if (reason != removed->end() && reason->is_string()) none.reason = reason->get<std::string>();
      }
    }
    return std::unexpected(ServerError(std::move(none)));
  }
  return std::unexpected(ServerError::from_answer(status, body));
}

// Signs in with the device key from the vault. An unreadable vault gives Other and a missing key
// gives NoAccount, both without contacting the server.
boost::asio::awaitable<std::expected<SignedIn, ServerError>> sign_in(SignInContext& context) {
  auto key = load_key(context.vault(), vault::device_key_item);
  if (!key) co_return std::unexpected(ServerError(ServerError::Other{key.error()}));
  if (!*key) co_return std::unexpected(ServerError(ServerError::NoAccount{}));
  auto answer = co_await sign_in_with(context, **key, nlohmann::json::object());
  // The key must live until the awaited call has signed with it, so the seed is wiped only now,
  // before the result is checked, which covers both a failed and a successful answer.
  // OPENSSL_cleanse is used because a plain memset before the end of an object's life may be
  // optimised away.
  OPENSSL_cleanse((*key)->seed.data(), (*key)->seed.size());
  if (!answer) co_return std::unexpected(answer.error());
  auto read = read_sign_in(answer->status, answer->body);
  if (!read) co_return std::unexpected(read.error());
  context.store_token(std::move(read->token));
  co_return read->account;
}

// Hands out the cached token while it is younger than token_lifetime and otherwise signs in again.
boost::asio::awaitable<std::expected<std::string, ServerError>> session_token(SignInContext& context) {
  if (auto cached = context.token()) {
    const auto now = context.now();
    // A token stamped later than now, as after the clock was set back, counts as fresh. Testing
    // that first keeps the subtraction from running with a stamp ahead of the clock.
    if (cached->stored > now || now - cached->stored < token_lifetime) co_return std::move(cached->token);
  }
  auto signed_in = co_await sign_in(context);
  if (!signed_in) co_return std::unexpected(signed_in.error());
  // sign_in returns only the account, so the new token is read back from the context. If it is no
  // longer there, the caller gets NoAccount.
  if (auto cached = context.token()) co_return std::move(cached->token);
  co_return std::unexpected(ServerError(ServerError::NoAccount{}));
}

void forget_token(SignInContext& context) { context.forget_token(); }

// An absent or non-array list gives an empty result, and items that are not text are skipped:
// ["a", 1, "b"] gives "a" and "b".
std::vector<std::string> answer_texts(const std::optional<nlohmann::json>& list) {
  std::vector<std::string> texts;
  if (!list || !list->is_array()) return texts;
  for (const auto& item : *list) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

// Lists the names of devices whose public key is not in keep. With A (k1), B (k2), C (no key) and
// keep {k2}, the result is A and C: an entry without a key cannot match, so it is listed.
std::vector<std::string> removed_device_names(const nlohmann::json& list, const std::vector<std::string>& keep) {
  std::vector<std::string> names;
  if (!list.is_array()) return names;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    const auto name = item.find("name");
    if (name == item.end() || !name->is_string()) continue;
    const auto key = item.find("public_key");
    if (key != item.end() && key->is_string() &&
        std::find(keep.begin(), keep.end(), key->get<std::string>()) != keep.end()) {
      continue;
    }
    names.push_back(name->get<std::string>());
  }
  return names;
}

}  // namespace brindlet_app_host::signin

namespace brindlet_app_host::device {

// The full text goes to the log only; the command's caller receives just the short code.
brindlet_model::CommandError fail_command(std::string_view label, const signin::ServerError& error) {
  log::info("account", fmt::format("{}: {}", label, error.fmt()));
  return brindlet_model::CommandError{error.code(), {}};
}

}  // namespace brindlet_app_host::device
