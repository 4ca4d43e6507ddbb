/*
 * Makes self-signed P-256 certificates and reads facts back from DER ones: whether a private key
 * belongs to them, their DNS names and their validity times. The reading functions all go through
 * parse_cert, which takes exactly one certificate with nothing behind it. Error messages come from
 * openssl_reason, which also empties OpenSSL's error queue for the thread, so it must be called
 * before anything else disturbs that queue.
 */
#include "certgen.hpp"

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace brindlet_msp_quic::certgen {
namespace {

// The free function is part of the type, so each pointer alias below carries its own cleanup and
// needs no deleter object passed in.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

X509Ptr parse_cert(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Decoding moves p to the end of what it read. If a 700-byte certificate sits in 702 bytes, p
  // stops two short of the end and the input is refused.
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

PkeyPtr parse_key(const PrivateKeyDer& key) {
  const unsigned char* p = key.der.data();
  const long len = static_cast<long>(key.der.size());
  switch (key.encoding) {
    case KeyEncoding::Pkcs1:
      return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    case KeyEncoding::Sec1:
      return PkeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    case KeyEncoding::Pkcs8:
      // PKCS#8 names its own key algorithm, so no type is given here, unlike the two forms above.
      return PkeyPtr(d2i_AutoPrivateKey(nullptr, &p, len));
  }
  return nullptr;
}

bool set_time(ASN1_TIME* field, std::int64_t seconds) {
  return ASN1_TIME_set(field, static_cast<time_t>(seconds)) != nullptr;
}

// Returns -1 for a time that cannot be read. timegm takes the fields as UTC, where mktime would
// apply the local time zone.
std::int64_t seconds_of(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return -1;
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

std::string openssl_reason(std::string_view fallback) {
  // Takes the oldest queued error and drops the rest, so that they cannot turn up as the reason
  // for a later, unrelated failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::expected<Made, std::string> make_self_signed(const Params& params) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_reason("key generation failed"));

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return std::unexpected(openssl_reason("certificate allocation failed"));
  }
  // A random positive 127-bit serial number.
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return std::unexpected(openssl_reason("no randomness"));
  // With the top bit clear (0xff becomes 0x7f) the DER integer needs no extra leading zero byte to
  // stay positive.
  serial_bytes[0] &= 0x7f;
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return std::unexpected(openssl_reason("serial number"));
  }
  if (!set_time(X509_getm_notBefore(cert.get()), params.not_before) ||
      !set_time(X509_getm_notAfter(cert.get()), params.not_after)) {
    return std::unexpected(openssl_reason("validity out of range"));
  }
  // The certificate still owns this name. Setting the same name as issuer is what makes the
  // certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(params.common_name.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return std::unexpected(openssl_reason("subject name"));
  }
  NamesPtr names(GENERAL_NAMES_new());
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (!names || !dns || !text ||
      ASN1_STRING_set(text, params.dns_name.data(), static_cast<int>(params.dns_name.size())) != 1) {
    // Nothing else owns these two yet, so they are freed by hand; both functions accept null.
    GENERAL_NAME_free(dns);
    ASN1_IA5STRING_free(text);
    return std::unexpected(openssl_reason("subject alternative name"));
  }
  // From here dns owns text, and freeing dns frees both. Once the push succeeds, names owns dns in
  // turn.
  GENERAL_NAME_set0_value(dns, GEN_DNS, text);
  if (sk_GENERAL_NAME_push(names.get(), dns) == 0) {
    GENERAL_NAME_free(dns);
    return std::unexpected(openssl_reason("subject alternative name"));
  }
  // The order matters: the signature covers the extension and the public key, so signing has to be
  // the last change.
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, 0) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return std::unexpected(openssl_reason("signing failed"));
  }

  Made made;
  unsigned char* out = nullptr;
  // With out null, OpenSSL allocates the buffer itself and the caller frees it. That is why out is
  // set back to null before the key is encoded.
  int len = i2d_X509(cert.get(), &out);
  if (len <= 0) return std::unexpected(openssl_reason("certificate encoding"));
  made.cert_der.assign(out, out + len);
  OPENSSL_free(out);
  Pkcs8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  out = nullptr;
  len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out) : -1;
  if (len <= 0) return std::unexpected(openssl_reason("key encoding"));
  made.key_pkcs8.assign(out, out + len);
  OPENSSL_free(out);
  return made;
}

// False means that both inputs parsed but do not belong together; input that cannot be parsed is
// an error instead.
std::expected<bool, std::string> key_matches(std::span<const std::uint8_t> cert_der, const PrivateKeyDer& key) {
  X509Ptr cert = parse_cert(cert_der);
  if (!cert) return std::unexpected(openssl_reason("unparsable certificate"));
  PkeyPtr pkey = parse_key(key);
  if (!pkey) return std::unexpected(openssl_reason("unparsable private key"));
  // Only 1 means equal. Keys of different types give a negative result, which also counts as no
  // match.
  const int same = EVP_PKEY_eq(X509_get0_pubkey(cert.get()), pkey.get());
  ERR_clear_error();
  return same == 1;
}

// The list is empty alike for an unparsable certificate, one without alternative names and one
// whose names are of other kinds.
std::vector<std::string> dns_names(std::span<const std::uint8_t> cert_der) {
  std::vector<std::string> out;
  X509Ptr cert = parse_cert(cert_der);
  if (!cert) return out;
  NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type == GEN_DNS) {
      const ASN1_IA5STRING* s = n->d.dNSName;
      // The length is passed explicitly, so a zero byte inside the name does not cut it short.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
  }
  return out;
}

std::expected<Validity, std::string> validity(std::span<const std::uint8_t> cert_der) {
  X509Ptr cert = parse_cert(cert_der);
  if (!cert) return std::unexpected(openssl_reason("unparsable certificate"));
  // A time that cannot be read shows up as -1 in its field, not as an error.
  return Validity{seconds_of(X509_get0_notBefore(cert.get())), seconds_of(X509_get0_notAfter(cert.get()))};
}

}  // namespace brindlet_msp_quic::certgen
