// What the sign-in reads from outside: the service's challenge and sign-in
// answers and its error bodies, the device lists of its answers, a stored key
// document, account.json, a link request's poll answers and the vault's
// `earlier-devices` lines. The first byte picks the reader.
#include "brindlet_app_host/account/account_file.hpp"
#include "brindlet_app_host/account/forget.hpp"
#include "brindlet_app_host/account/keys.hpp"
#include "brindlet_app_host/account/link_request.hpp"
#include "brindlet_app_host/account/session.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace signin = brindlet_app_host::signin;
  if (size < 3) return 0;
  const std::uint8_t pick = data[0] % 6;
  const auto status = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
  const std::span<const std::uint8_t> rest(data + 3, size - 3);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (pick) {
    case 0: {
      if (auto key = signin::read_key_document(rest)) {
        // A document that reads is one this host would write back alike.
        const auto again = signin::read_key_document(signin::key_document(*key));
        if (!again || !(*again == *key)) __builtin_trap();
      }
      break;
    }
    case 1: {
      const auto body = nlohmann::json::parse(text, nullptr, false);
      const auto& json = body.is_discarded() ? nlohmann::json() : body;
      auto nonce = signin::read_challenge(status, json);
      if (nonce && (status != 200 || nonce->text.size() != 43)) __builtin_trap();
      if (!nonce) (void)nonce.error().fmt();
      auto answer = signin::read_sign_in(status, json);
      if (!answer) {
        (void)answer.error().code();
        (void)answer.error().fmt();
      }
      auto error = signin::ServerError::from_answer(status, json);
      (void)error.code();
      (void)error.fmt();
      break;
    }
    case 2: {
      const auto body = nlohmann::json::parse(text, nullptr, false);
      if (body.is_discarded()) break;
      (void)signin::answer_texts(body);
      (void)signin::removed_device_names(body, {"K1"});
      break;
    }
    case 3: {
      if (auto record = brindlet_app_host::account::AccountFile::from_text(text)) {
        // What reads is written back in a form that reads the same.
        const auto again = brindlet_app_host::account::AccountFile::from_text(record->text());
        if (!again || !(*again == *record)) __builtin_trap();
      }
      break;
    }
    case 4: {
      const auto body = nlohmann::json::parse(text, nullptr, false);
      const auto& json = body.is_discarded() ? nlohmann::json() : body;
      const auto word = signin::link_request_word(status, json);
      // Only the three accepted statuses give a word; the others an error.
      if (word.has_value() != (status == 200 || status == 404 || status == 410)) __builtin_trap();
      if (!word) (void)word.error().fmt();
      // Any id is one path segment below the link requests.
      const auto path = signin::link_request_path(text);
      if (!path.starts_with("/api/v1/link-requests/") ||
          path.find_first_of("/?#", 22) != std::string::npos || path.ends_with("/.") || path.ends_with("/..")) {
        __builtin_trap();
      }
      break;
    }
    case 5: {
      const auto lines = signin::earlier_device_lines(rest);
      for (const auto& line : lines) {
        if (line.empty() || line.find('\n') != std::string::npos) __builtin_trap();
      }
      // A new key goes last, at most eight are kept, and they read back the same.
      const auto joined = signin::with_earlier_device(lines, "new-key");
      const auto again = signin::earlier_device_lines(
          std::span(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()));
      if (again.empty() || again.back() != "new-key" || again.size() > signin::earlier_devices_limit) {
        __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
