// The client identity: what a new folder gets, what a second call keeps, which
// missing file makes what anew, and the faults of unreadable files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "brindlet_msp_quic/pem.hpp"
#include "brindlet_player/identity.hpp"

namespace brindlet_player {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/brindlet-player-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root = name;
    folder = root / "a" / "player";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const char* name : {"client.pem", "client.key", "uniqueid.txt"}) out[name] = slurp(folder / name);
    return out;
  }
  std::string fault() const {
    auto made = ClientIdentity::ensure(folder);
    if (made) {
      ADD_FAILURE() << "made";
      return {};
    }
    return made.error().message();
  }
  fs::path root, folder;
};

struct CertFacts {
  std::string subject, issuer;
  int cn_type = 0;
  std::vector<std::uint8_t> serial;
  std::int64_t not_before = 0, not_after = 0;
  int key_bits = 0;
  std::string exponent;
  int signature_nid = 0;
  int extensions = -1;
  bool self_signed = false;
};

std::int64_t identity_seconds(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return timegm(&tm);
}

CertFacts facts(const std::vector<std::uint8_t>& der) {
  CertFacts f;
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return f;
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  f.subject = buf;
  X509_NAME_oneline(X509_get_issuer_name(cert), buf, sizeof buf);
  f.issuer = buf;
  f.cn_type = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(X509_get_subject_name(cert), 0))->type;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  f.serial.assign(serial->data, serial->data + serial->length);
  f.not_before = identity_seconds(X509_get0_notBefore(cert));
  f.not_after = identity_seconds(X509_get0_notAfter(cert));
  EVP_PKEY* key = X509_get0_pubkey(cert);
  f.key_bits = EVP_PKEY_get_bits(key);
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, "e", &e);
  if (e != nullptr) {
    char* dec = BN_bn2dec(e);
    f.exponent = dec;
    OPENSSL_free(dec);
    BN_free(e);
  }
  f.signature_nid = X509_get_signature_nid(cert);
  f.extensions = X509_get_ext_count(cert);
  f.self_signed = X509_verify(cert, key) == 1;
  X509_free(cert);
  return f;
}

bool key_matches(const ClientIdentity& id) {
  const unsigned char* p = id.key.der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(id.key.der.size()));
  const unsigned char* c = id.cert.data();
  X509* cert = d2i_X509(nullptr, &c, static_cast<long>(id.cert.size()));
  const bool same = key != nullptr && cert != nullptr && EVP_PKEY_eq(X509_get0_pubkey(cert), key) == 1;
  EVP_PKEY_free(key);
  X509_free(cert);
  return same;
}

TEST_F(IdentityTest, AnEmptyFolderGetsAKeyACertificateAndAnId) {
  const auto before = std::chrono::system_clock::now();
  auto made = ClientIdentity::ensure(folder);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, folder / "client.pem");

  struct stat st {};
  ASSERT_EQ(::stat((folder / "client.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(folder / ".client.key.tmp"));
  EXPECT_TRUE(slurp(folder / "client.key").starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS#8";
  const std::string cert_text = slurp(folder / "client.pem");
  EXPECT_TRUE(cert_text.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(cert_text.ends_with("-----END CERTIFICATE-----\n"));
  EXPECT_TRUE(std::regex_match(slurp(folder / "uniqueid.txt"), std::regex("[0-9A-F]{16}")));

  auto id = ClientIdentity::load(folder);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->key.encoding, brindlet_msp_quic::KeyEncoding::Pkcs8);
  EXPECT_EQ(id->cert_path, folder / "client.pem");
  EXPECT_EQ(id->unique_id, slurp(folder / "uniqueid.txt"));
  EXPECT_TRUE(key_matches(*id));

  const CertFacts f = facts(id->cert);
  EXPECT_EQ(f.subject, "/CN=Ferrowind Player");
  EXPECT_EQ(f.issuer, f.subject);
  EXPECT_EQ(f.cn_type, V_ASN1_UTF8STRING);
  ASSERT_EQ(f.serial.size(), 16u);
  EXPECT_LT(f.serial[0], 0x80);
  EXPECT_EQ(f.key_bits, 2048);
  EXPECT_EQ(f.exponent, "65537");
  EXPECT_EQ(f.signature_nid, NID_sha256WithRSAEncryption);
  EXPECT_EQ(f.extensions, 0);
  EXPECT_TRUE(f.self_signed);
  const std::int64_t t0 = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_NEAR(f.not_before, t0 - 86'400, 60);
  EXPECT_EQ(f.not_after - f.not_before, 86'400 + 630'720'000);
}

TEST_F(IdentityTest, ASecondCallChangesNoFile) {
  ASSERT_TRUE(ClientIdentity::ensure(folder));
  const auto first = files();
  auto again = ClientIdentity::ensure(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, folder / "client.pem");
  EXPECT_EQ(files(), first);
}

TEST_F(IdentityTest, AMissingKeyFileMakesANewPairAndKeepsTheId) {
  ASSERT_TRUE(ClientIdentity::ensure(folder));
  const auto first = files();
  for (const char* gone : {"client.key", "client.pem"}) {
    SCOPED_TRACE(gone);
    const auto before = files();
    fs::remove(folder / gone);
    ASSERT_TRUE(ClientIdentity::ensure(folder));
    const auto after = files();
    EXPECT_NE(after.at("client.key"), before.at("client.key"));
    EXPECT_NE(after.at("client.pem"), before.at("client.pem"));
    EXPECT_EQ(after.at("uniqueid.txt"), first.at("uniqueid.txt"));
    auto id = ClientIdentity::load(folder);
    ASSERT_TRUE(id);
    EXPECT_TRUE(key_matches(*id));
  }
}

TEST_F(IdentityTest, AMissingIdIsTheOnlyFileMadeAgain) {
  ASSERT_TRUE(ClientIdentity::ensure(folder));
  const auto first = files();
  fs::remove(folder / "uniqueid.txt");
  ASSERT_TRUE(ClientIdentity::ensure(folder));
  const auto after = files();
  EXPECT_EQ(after.at("client.key"), first.at("client.key"));
  EXPECT_EQ(after.at("client.pem"), first.at("client.pem"));
  EXPECT_NE(after.at("uniqueid.txt"), first.at("uniqueid.txt"));
  EXPECT_TRUE(std::regex_match(after.at("uniqueid.txt"), std::regex("[0-9A-F]{16}")));
}

TEST_F(IdentityTest, ARegeneratedKeyNeverKeepsWiderBits) {
  ASSERT_TRUE(ClientIdentity::ensure(folder));
  fs::remove(folder / "client.pem");
  ASSERT_EQ(::chmod((folder / "client.key").c_str(), 0644), 0);
  ASSERT_TRUE(ClientIdentity::ensure(folder));
  struct stat st {};
  ASSERT_EQ(::stat((folder / "client.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IdentityTest, TheIdIsReadTrimmedAndAnUnreadableOneIsEmpty) {
  ASSERT_TRUE(ClientIdentity::ensure(folder));
  put(folder / "uniqueid.txt", "  0123456789ABCDEF\n");
  auto id = ClientIdentity::load(folder);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->unique_id, "0123456789ABCDEF");
  fs::remove(folder / "uniqueid.txt");
  id = ClientIdentity::load(folder);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->unique_id, "");
}

TEST_F(IdentityTest, TheFirstKeyOfAnyOfTheThreeFormsIsRead) {
  ASSERT_TRUE(ClientIdentity::ensure(folder));
  const auto made = ClientIdentity::load(folder);
  ASSERT_TRUE(made);
  const std::vector<std::uint8_t> der = {0x30, 0x03, 0x02, 0x01, 0x00};
  put(folder / "client.key", brindlet_msp_quic::pem::write_block("CERTIFICATE", der) +
                                 brindlet_msp_quic::pem::write_block("EC PRIVATE KEY", der) +
                                 brindlet_msp_quic::pem::write_block("RSA PRIVATE KEY", made->key.der));
  auto id = ClientIdentity::load(folder);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->key.encoding, brindlet_msp_quic::KeyEncoding::Sec1);
  EXPECT_EQ(id->key.der, der);
}

struct Unreadable {
  const char* name;
  const char* file;
  std::string text;
  std::string reason;
};

TEST_F(IdentityTest, UnreadableFilesAreReportedAndKept) {
  const std::string key_only = brindlet_msp_quic::pem::write_block("PRIVATE KEY", std::vector<std::uint8_t>{1, 2, 3});
  const std::vector<Unreadable> cases = {
      {"certificate file holding only a key", "client.pem", key_only, "no items found"},
      {"empty key file", "client.key", "", "no items found"},
      {"unterminated certificate", "client.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n",
       "missing section end marker: -----END CERTIFICATE-----"},
      {"broken begin line", "client.key", "-----BEGIN PRIVATE KEY\nAAAA\n-----END PRIVATE KEY-----\n",
       "illegal section start: -----BEGIN PRIVATE KEY"},
      {"bad base64", "client.key", "-----BEGIN PRIVATE KEY-----\nA*AA\n-----END PRIVATE KEY-----\n",
       "base64 decode error: invalid symbol at offset 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    ASSERT_TRUE(ClientIdentity::ensure(folder));
    put(folder / c.file, c.text);
    const auto before = files();
    const std::string want = "identity " + (folder / c.file).string() + " is unreadable: " + c.reason;
    EXPECT_EQ(fault(), want);
    auto loaded = ClientIdentity::load(folder);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), want);
    EXPECT_EQ(files(), before);
  }
}

TEST_F(IdentityTest, LoadingAFolderWithoutFilesIsAnIoReason) {
  fs::create_directories(folder);
  auto loaded = ClientIdentity::load(folder);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "identity " + (folder / "client.pem").string() + " is unreadable: I/O error: No such file or directory");
}

TEST_F(IdentityTest, AFolderThatIsAFileIsAnIoFault) {
  fs::create_directories(folder.parent_path());
  put(folder, "not a folder");
  EXPECT_TRUE(fault().starts_with("identity directory " + folder.string() + ": ")) << fault();
  EXPECT_EQ(slurp(folder), "not a folder");
}

}  // namespace
}  // namespace brindlet_player
