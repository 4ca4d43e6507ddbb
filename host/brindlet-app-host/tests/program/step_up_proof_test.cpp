// A step-up command relayed to the service carries a proof that a verifier not
// ours (openssl's Ed25519) accepts over the step-up message, made with this
// device's key.
#include "brindlet_app_host/account/context.hpp"
#include "brindlet_app_host/account/keys.hpp"
#include "brindlet_app_host/account/messages.hpp"
#include "brindlet_app_host/account/vault_stores.hpp"

#include <brindlet_admission/base64url.hpp>
#include <brindlet_host/model_service.hpp>
#include <brindlet_link/queue.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace step_up_proof_tests {

namespace signin = brindlet_app_host::signin;
namespace vault = brindlet_app_host::vault;
namespace bm = brindlet_model;
using Bytes = std::vector<std::uint8_t>;

// Sends one step-up command through the relay and has the openssl command line check the signature
// it ends up with. The test makes the device key in a context, gives the mirror a signer over that
// same context, and plays the service by reading the far end of the outbox. The first command to
// arrive is a challenge; only answering it with a nonce brings out the removal with its proof.
// Key, message and signature then go to openssl as files; write_file's stream is a temporary, so
// each file is flushed and closed before openssl starts.
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

TEST(StepUpProof, TheRelayedRemoveCarriesAProofOpensslVerifies) {
  auto context = signin::SignInContext::make("https://s.example", {},
                                             std::make_shared<vault::Vault>("app.brindlet",
                                                                            std::make_shared<vault::MemoryStore>()));
  // The signer below gets only the context, so the proof verifies only if it signs with the key
  // kept there under this name.
  const auto key = signin::load_or_create_key(*context, "device-key");
  ASSERT_TRUE(key) << key.error();

  bm::Model model;
  bm::DomainSpec social;
  social.name = "social";
  social.version = 1;
  model.register_domain(social);
  bm::Grant owner;
  owner.person = "owner";
  owner.commands = {"*"};
  owner.may_widen = true;
  model.add_participant(1, std::move(owner));
  brindlet_host::SocialMirror mirror;
  mirror.proof_signer = [signer = signin::ProofSigner(context)](std::string_view purpose, std::string_view nonce) {
    return signer(purpose, nonce);
  };
  auto [outbox, to_service] = brindlet_link::make_outbox();
  mirror.link_up(std::move(outbox));
  // Skips records that are not commands. When the queue gives something other than a record, it
  // returns a default command, so the name check after the call fails instead of the loop running
  // on.
  const auto next = [&to_service]() -> bm::ModelRecord::Command {
    for (;;) {
      auto polled = to_service.poll();
      auto* record = std::get_if<bm::ModelRecord>(&polled);
      if (record == nullptr) return {};
      if (const auto* command = record->get_if<bm::ModelRecord::Command>()) return *command;
    }
  };

  brindlet_host::ModelService::relay_social_command(
      mirror, 1, bm::ModelRecord::Command{9, "device.remove", bm::Value(bm::Map{{"device", bm::Value("d2")}}), {}}, {},
      model);
  const auto challenge = next();
  ASSERT_EQ(challenge.name, "account.challenge");
  const Bytes nonce_bytes(32, 0x5a);
  const std::string nonce = brindlet_admission::base64url_encode(nonce_bytes);
  // The answer bears the challenge's own id, which ties the nonce to the command still waiting for
  // it.
  mirror.apply_record(bm::ModelRecord::Answer{challenge.id, 0, bm::Value(bm::Map{{"nonce", bm::Value(nonce)}})},
                      model);
  const auto remove = next();
  ASSERT_EQ(remove.name, "device.remove");
  EXPECT_GT(remove.id, challenge.id);
  const bm::Value& proof = remove.args.get("proof");
  // Both texts are dereferenced below, so the test has to end here if either is missing.
  ASSERT_TRUE(proof.get("nonce").is_text() && proof.get("signature").is_text());
  EXPECT_EQ(*proof.get("nonce").if_text(), nonce);
  const auto signature = brindlet_admission::base64url_decode(*proof.get("signature").if_text());
  ASSERT_TRUE(signature);

  // The process id keeps test runs at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("step-up-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte header, then the key.
  Bytes der{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  // An Ed25519 public key is 32 bytes, so the file comes to 12 + 32 = 44 bytes.
  der.insert(der.end(), key->public_key.begin(), key->public_key.end());
  write_file(dir / "pub.der", der);
  // The message takes the raw nonce bytes, not their base64url text, and the purpose is spelled
  // "remove-device" although the command is "device.remove".
  write_file(dir / "msg", signin::confirm_message(*context, "remove-device", nonce_bytes));
  write_file(dir / "sig", *signature);
  // Ed25519 signs the whole message and not a digest of it, hence -rawin. The output is dropped
  // because the exit status alone decides.
  const std::string verify = "openssl pkeyutl -verify -pubin -keyform DER -inkey " + (dir / "pub.der").string() +
                             " -rawin -in " + (dir / "msg").string() + " -sigfile " + (dir / "sig").string() +
                             " > /dev/null 2>&1";
  EXPECT_EQ(std::system(verify.c_str()), 0) << verify;
  // The same signature over another purpose does not verify.
  write_file(dir / "msg", signin::confirm_message(*context, "delete-account", nonce_bytes));
  // The command string holds paths, not contents, so running it again reads the new message. Key,
  // signature and nonce are unchanged and the run above succeeded, so the failure comes from the
  // purpose.
  EXPECT_NE(std::system(verify.c_str()), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace step_up_proof_tests
