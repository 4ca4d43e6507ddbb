/*
 * Creates and reads the player's identity: an RSA key, a self-signed certificate and a unique id,
 * kept as three files in one folder. ensure has to succeed once before load can: it makes the key
 * and certificate unless both files are there, and otherwise loads them to prove that they parse.
 * New material runs from make_identity through write_file to disk; reading runs from read_text
 * through first_block, which picks one PEM block by its label. Failures come back as
 * ClientIdentityError values, except a lack of random bytes, which ends the process.
 */
#include "brindlet_player/identity.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "brindlet_model/utf8.hpp"
#include "brindlet_msp_quic/pem.hpp"
#include "brindlet_netctl/budget_file.hpp"

namespace brindlet_player {
namespace {

namespace fs = std::filesystem;

constexpr const char* common_name = "Ferrowind Player";
// 86,400 seconds is one day. Dating the start back keeps a new certificate valid for a peer whose
// clock runs up to a day behind.
constexpr std::int64_t backdate_s = 86'400;
// 630,720,000 seconds is 7,300 days, or twenty years of 365 days, counted from now and not from
// the backdated start.
constexpr std::int64_t lifetime_s = 630'720'000;

// The deleters let unique_ptr own OpenSSL objects, so each early return in make_identity frees
// whatever was built up to that point.
struct FreeKey {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct FreeCert {
  void operator()(X509* p) const { X509_free(p); }
};
struct FreeBignum {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct FreeKeyInfo {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// A buffer holding a secret, cleared when it goes.
struct SecretText {
  std::string text;
  SecretText() = default;
  // Deleting the copy operations also leaves the type without a move, so the text cannot be
  // duplicated into a second buffer by passing the holder around.
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};
struct SecretBytes {
  std::vector<std::uint8_t> bytes;
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Bytes from the system's random source; a system that has none cannot make
// an identity, and the process ends.
void random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // getentropy refuses requests above 256 bytes, so longer spans are filled in pieces: 600 bytes
    // take calls of 256, 256 and 88.
    const std::size_t n = std::min<std::size_t>(out.size(), 256);
    if (::getentropy(out.data(), n) != 0) {
      std::fputs("brindlet-player: the system gives no random bytes\n", stderr);
      std::abort();
    }
    out = out.subspan(n);
  }
}

std::string openssl_text(std::string_view step) {
  // ERR_get_error takes the oldest entry of this thread's queue, usually the root cause. The rest
  // is cleared so that a later failure cannot report a leftover entry; with an empty queue the
  // step name stands alone.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(step);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return fmt::format("{}: {}", step, buf.data());
}

ClientIdentityError io(fs::path path, std::error_code error) {
  return {ClientIdentityError::Io{std::move(path), error}};
}
ClientIdentityError unreadable(fs::path path, std::string reason) {
  return {ClientIdentityError::Unreadable{std::move(path), std::move(reason)}};
}
ClientIdentityError create(std::string text) { return {ClientIdentityError::Create{std::move(text)}}; }

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows links; a failed query counts as absent
}

// Binary mode keeps the bytes as stored. An open failure and a read failure both come back as
// text, which first_block turns into an Unreadable error and load ignores for the id file.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("I/O error: " + std::error_code(errno, std::generic_category()).message());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("I/O error: " + std::error_code(errno, std::generic_category()).message());
  return text;
}

// The first block of `path` whose label `wanted` accepts.
template <class Wanted>
std::expected<brindlet_msp_quic::pem::Block, ClientIdentityError> first_block(const fs::path& path, Wanted wanted) {
  // Declared before the read so that its destructor wipes the file's text on every way out,
  // including the error returns below.
  SecretText text;
  auto read = read_text(path);
  if (!read) return std::unexpected(unreadable(path, read.error()));
  text.text = std::move(*read);
  auto blocks = brindlet_msp_quic::pem::read_blocks(text.text);
  if (!blocks) return std::unexpected(unreadable(path, blocks.error()));
  std::optional<brindlet_msp_quic::pem::Block> found;
  for (auto& block : *blocks) {
    if (!found && wanted(block.label)) {
      found = std::move(block);
    } else {
      // Blocks that are not returned may hold key material too, so their bytes are wiped here.
      // This covers wrong labels as well as second matches.
      OPENSSL_cleanse(block.der.data(), block.der.size());
    }
  }
  if (!found) return std::unexpected(unreadable(path, "no items found"));
  return std::move(*found);
}

// Doubles as the filter for key files: a label without an encoding, such as "EC PARAMETERS" ahead
// of an EC key, is passed over by first_block. An "ENCRYPTED PRIVATE KEY" is passed over as well
// and ends in "no items found" if nothing else matches.
std::optional<brindlet_msp_quic::KeyEncoding> key_encoding(std::string_view label) {
  using brindlet_msp_quic::KeyEncoding;
  if (label == "RSA PRIVATE KEY") return KeyEncoding::Pkcs1;
  if (label == "EC PRIVATE KEY") return KeyEncoding::Sec1;
  if (label == "PRIVATE KEY") return KeyEncoding::Pkcs8;
  return std::nullopt;
}

// Filled through a reference because SecretText can be neither copied nor moved, which rules out
// returning this struct inside an expected.
struct Made {
  SecretText key_pem;
  std::string cert_pem;
};

// A new RSA key and its self-signed certificate, both in PEM.
std::expected<void, std::string> make_identity(Made& made) {
  std::unique_ptr<EVP_PKEY, FreeKey> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
  if (!key) return std::unexpected(openssl_text("RSA key generation"));

  std::unique_ptr<X509, FreeCert> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return std::unexpected(openssl_text("certificate"));
  }
  // Sixteen random bytes, the top bit clear: a positive number of full length.
  std::array<std::uint8_t, 16> serial{};
  random_bytes(serial);
  // DER integers are signed, so a set top bit would cost an extra leading zero byte. The mask
  // turns both 0x00 and 0x80 into zero, which the next step raises to 1; the first byte thus ends
  // up between 0x01 and 0x7f.
  serial[0] &= 0x7f;
  // A zero first byte would be dropped from the encoded number (one
  // certificate in 128 came out with a fifteen-byte serial).
  if (serial[0] == 0) serial[0] = 1;
  std::unique_ptr<BIGNUM, FreeBignum> serial_number(BN_bin2bn(serial.data(), serial.size(), nullptr));
  if (!serial_number || BN_to_ASN1_INTEGER(serial_number.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return std::unexpected(openssl_text("serial number"));
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(now - backdate_s)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(now + lifetime_s)) == nullptr) {
    return std::unexpected(openssl_text("validity"));
  }
  // This pointer belongs to the certificate: adding an entry edits the subject in place, and
  // nothing here may free it. Using the same name as issuer is what makes the certificate
  // self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(common_name),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return std::unexpected(openssl_text("subject"));
  }
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it. X509_sign returns the signature's length, so failure is 0 and success is not 1.
  if (X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return std::unexpected(openssl_text("signature"));
  }

  // With a null pointer, i2d_X509 allocates the buffer itself and hands it over, so it has to be
  // released with OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return std::unexpected(openssl_text("certificate encoding"));
  made.cert_pem = brindlet_msp_quic::pem::write_block(
      "CERTIFICATE", std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);

  std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeKeyInfo> info(EVP_PKEY2PKCS8(key.get()));
  // Reset before reuse: given a non-null pointer, the encoder would write into the buffer just
  // freed.
  der = nullptr;
  // A failed conversion is mapped to -1 so that it shares the error return with a failed encoding.
  len = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : -1;
  if (len <= 0) return std::unexpected(openssl_text("key encoding"));
  made.key_pem.text = brindlet_msp_quic::pem::write_block(
      "PRIVATE KEY", std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
  // Unlike the certificate's buffer, this one holds the private key and is wiped before it is
  // released.
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return {};
}

// Writes `bytes` to `path` through a temporary beside it with exactly `mode`,
// moved into place: a reader never sees half a file, and a key never lands in
// a file whose permissions are wider than its own.
std::expected<void, ClientIdentityError> write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  brindlet_netctl::FileAtomicWriter writer(mode);
  // For client.key this gives .client.key.tmp in the same folder, which keeps the final move
  // within one file system.
  const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".tmp");
  auto written = writer.write(temporary, path, bytes);
  // The writer's error number is read as a system error, and the message names the final path, not
  // the temporary.
  if (!written) return std::unexpected(io(path, std::error_code(written.error().error, std::system_category())));
  return {};
}

}  // namespace

// Render needs one overload for each alternative of kind; adding an alternative without one stops
// the build.
std::string ClientIdentityError::message() const {
  struct Render {
    std::string operator()(const Io& e) const {
      return fmt::format("identity directory {}: {}", e.path.string(), e.error.message());
    }
    std::string operator()(const Unreadable& e) const {
      return fmt::format("identity {} is unreadable: {}", e.path.string(), e.reason);
    }
    std::string operator()(const Create& e) const { return fmt::format("could not create an identity: {}", e.text); }
  };
  return std::visit(Render{}, kind);
}

ClientIdentity::~ClientIdentity() { OPENSSL_cleanse(key.der.data(), key.der.size()); }

std::expected<fs::path, ClientIdentityError> ClientIdentity::ensure(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io(folder, ec));
  const fs::path cert_path = folder / "client.pem";
  const fs::path key_path = folder / "client.key";
  const fs::path id_path = folder / "uniqueid.txt";

  // An existing pair that cannot be parsed is reported and left alone, never replaced. If just one
  // of the two files is there, both are made anew, since a key and a certificate only work as a
  // pair.
  if (regular_file(cert_path) && regular_file(key_path)) {
    auto read = load(folder);
    if (!read) return std::unexpected(std::move(read.error()));
  } else {
    Made made;
    if (auto ok = make_identity(made); !ok) return std::unexpected(create(ok.error()));
    // The key goes first: in a folder with no certificate, a failure between the two writes leaves
    // the pair incomplete, and the next call starts over.
    if (auto ok = write_file(key_path, made.key_pem.text, 0600); !ok) return std::unexpected(ok.error());
    if (auto ok = write_file(cert_path, made.cert_pem, 0644); !ok) return std::unexpected(ok.error());
  }

  // The id is independent of the pair, so an existing one survives when the key and certificate
  // are made again.
  if (!regular_file(id_path)) {
    std::array<std::uint8_t, 8> id{};
    random_bytes(id);
    // Eight bytes become sixteen upper-case hex digits with leading zeros kept: 0x0A, 0xFF gives
    // "0AFF".
    const std::string text = fmt::format("{:02X}", fmt::join(id, ""));
    if (auto ok = write_file(id_path, text, 0644); !ok) return std::unexpected(ok.error());
  }
  return cert_path;
}

std::expected<ClientIdentity, ClientIdentityError> ClientIdentity::load(const fs::path& folder) {
  ClientIdentity identity;
  identity.cert_path = folder / "client.pem";
  auto cert = first_block(identity.cert_path, [](std::string_view label) { return label == "CERTIFICATE"; });
  if (!cert) return std::unexpected(std::move(cert.error()));
  identity.cert = std::move(cert->der);

  const fs::path key_path = folder / "client.key";
  auto key = first_block(key_path, [](std::string_view label) { return key_encoding(label).has_value(); });
  if (!key) return std::unexpected(std::move(key.error()));
  // Dereferencing is sound because first_block accepted this label only when key_encoding had a
  // value. Moving der out leaves the label untouched.
  identity.key = {std::move(key->der), *key_encoding(key->label)};

  // A missing id file is no error here and leaves unique_id as constructed. Trimming drops a
  // trailing newline that an editor may have added.
  if (auto id = read_text(folder / "uniqueid.txt")) identity.unique_id = std::string(brindlet_model::utf8::trim_space(*id));
  return identity;
}

std::expected<std::vector<std::uint8_t>, ClientIdentityError> read_first_certificate(const fs::path& path) {
  auto cert = first_block(path, [](std::string_view label) { return label == "CERTIFICATE"; });
  if (!cert) return std::unexpected(cert.error());
  return std::move(cert->der);
}

}  // namespace brindlet_player
