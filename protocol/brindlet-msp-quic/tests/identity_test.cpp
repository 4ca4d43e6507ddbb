// The host identity on disk: made once, reused, put aside when unusable.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "brindlet_msp_quic/tls.hpp"
#include "certgen.hpp"
#include "brindlet_msp_quic/pem.hpp"
#include "support/log_capture.hpp"

namespace fs = std::filesystem;
using namespace brindlet_msp_quic;

namespace {

// Gives each test its own folder tree and helpers to read, write and inspect the files in it. The
// tests call the loader on that folder and then judge the result by the files left on disk, by the
// returned identity and by the captured log text.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart. The tree is also removed first, in case
    // an earlier process with the same id left one behind.
    root_ = fs::temp_directory_path() / ("identity-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // The path is set but not created, so the loader has to make the folder and its parents.
    folder_ = root_ / "host" / "identity";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A file that cannot be opened reads as an empty string, without a failure of its own.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Creates missing parent folders and replaces the previous content.
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so 0600 can be
  // compared exactly.
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Each call makes a certificate together with its own key, so a key from one call does not fit a
  // certificate from another.
  static certgen::Made cert(const std::string& name) {
    auto made = certgen::make_self_signed({name, name, 0, 1'000'000});
    EXPECT_TRUE(made.has_value());
    return *made;
  }
  // Returns the labels in file order, each followed by a semicolon, so one string shows both how
  // many blocks there are and of what kind.
  static std::string count_blocks(const std::string& text) {
    auto blocks = pem::read_blocks(text);
    std::string out;
    for (auto& b : *blocks) out += b.label + ";";
    return out;
  }

  fs::path root_, folder_;
};

// Creating the first identity is a normal event and logs nothing. The key is readable by its owner
// only, the certificate by everyone, and no temporary file is left beside them.
TEST_F(IdentityTest, EmptyFolderGetsAPrivateKeyAndAPublicCertificate) {
  test_support::LogCapture logs("brindlet_msp_quic::tls");
  auto id = tls::load_identity(folder_);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(logs.text(), "");

  EXPECT_EQ(mode(folder_), 0700u);
  EXPECT_EQ(mode(folder_ / "key.pem"), 0600u);
  EXPECT_EQ(mode(folder_ / "cert.pem"), 0644u);
  EXPECT_FALSE(fs::exists(folder_ / ".key.pem.tmp"));
  EXPECT_FALSE(fs::exists(folder_ / ".cert.pem.tmp"));

  const std::string key_text = read(folder_ / "key.pem");
  const std::string cert_text = read(folder_ / "cert.pem");
  EXPECT_EQ(count_blocks(key_text), "PRIVATE KEY;");
  EXPECT_EQ(count_blocks(cert_text), "CERTIFICATE;");
  for (const std::string* text : {&key_text, &cert_text}) {
    EXPECT_EQ(text->find('\r'), std::string::npos);
    ASSERT_EQ(text->back(), '\n');
    // Looks only at the base64 lines: each must have 64 characters, except the last, which may be
    // shorter. At least two are required, so that one full line is really checked.
    std::istringstream lines(*text);
    std::string line;
    std::vector<std::size_t> body;
    while (std::getline(lines, line)) {
      if (!line.starts_with("-----")) body.push_back(line.size());
    }
    ASSERT_GE(body.size(), 2u);
    for (std::size_t i = 0; i + 1 < body.size(); ++i) EXPECT_EQ(body[i], 64u);
    EXPECT_LE(body.back(), 64u);
  }

  ASSERT_EQ(id->chain.size(), 1u);
  EXPECT_EQ(id->key.encoding, KeyEncoding::Pkcs8);
  EXPECT_EQ(certgen::dns_names(id->chain[0]), std::vector<std::string>{"brindlet"});
  auto validity = certgen::validity(id->chain[0]);
  ASSERT_TRUE(validity);
  EXPECT_EQ(validity->not_before, 157'766'400);     // 1975-01-01T00:00Z
  EXPECT_EQ(validity->not_after, 67'090'118'400);   // 4096-01-01T00:00Z
  EXPECT_EQ(certgen::key_matches(id->chain[0], id->key), true);

  // The fingerprint is 32 bytes written as 64 lowercase hex digits.
  const std::string fp = id->fingerprint();
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(IdentityTest, SecondLoadKeepsTheSameIdentity) {
  auto first = tls::load_identity(folder_);
  ASSERT_TRUE(first);
  auto second = tls::load_identity(folder_);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->fingerprint(), second->fingerprint());
  EXPECT_EQ(*first, *second);
}

// Half a pair counts as no identity rather than a broken one: the certificate left behind is
// replaced without a warning or an .unreadable copy.
TEST_F(IdentityTest, MissingKeyMakesANewPairWithoutPuttingAside) {
  auto first = tls::load_identity(folder_);
  ASSERT_TRUE(first);
  fs::remove(folder_ / "key.pem");
  test_support::LogCapture logs("brindlet_msp_quic::tls");
  auto second = tls::load_identity(folder_);
  ASSERT_TRUE(second);
  EXPECT_NE(first->fingerprint(), second->fingerprint());
  EXPECT_FALSE(fs::exists(folder_ / "cert.pem.unreadable"));
  EXPECT_EQ(logs.text(), "");
}

// One way to spoil a good pair, with the file and the reason that the warning must name.
struct Unusable {
  const char* name;
  std::string cert_text;  // "<made>" keeps the made file
  std::string key_text;
  std::string warning_file;  // "cert.pem" or "key.pem"
  std::string reason;
};

// Each case makes a good pair, overwrites one file and loads again. Both files are put aside even
// when only one is at fault, and the load still succeeds with a new, matching pair.
TEST_F(IdentityTest, UnusablePairIsPutAsideAndReplaced) {
  const auto other = cert("other");
  const std::string other_key = pem::write_block("PRIVATE KEY", other.key_pkcs8);
  const std::string other_cert = pem::write_block("CERTIFICATE", other.cert_der);
  const std::vector<Unusable> cases = {
      {"cert holds only a key", other_key, "<made>", "cert.pem", "no certificate"},
      {"key holds only certificates", "<made>", other_cert, "key.pem", "no items found"},
      {"key of another certificate", "<made>", other_key, "key.pem", "the key does not belong to the certificate"},
      {"unterminated block", "-----BEGIN CERTIFICATE-----\nAAAA\n", "<made>", "cert.pem",
       "missing section end marker: -----END CERTIFICATE-----"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from nothing keeps the .unreadable files of the previous case from satisfying the
    // checks of this one.
    fs::remove_all(root_);
    auto first = tls::load_identity(folder_);
    ASSERT_TRUE(first);
    if (c.cert_text != "<made>") write(folder_ / "cert.pem", c.cert_text);
    if (c.key_text != "<made>") write(folder_ / "key.pem", c.key_text);
    // Read before the second load, since that load puts other content under these names.
    const std::string cert_before = read(folder_ / "cert.pem");
    const std::string key_before = read(folder_ / "key.pem");

    // Capturing starts after the first load, so the exact comparison below covers the second load
    // alone.
    test_support::LogCapture logs("brindlet_msp_quic::tls");
    auto second = tls::load_identity(folder_);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(logs.text(), "warning " + (folder_ / c.warning_file).string() + ": " + c.reason +
                              ": the identity is put aside and a new one made\n");
    EXPECT_EQ(read(folder_ / "cert.pem.unreadable"), cert_before);
    EXPECT_EQ(read(folder_ / "key.pem.unreadable"), key_before);
    EXPECT_NE(second->fingerprint(), first->fingerprint());
    EXPECT_EQ(certgen::key_matches(second->chain[0], second->key), true);
    // The new pair is the one on disk.
    auto again = tls::load_identity(folder_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->fingerprint(), second->fingerprint());
  }
}

// There is one .unreadable name per file, not a numbered series, so only the most recent unusable
// file is kept.
TEST_F(IdentityTest, SecondPutAsideReplacesTheFirst) {
  ASSERT_TRUE(tls::load_identity(folder_));
  write(folder_ / "cert.pem", "first\n");
  ASSERT_TRUE(tls::load_identity(folder_));
  write(folder_ / "cert.pem", "second\n");
  ASSERT_TRUE(tls::load_identity(folder_));
  EXPECT_EQ(read(folder_ / "cert.pem.unreadable"), "second\n");
}

// Blocks of another kind are passed over in both files: the key between the certificates does not
// break the chain, and the certificate ahead of the keys is ignored.
TEST_F(IdentityTest, ChainKeepsFileOrderAndFirstKeyKindWins) {
  const auto a = cert("a"), b = cert("b"), c = cert("c");
  write(folder_ / "cert.pem", pem::write_block("CERTIFICATE", a.cert_der) + pem::write_block("PRIVATE KEY", c.key_pkcs8) +
                                  pem::write_block("CERTIFICATE", b.cert_der) +
                                  pem::write_block("CERTIFICATE", c.cert_der));
  // An RSA key in PKCS#1 form before the certificate's own PKCS#8 key: the first
  // accepted block is taken.
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  ASSERT_NE(rsa, nullptr);
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, so it has to be released with
  // OPENSSL_free after the copy.
  const int len = i2d_PrivateKey(rsa, &der);
  ASSERT_GT(len, 0);
  const std::vector<std::uint8_t> pkcs1(der, der + len);
  OPENSSL_free(der);
  EVP_PKEY_free(rsa);
  write(folder_ / "key.pem", pem::write_block("CERTIFICATE", b.cert_der) + pem::write_block("RSA PRIVATE KEY", pkcs1) +
                                 pem::write_block("PRIVATE KEY", a.key_pkcs8));

  // Reading alone does not compare key and certificate: the RSA key belongs to none of the three,
  // yet the call succeeds. The loader does compare them, so the matching key is written before it
  // is called below.
  auto id = tls::read_identity(folder_ / "cert.pem", folder_ / "key.pem");
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_EQ(id->chain.size(), 3u);
  EXPECT_EQ(id->chain[0], a.cert_der);
  EXPECT_EQ(id->chain[1], b.cert_der);
  EXPECT_EQ(id->chain[2], c.cert_der);
  EXPECT_EQ(id->key.encoding, KeyEncoding::Pkcs1);
  EXPECT_EQ(id->key.der, pkcs1);

  // With the matching key the loader keeps the three-certificate chain.
  write(folder_ / "key.pem", pem::write_block("PRIVATE KEY", a.key_pkcs8));
  auto loaded = tls::load_identity(folder_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->chain.size(), 3u);
  // An identity with only the first certificate and an empty key has the same fingerprint, so
  // neither the rest of the chain nor the key counts toward it.
  Identity first_only{{a.cert_der}, {}};
  EXPECT_EQ(loaded->fingerprint(), first_only.fingerprint());
}

// Both files are missing and the error names the certificate, which is therefore read first.
// Unlike the loader, this call creates nothing.
TEST_F(IdentityTest, ReadErrorsNameTheFile) {
  auto missing = tls::read_identity(folder_ / "cert.pem", folder_ / "key.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), (folder_ / "cert.pem").string() + ": I/O error: No such file or directory");
}

TEST_F(IdentityTest, StaleTemporaryIsRemovedNotFollowed) {
  fs::create_directories(folder_);
  const fs::path outside = root_ / "outside";
  write(outside, "keep me");
  // Opening this name for writing would follow the link and overwrite the file outside the folder.
  // The leftover must be removed as a link, so that the key lands in a new file.
  fs::create_symlink(outside, folder_ / ".key.pem.tmp");
  write(folder_ / ".cert.pem.tmp", "half a certificate");

  auto id = tls::load_identity(folder_);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(read(outside), "keep me");
  // symlink_status looks at the link itself; a plain exists check would follow it and report on
  // the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / ".key.pem.tmp")));
  EXPECT_FALSE(fs::exists(folder_ / ".cert.pem.tmp"));
  EXPECT_EQ(mode(folder_ / "key.pem"), 0600u);
}

// The flag alone decides the mode: 0600 for private files, 0644 for others.
TEST_F(IdentityTest, WritePemFileModesFollowThePrivateFlag) {
  fs::create_directories(folder_);
  const std::uint8_t bytes[] = {'a', '\n'};
  // This umask would cut a new file down to 0600, so 0644 shows that the mode is set explicitly
  // and not left to file creation. The umask belongs to the whole process, so it is restored right
  // after the write.
  const mode_t old = ::umask(0077);
  ASSERT_TRUE(tls::write_pem_file(folder_ / "public.pem", bytes, false));
  ::umask(old);
  ASSERT_TRUE(tls::write_pem_file(folder_ / "private.pem", bytes, true));
  EXPECT_EQ(mode(folder_ / "public.pem"), 0644u);
  EXPECT_EQ(mode(folder_ / "private.pem"), 0600u);
  EXPECT_EQ(read(folder_ / "private.pem"), "a\n");
  // Writing one file does not create its folder; the caller gets the system error instead.
  auto no_folder = tls::write_pem_file(root_ / "nowhere" / "x.pem", bytes, true);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
