#include "pass_signer.hpp"

#include "brindlet_admission/base64url.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <unistd.h>

namespace brindlet_admission::testing {
namespace {

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

PassSigner::PassSigner(std::string name) {
  std::random_device rd;
  folder_ = std::filesystem::temp_directory_path() /
            ("pass-signer-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(folder_);
  const auto pem = folder_ / "key.pem";
  run("openssl genpkey -algorithm ed25519 -out '" + pem.string() + "' 2>/dev/null");
  FILE* f = std::fopen(pem.c_str(), "r");
  if (f == nullptr) throw std::runtime_error("no key file");
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (pkey == nullptr) throw std::runtime_error("unreadable key");
  std::size_t len = key_.key.size();
  const int ok = EVP_PKEY_get_raw_public_key(pkey, key_.key.data(), &len);
  EVP_PKEY_free(pkey);
  if (ok != 1 || len != 32) throw std::runtime_error("no public key");
  key_.name = std::move(name);
}

PassSigner::~PassSigner() {
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::string PassSigner::sign(std::string_view message) const {
  const auto in = folder_ / "message";
  const auto out = folder_ / "signature";
  {
    std::ofstream m(in, std::ios::binary | std::ios::trunc);
    m.write(message.data(), static_cast<std::streamsize>(message.size()));
  }
  run("openssl pkeyutl -sign -rawin -inkey '" + (folder_ / "key.pem").string() + "' -in '" + in.string() +
      "' -out '" + out.string() + "'");
  return read_all(out);
}

std::string PassSigner::pass_text(std::string_view payload_json) const {
  const auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::string signed_part = "pp1." + base64url_encode(bytes(payload_json));
  return signed_part + "." + base64url_encode(bytes(sign(signed_part)));
}

namespace {

nlohmann::json base(std::string_view id, std::string_view person, std::string_view computer, std::int64_t iat,
                    std::string_view key, std::string_view came_by) {
  return nlohmann::json{{"v", 1},
                        {"kind", "pass"},
                        {"id", id},
                        {"key", key},
                        {"computer", computer},
                        {"person", {{"id", person}, {"name", "Name of " + std::string(person)}, {"face", nullptr}}},
                        {"came_by", came_by},
                        {"iat", iat},
                        {"exp", iat + 60'000}};
}

}  // namespace

nlohmann::json friend_claims(std::string_view id, std::string_view person, std::string_view computer,
                             std::int64_t iat, std::string_view key) {
  return base(id, person, computer, iat, key, "friend");
}

nlohmann::json own_device_claims(std::string_view id, std::string_view device, std::string_view computer,
                                 std::int64_t iat, std::optional<std::int64_t> waiting_until, std::string_view key) {
  auto c = base(id, "owner-person", computer, iat, key, "own_device");
  c["device"] = {{"id", device}, {"name", "Laptop"}};
  if (waiting_until) c["device"]["waiting_until"] = *waiting_until;
  return c;
}

nlohmann::json squad_claims(std::string_view id, std::string_view person, std::string_view squad,
                            std::string_view share, std::string_view computer, std::int64_t iat,
                            std::string_view key) {
  auto c = base(id, person, computer, iat, key, "squad");
  c["squad"] = {{"id", squad}, {"name", "Squad"}, {"share", share}};
  return c;
}

}  // namespace brindlet_admission::testing
