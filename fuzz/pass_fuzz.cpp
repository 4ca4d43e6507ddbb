// Passes as the gate reads them. The first byte picks the mode:
//   even: the rest is a whole pass text, parsed with one known key;
//   odd:  the rest is a claims payload, which this target signs with that key
//         before parsing, so the claims checks behind the signature are reached.
// A signed payload that the claims reader takes must never be refused as
// malformed, for an unknown key or for its signature, and must give back the
// claims the reader read.
#include "brindlet_admission/base64url.hpp"
#include "brindlet_admission/pass.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace brindlet_admission;

struct Signer {
  EVP_PKEY* key = nullptr;
  PassKey pass_key;
  Signer() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::size_t len = pass_key.key.size();
    if (key == nullptr || EVP_PKEY_get_raw_public_key(key, pass_key.key.data(), &len) != 1) std::abort();
    pass_key.name = "k1";
  }
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      std::abort();
    }
    return base64url_encode(sig);
  }
};

const Signer& signer() {
  static const Signer s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<PassKey> keys{signer().pass_key};
  if ((data[0] & 1) == 0) {
    (void)Claims::read(rest);
    (void)Pass::parse(keys, rest);
    return 0;
  }
  const auto claims = Claims::read(rest);
  const std::string signed_part =
      "pp1." + base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
  const std::string text = signed_part + "." + signer().sign(signed_part);
  const auto pass = Pass::parse(keys, text);
  if (!claims || rest.empty() || text.size() > kMaxPassBytes) return 0;
  if (claims->key != "k1") {
    if (pass || pass.error() != PassError::UnknownKey) std::abort();
    return 0;
  }
  if (!pass) {
    if (pass.error() != PassError::BadClaims) std::abort();
  } else if (pass->claims != *claims) {
    std::abort();
  }
  return 0;
}
