// The updater's envelope check over any answer body, against one key fixed for
// the run.
//
// The first byte picks what the rest is:
//  - even: an envelope as the service would send it. Any body may come back
//    refused, but a manifest may only have been read (the count of manifest
//    readings moved) when an independent check, nlohmann-json for the envelope
//    and OpenSSL for the signature, finds it signed by the key.
//  - odd: a manifest text, which the target signs with the fixed key and
//    carries in an envelope: the signature must then verify, so the manifest
//    reader and the checks after it run on every such input.
#include "brindlet_update/manifest.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace brindlet_update;

struct FixedKey {
  EVP_PKEY* pkey = nullptr;
  TrustedKey trusted;

  // Made at start, so that no private key sits in the tree: an envelope of the
  // fuzzer's own never verifies, and only the manifests this target signs are read.
  FixedKey() {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::size_t len = trusted.key.size();
    if (pkey == nullptr || EVP_PKEY_get_raw_public_key(pkey, trusted.key.data(), &len) != 1) std::abort();
    trusted.id = "release-1";
  }

  std::string sign_hex(std::string_view manifest) const {
    std::string message(signed_context);
    message.append(manifest);
    unsigned char signature[64];
    std::size_t len = sizeof signature;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      std::abort();
    }
    return hex_encode(std::span(signature, len));
  }

  bool signed_by_us(const std::string& manifest, const std::string& signature_hex) const {
    const auto signature = hex_decode(signature_hex);
    if (!signature) return false;
    std::string message(signed_context);
    message.append(manifest);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey) == 1 &&
           EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }
};

const FixedKey& fixed_key() {
  static const FixedKey key;
  return key;
}

EnvelopeCheck the_check() {
  return EnvelopeCheck{.keys = {fixed_key().trusted},
                       .channel = "release",
                       .running_version = *Version::parse("0.3.8"),
                       .platform = "linux-x86_64",
                       .manifest_address = "https://updates.example/release/manifest.json"};
}

// The envelope's manifest and signature read by another JSON reader; nothing
// when that reader does not see the envelope's form.
bool independently_signed(std::string_view body) {
  const auto v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded()) return false;
  nlohmann::json key, manifest, signature;
  if (v.is_array() && v.size() == 3) {
    key = v[0], manifest = v[1], signature = v[2];
  } else if (v.is_object() && v.contains("key") && v.contains("manifest") && v.contains("signature")) {
    key = v["key"], manifest = v["manifest"], signature = v["signature"];
  } else {
    return false;
  }
  if (!key.is_string() || !manifest.is_string() || !signature.is_string()) return false;
  return key.get<std::string>() == "release-1" &&
         fixed_key().signed_by_us(manifest.get<std::string>(), signature.get<std::string>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const EnvelopeCheck check = the_check();
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (data[0] % 2 == 0) {
    const auto before = manifest_parse_count();
    const auto result = open_envelope(std::span(data + 1, size - 1), check);
    if (manifest_parse_count() != before && !independently_signed(rest)) std::abort();
    if (result && result->has_value() && (*result)->notes.size() > 240 * 4) std::abort();
    return 0;
  }

  // A manifest text the fixed key signs; carried as a JSON string, it must be
  // UTF-8, and it is escaped by nlohmann-json.
  const std::string body = nlohmann::json{{"key", "release-1"},
                                          {"manifest", rest},
                                          {"signature", fixed_key().sign_hex(rest)}}
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
  if (nlohmann::json::parse(body)["manifest"].get<std::string>() != rest) return 0;  // not UTF-8
  const auto before = manifest_parse_count();
  const auto result = open_envelope(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), check);
  if (manifest_parse_count() != before + 1) std::abort();
  if (!result && (result.error().kind == ManifestError::Kind::BadSignature ||
                  result.error().kind == ManifestError::Kind::UntrustedKey)) {
    std::abort();
  }
  return 0;
}
