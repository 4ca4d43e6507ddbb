// The service's pass key as tests hold it: it signs passes as the service does,
// and its public half is what a `social` domain names, so that the gate of a
// host holding that domain admits the passes. Tests of hosts inside the test
// process and of the built programs both use it.
#pragma once

#include "brindlet_admission/base64url.hpp"
#include "brindlet_admission/social_facts.hpp"
#include "brindlet_msp/auth.hpp"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brindlet_app_host::test_support {

/// The service's pass key ("svc-1"), signing passes here as the service does.
class ServicePassKey {
 public:
  ServicePassKey() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 40);
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::size_t len = pub_.size();
    if (key_ == nullptr || EVP_PKEY_get_raw_public_key(key_, pub_.data(), &len) != 1) {
      throw std::runtime_error("no pass key");
    }
  }
  ~ServicePassKey() { EVP_PKEY_free(key_); }
  ServicePassKey(const ServicePassKey&) = delete;
  ServicePassKey& operator=(const ServicePassKey&) = delete;

  /// The key as the social facts carry it.
  brindlet_admission::SocialPassKey social() const { return {"svc-1", pub_}; }

  /// A pass of `device` for `person` (named `person_name`), who comes as
  /// `came_by`, to `computer`, under the key id `key_id`: issued a second before
  /// `now_ms`, good for a minute.
  brindlet_msp::Auth device_pass(const std::string& pass_id, const std::string& key_id, const std::string& computer,
                                 const std::string& person, const std::string& person_name, std::string_view came_by,
                                 const std::string& device, std::int64_t now_ms) const {
    const std::string json = R"({"v":1,"kind":"pass","id":")" + pass_id + R"(","key":")" + key_id +
                             R"(","computer":")" + computer + R"(","person":{"id":")" + person + R"(","name":")" +
                             person_name + R"("},"came_by":")" + std::string(came_by) + R"(","device":{"id":")" +
                             device + R"(","name":"Laptop"},"iat":)" + std::to_string(now_ms - 1000) + R"(,"exp":)" +
                             std::to_string(now_ms + 60'000) + "}";
    return brindlet_msp::Auth{brindlet_msp::AuthPass{pass(json)}};
  }

  /// A friend's pass: `person` (named `person_name`) to `computer`, under the
  /// key id `key_id`, issued a second before `now_ms`, good for `life_ms` (a
  /// minute unless told).
  brindlet_msp::Auth friend_pass(const std::string& pass_id, const std::string& key_id, const std::string& computer,
                                 const std::string& person, const std::string& person_name, std::int64_t now_ms,
                                 std::int64_t life_ms = 60'000) const {
    const std::string json = R"({"v":1,"kind":"pass","id":")" + pass_id + R"(","key":")" + key_id +
                             R"(","computer":")" + computer + R"(","person":{"id":")" + person + R"(","name":")" +
                             person_name + R"("},"came_by":"friend","iat":)" + std::to_string(now_ms - 1000) +
                             R"(,"exp":)" + std::to_string(now_ms + life_ms) + "}";
    return brindlet_msp::Auth{brindlet_msp::AuthPass{pass(json)}};
  }

  /// "pp1." + the claims JSON + the signature, all base64url.
  std::string pass(const std::string& json) const {
    namespace ba = brindlet_admission;
    const std::string part =
        "pp1." + ba::base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    std::array<std::uint8_t, 64> sig{};
    std::size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig.data(), &n, reinterpret_cast<const unsigned char*>(part.data()), part.size());
    EVP_MD_CTX_free(ctx);
    return part + "." + ba::base64url_encode(sig);
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::array<std::uint8_t, 32> pub_{};
};

/// Unix milliseconds now.
inline std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace brindlet_app_host::test_support
