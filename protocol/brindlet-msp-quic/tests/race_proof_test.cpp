// The Player's identity proof from keys made by the openssl tool, in the key
// encodings it writes: each proof verifies as the host checks it; a key the
// proof has no scheme for fails naming the key.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "brindlet_msp/key_exchange.hpp"
#include "brindlet_msp_quic/race.hpp"
#include "support/child_process.hpp"

using namespace brindlet_msp_quic;
namespace race = brindlet_msp_quic::race;
namespace fs = std::filesystem;

namespace {

// Binary mode and istreambuf_iterator keep each DER byte as it is, whitespace values included. A
// file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class RaceProofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before the directory exists and keeps the test body from
    // running. TearDown still runs, and remove_all accepts a missing path.
    if (!test_support::on_path("openssl")) GTEST_SKIP() << "no openssl";
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A self-signed certificate (DER) and its key (DER: PKCS#8, or with
  // `traditional` the algorithm's own form) made by the openssl tool.
  brindlet_reach::tls::ClientIdentity make(const std::string& newkey, bool traditional) {
    const auto key = dir_ / "key.pem", cert = dir_ / "cert.der", key_der = dir_ / "key.der";
    const std::string quiet = " >/dev/null 2>&1";
    // -nodes leaves the key unencrypted, so the conversion below never stops to ask for a
    // passphrase.
    const std::string req = "openssl req -x509 -nodes -newkey " + newkey + " -keyout " + key.string() +
                            " -out " + cert.string() + " -outform DER -subj /CN=player -days 2" + quiet;
    // EXPECT, not ASSERT: ASSERT returns without a value, which a function returning an identity
    // cannot do. After a failed command the test goes on with whatever files are there.
    EXPECT_EQ(std::system(req.c_str()), 0) << req;
    const std::string der = "openssl pkey -in " + key.string() + (traditional ? " -traditional" : "") +
                            " -outform DER -out " + key_der.string() + quiet;
    EXPECT_EQ(std::system(der.c_str()), 0) << der;
    return {{read_all(cert)}, read_all(key_der)};
  }

  // The process id keeps test processes running side by side out of each other's key files.
  fs::path dir_ = fs::temp_directory_path() / ("race-proof-" + std::to_string(::getpid()));
};

TEST_F(RaceProofTest, ProofsFromRsaP256AndEd25519KeysVerify) {
  struct Case {
    const char* newkey;
    const char* scheme;
  };
  const Case cases[] = {
      {"rsa:2048", "rsa-pss-sha256"},
      {"ec -pkeyopt ec_paramgen_curve:P-256", "ecdsa-p256-sha256"},
      {"ed25519", "ed25519"},
  };
  const std::vector<std::uint8_t> message = {'t', 'r', 'a', 'n', 's', 'c', 'r', 'i', 'p', 't'};
  for (const auto& c : cases) {
    // Three key types in two encodings give six proofs, and the trace names the pair that failed.
    for (bool traditional : {false, true}) {
      SCOPED_TRACE(std::string(c.newkey) + (traditional ? " traditional" : " pkcs8"));
      const auto identity = make(c.newkey, traditional);
      auto proof = race::identity_proof(identity, message);
      ASSERT_TRUE(proof) << proof.error().message();
      EXPECT_EQ(proof->sig_alg, c.scheme);
      EXPECT_EQ(proof->cert, brindlet_msp::encode_hex(identity.chain[0]));
      auto sig = brindlet_msp::relay::decode_hex(proof->sig);
      ASSERT_TRUE(sig);
      EXPECT_TRUE(brindlet_msp::verify_identity(identity.chain[0], proof->sig_alg, message, *sig));
      auto other = message;
      // Flipping the lowest bit turns the last 't' (0x74) into 'u' (0x75), so the same signature
      // must fail for a message that differs by one bit.
      other.back() ^= 1;
      EXPECT_FALSE(brindlet_msp::verify_identity(identity.chain[0], proof->sig_alg, other, *sig));
      if (std::string_view(c.scheme) == "ed25519") {
        // An Ed25519 signature is 64 bytes, so its hex form has 128 digits.
        EXPECT_EQ(proof->sig.size(), 128u);
      }
    }
  }
}

TEST_F(RaceProofTest, AP384KeyCannotSignAndSaysWhatItIs) {
  const auto identity = make("ec -pkeyopt ec_paramgen_curve:P-384", false);
  const std::uint8_t message[] = {1, 2, 3};
  auto proof = race::identity_proof(identity, message);
  ASSERT_FALSE(proof);
  EXPECT_EQ(proof.error().kind, brindlet_msp::KeyExchangeError::Kind::CannotSign);
  EXPECT_NE(proof.error().message().find("EC key on a curve other than P-256"), std::string::npos)
      << proof.error().message();
}

TEST_F(RaceProofTest, AKeyOfAnotherCertificateGivesNoProof) {
  auto identity = make("ed25519", false);
  // Both calls write the same paths, but the first identity already holds its bytes in memory. The
  // result pairs the first certificate with the second key, each well formed, so only the mismatch
  // can stop the proof.
  identity.key = make("ed25519", false).key;
  const std::uint8_t message[] = {1};
  auto proof = race::identity_proof(identity, message);
  ASSERT_FALSE(proof);
  EXPECT_EQ(proof.error().kind, brindlet_msp::KeyExchangeError::Kind::CannotSign);
  EXPECT_FALSE(race::signing_identity(identity));
}

}  // namespace
