/*
 * Reads a signed pass, "pp1.payload.signature", and returns its claims once every check holds.
 * Pass::parse decodes both parts and lets ClaimsReader read the payload first, because the name of
 * the signing key is among the claims. It then finds that key, verifies the Ed25519 signature and
 * applies claims_hold. No clock is read here: whether the pass has expired, was used before or is
 * meant for this computer is left to the caller.
 */
#include "brindlet_admission/pass.hpp"

#include "brindlet_admission/base64url.hpp"
#include "brindlet_msp/json_reader.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <functional>
#include <memory>

namespace brindlet_admission {
namespace {

using brindlet_msp::JsonReader;
using Next = JsonReader::Next;

// The claims reader: every failure is one "no", since the caller turns any of
// them into the same refusal and no reason may carry a claim's value.
class ClaimsReader {
 public:
  explicit ClaimsReader(std::string_view json) : r_(json) {}

  std::optional<Claims> claims() {
    Claims c;
    // The reading order of the fields is their declaration order, for both forms.
    const Field fields[] = {
        {"v", [&] { return read_u32(c.v); }},
        {"kind", [&] { return read_text(c.kind); }},
        {"id", [&] { return read_text(c.id); }},
        {"key", [&] { return read_text(c.key); }},
        {"computer", [&] { return read_text(c.computer); }},
        {"person", [&] { return read_person(c.person); }},
        {"came_by", [&] { return read_came_by(c.came_by); }},
        {"device", [&] { return read_opt(c.device, [&](PassDevice& d) { return read_device(d); }); }, true},
        {"squad", [&] { return read_opt(c.squad, [&](PassSquad& s) { return read_squad(s); }); }, true},
        {"iat", [&] { return read_i64(c.iat); }},
        {"exp", [&] { return read_i64(c.exp); }},
        {"cert_sha256", [&] { return read_opt_text(c.cert_sha256); }, true},
    };
    // finish is part of the check, so text after the record makes the claims unreadable.
    if (!read_record(fields) || !r_.finish()) return std::nullopt;
    return c;
  }

 private:
  // optional matters only in the object form, where the key may be left out. In the array form
  // every position must be there, with null standing for an empty one.
  struct Field {
    std::string_view name;
    std::function<bool()> read;
    bool optional = false;
  };

  // Reads a record either as an array, matched by position and exactly N long, or as an object,
  // matched by key in any order. Unknown keys are skipped, while a repeated known key or a missing
  // required one fails.
  template <std::size_t N>
  bool read_record(const Field (&fields)[N]) {
    // seen has one bit per field, which limits a record to 32 fields.
    static_assert(N <= 32);
    if (r_.peek() == Next::Array) {
      if (!r_.begin_array()) return false;
      for (const Field& f : fields) {
        auto more = r_.next_element();
        if (!more || !*more || !f.read()) return false;
      }
      auto more = r_.next_element();
      return more && !*more;
    }
    if (r_.peek() != Next::Object || !r_.begin_object()) return false;
    std::uint32_t seen = 0;
    std::string_view key;
    while (true) {
      auto more = r_.next_key(key);
      if (!more) return false;
      if (!*more) break;
      std::size_t i = 0;
      while (i < N && fields[i].name != key) ++i;
      if (i == N) {
        if (!r_.skip_value()) return false;
        continue;
      }
      // For a person, "id" is bit 0 and "name" bit 1, so both together give 3; a second "id" finds
      // its bit set and fails.
      if ((seen & (1u << i)) != 0) return false;
      seen |= 1u << i;
      if (!fields[i].read()) return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!fields[i].optional && (seen & (1u << i)) == 0) return false;
    }
    return true;
  }

  bool read_text(std::string& out) {
    if (r_.peek() != Next::String) return false;
    auto s = r_.read_string();
    if (!s) return false;
    out.assign(*s);
    return true;
  }

  bool read_opt_text(std::optional<std::string>& out) {
    if (r_.take_null()) {
      out.reset();
      return true;
    }
    // On failure the optional may be left holding a partial value, which does no harm because the
    // whole record is then discarded.
    return read_text(out.emplace());
  }

  bool read_u32(std::uint32_t& out) {
    if (r_.peek() != Next::Number) return false;
    auto v = r_.read_uint(0xFFFF'FFFF, "u32");
    if (!v) return false;
    out = static_cast<std::uint32_t>(*v);
    return true;
  }

  // A JSON integer (no fraction, no exponent) that fits a signed 64-bit value.
  bool read_i64(std::int64_t& out) {
    if (r_.peek() != Next::Number) return false;
    auto text = r_.skip_value();
    if (!text) return false;
    if (text->find_first_of(".eE") != std::string_view::npos) return false;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, out);
    // from_chars reports a number out of range through ec, as for 9223372036854775808, and ptr
    // shows whether the whole text was used.
    return ec == std::errc{} && ptr == end;
  }

  bool read_opt_i64(std::optional<std::int64_t>& out) {
    if (r_.take_null()) {
      out.reset();
      return true;
    }
    return read_i64(out.emplace());
  }

  template <typename T, typename Read>
  bool read_opt(std::optional<T>& out, Read read) {
    if (r_.take_null()) {
      out.reset();
      return true;
    }
    return read(out.emplace());
  }

  static std::optional<PassCameBy> came_by_word(std::string_view word) {
    if (word == "friend") return PassCameBy::friend_;
    if (word == "own_device") return PassCameBy::own_device;
    if (word == "squad") return PassCameBy::squad;
    return std::nullopt;
  }

  // Accepts the plain word "friend" or the object {"friend": null}. The object must have exactly
  // one key, and its value must be null.
  bool read_came_by(PassCameBy& out) {
    std::string word;
    if (r_.peek() == Next::Object) {
      // The one-key form {"<word>": null}.
      std::string_view key;
      if (!r_.begin_object()) return false;
      auto more = r_.next_key(key);
      if (!more || !*more) return false;
      // Copied now because the next call to next_key writes to key again.
      word.assign(key);
      if (!r_.take_null()) return false;
      more = r_.next_key(key);
      if (!more || *more) return false;
    } else if (!read_text(word)) {
      return false;
    }
    const auto v = came_by_word(word);
    if (!v) return false;
    out = *v;
    return true;
  }

  bool read_person(PassPerson& p) {
    const Field fields[] = {
        {"id", [&] { return read_text(p.id); }},
        {"name", [&] { return read_text(p.name); }},
        {"face", [&] { return read_opt_text(p.face); }, true},
    };
    return read_record(fields);
  }

  bool read_device(PassDevice& d) {
    const Field fields[] = {
        {"id", [&] { return read_text(d.id); }},
        {"name", [&] { return read_text(d.name); }},
        {"waiting_until", [&] { return read_opt_i64(d.waiting_until); }, true},
    };
    return read_record(fields);
  }

  bool read_squad(PassSquad& s) {
    const Field fields[] = {
        {"id", [&] { return read_text(s.id); }},
        {"name", [&] { return read_text(s.name); }},
        {"share", [&] { return read_text(s.share); }},
    };
    return read_record(fields);
  }

  JsonReader r_;
};

// Upper case is refused because the gate lower-cases only the peer's identity before comparing it
// with this claim.
bool is_lower_hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char ch : text) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// Checks what the signature cannot: that the claims agree with each other. check_pass and
// visit_status rely on it when they read device or squad according to came_by.
bool claims_hold(const Claims& c) {
  if (c.v != 1 || c.kind != "pass" || c.id.empty() || c.computer.empty() || c.person.id.empty()) return false;
  switch (c.came_by) {
    case PassCameBy::friend_:
      // Device and squad must match the way of coming, so a friend's pass carrying either one is
      // refused.
      if (c.device || c.squad) return false;
      break;
    case PassCameBy::own_device:
      if (!c.device || c.device->id.empty() || c.squad) return false;
      break;
    case PassCameBy::squad:
      if (!c.squad || c.squad->id.empty() || c.squad->share.empty() || c.device) return false;
      break;
  }
  // exp > iat first, so the difference cannot overflow.
  if (!(c.iat < c.exp)) return false;
  // The unsigned difference is right for a negative iat too: -5 and 10 give 15. A lifetime of
  // exactly kMaxPassLifeMs is still accepted.
  if (static_cast<std::uint64_t>(c.exp) - static_cast<std::uint64_t>(c.iat) > static_cast<std::uint64_t>(kMaxPassLifeMs)) {
    return false;
  }
  if (c.cert_sha256 && !is_lower_hex_64(*c.cert_sha256)) return false;
  return true;
}

}  // namespace

std::optional<Claims> Claims::read(std::string_view json) { return ClaimsReader(json).claims(); }

// The first key with the name wins. The pointer leads into the caller's keys and is valid only as
// long as they are.
const std::array<std::uint8_t, 32>* pass_key(std::span<const PassKey> keys, std::string_view name) {
  for (const PassKey& k : keys) {
    if (k.name == name) return &k.key;
  }
  return nullptr;
}

// Failures to set up the library and a wrong signature both give false, so callers cannot mistake
// an error for a match.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view message,
                    std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument must be null and the message is verified
  // in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a valid signature; OpenSSL also returns 0 and negative values, which must not
  // pass as true.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::expected<Pass, PassError> Pass::parse(std::span<const PassKey> keys, std::string_view text) {
  // The size limit comes before any decoding, so an oversized text costs no further work.
  if (text.size() > kMaxPassBytes) return std::unexpected(PassError::Malformed);
  for (const char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) return std::unexpected(PassError::Malformed);
  }
  constexpr std::string_view kPrefix = "pp1.";
  const auto last_dot = text.rfind('.');
  // The prefix's own dot is at index 3, so "pp1.abc" has no signature part and "pp1..x" has an
  // empty payload; both fail here.
  if (!text.starts_with(kPrefix) || last_dot == std::string_view::npos || last_dot <= kPrefix.size()) {
    return std::unexpected(PassError::Malformed);
  }
  // In "pp1.abc.sig" the last dot is at 7, so the payload is the 3 characters from index 4.
  const std::string_view payload = text.substr(kPrefix.size(), last_dot - kPrefix.size());
  if (payload.find('.') != std::string_view::npos) return std::unexpected(PassError::Malformed);
  const auto json = base64url_decode(payload);
  const auto signature = base64url_decode(text.substr(last_dot + 1));
  if (!json || !signature || signature->size() != 64) return std::unexpected(PassError::Malformed);
  auto claims = Claims::read(std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
  if (!claims) return std::unexpected(PassError::Malformed);
  // The claims are still unverified here and serve only to choose the key.
  const auto* key = pass_key(keys, claims->key);
  if (key == nullptr) return std::unexpected(PassError::UnknownKey);
  // The signature covers the prefix and the payload exactly as received, still encoded, so nothing
  // has to be written out again to verify it.
  if (!ed25519_verify(*key, text.substr(0, last_dot), *signature)) return std::unexpected(PassError::BadSignature);
  if (!claims_hold(*claims)) return std::unexpected(PassError::BadClaims);
  return Pass{std::move(*claims)};
}

}  // namespace brindlet_admission
