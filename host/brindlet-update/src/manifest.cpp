/*
 * Decides whether a downloaded body offers something newer to install. `open_envelope` reads the
 * outer JSON, looks up the key it names, verifies the signature over the manifest's text and
 * passes that same text to `parse_manifest`; product, channel, version and this platform's package
 * are then checked in that order. The result takes three forms: an offer, an empty optional when
 * the version is not newer, or a `ManifestError` that tells which step refused. The `read_`
 * functions only map JSON to structs and leave the meaning of the values to those later steps.
 */
#include "brindlet_update/manifest.hpp"

#include "json_reader.hpp"
#include "utf8.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace brindlet_update {

namespace {

// Counts the calls of `parse_manifest`, failed ones included; an envelope refused at its signature
// leaves it unchanged. Relaxed order is enough, as the count guards no other data here.
std::atomic<std::uint64_t> manifest_reads{0};

// In bytes: 1 << 30 is 1,073,741,824, and a package of exactly that size still passes.
constexpr std::uint64_t max_package_size = std::uint64_t{1} << 30;
constexpr std::size_t max_file_bytes = 200;

ManifestError refusal(ManifestError::Kind kind, std::string message = {}, std::string channel = {}) {
  return ManifestError{kind, std::move(message), std::move(channel)};
}

// Pure Ed25519 (no pre-hash, no context of its own): the context line is part of
// the message instead.
bool verifies(const TrustedKey& key, std::span<const std::uint8_t> signature, std::string_view manifest) {
  // An Ed25519 signature is 64 bytes long. `hex_decode` takes text of any even length, so the size
  // is settled here.
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing, and OpenSSL expects a null digest for
  // it.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  std::string message;
  message.reserve(signed_context.size() + manifest.size());
  message.append(signed_context).append(manifest);
  // OpenSSL answers 1 for a match, and 0 or a negative number otherwise. The comparison with 1 is
  // needed, since a plain truth test would take a negative error for a match.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool is_file_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// 1 to 200 bytes; every "/"-separated part non-empty, not starting with "." (so
// no "." or ".." either), of letters, digits, "-", "." and "_" only.
bool usable_file(std::string_view file) {
  if (file.empty() || file.size() > max_file_bytes) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = file.find('/', start);
    const std::string_view part = file.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // A leading, doubled or trailing slash leaves an empty part, so `/a`, `a//b` and `a/` are all
    // refused.
    if (part.empty() || part.front() == '.' || !std::ranges::all_of(part, is_file_char)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Lower case only, the form `hex_encode` writes, so that two digests can be compared as plain
// text.
bool usable_sha256(std::string_view digest) {
  return digest.size() == 64 &&
         std::ranges::all_of(digest, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string folder_of(std::string_view address) {
  const std::size_t scheme = address.find("://");
  const std::size_t after = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t slash = address.rfind('/');
  if (slash == std::string_view::npos || slash < after) return std::string(address);
  return std::string(address.substr(0, slash + 1));
}

using json::Fault;
using json::Value;

std::expected<Speaks, Fault> read_speaks(const Value& value) {
  // The order of the names is also the order of the array form and of the indexes used below, so
  // all three have to change together.
  auto m = json::record(value, {"msp", "model", "model_oldest"}, "struct Speaks");
  if (!m) return std::unexpected(m.error());
  Speaks s;
  auto msp = json::unsigned_of(*(*m)[0], 255, "u8");
  if (!msp) return std::unexpected(msp.error());
  auto model = json::unsigned_of(*(*m)[1], 255, "u8");
  if (!model) return std::unexpected(model.error());
  auto oldest = json::unsigned_of(*(*m)[2], 255, "u8");
  if (!oldest) return std::unexpected(oldest.error());
  s.msp = static_cast<std::uint8_t>(*msp);
  s.model = static_cast<std::uint8_t>(*model);
  s.model_oldest = static_cast<std::uint8_t>(*oldest);
  return s;
}

// Accepts a size of any 64-bit value and any text for the file and digest; `open_envelope` sets
// the limits, and only for the package it picks.
std::expected<Package, Fault> read_package(const Value& value) {
  auto m = json::record(value, {"file", "size", "sha256"}, "struct Package");
  if (!m) return std::unexpected(m.error());
  auto file = json::string_of(*(*m)[0]);
  if (!file) return std::unexpected(file.error());
  auto size = json::unsigned_of(*(*m)[1], UINT64_MAX, "u64");
  if (!size) return std::unexpected(size.error());
  auto sha = json::string_of(*(*m)[2]);
  if (!sha) return std::unexpected(sha.error());
  return Package{std::move(*file), *size, std::move(*sha)};
}

std::expected<Manifest, Fault> read_manifest(const Value& value) {
  auto m = json::record(value, {"format", "product", "channel", "version", "published_ms", "notes", "speaks", "packages"},
                        "struct Manifest");
  if (!m) return std::unexpected(m.error());
  Manifest out;
  auto format = json::unsigned_of(*(*m)[0], UINT32_MAX, "u32");
  if (!format) return std::unexpected(format.error());
  out.format = static_cast<std::uint32_t>(*format);
  // Members 1 to 3 of the list above; this table must keep their order.
  std::string* texts[] = {&out.product, &out.channel, &out.version};
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = json::string_of(*(*m)[1 + i]);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  auto published = json::unsigned_of(*(*m)[4], UINT64_MAX, "u64");
  if (!published) return std::unexpected(published.error());
  out.published_ms = *published;
  auto notes = json::string_of(*(*m)[5]);
  if (!notes) return std::unexpected(notes.error());
  out.notes = std::move(*notes);
  auto speaks = read_speaks(*(*m)[6]);
  if (!speaks) return std::unexpected(speaks.error());
  out.speaks = *speaks;
  // Unlike the records, this map has no array form, because its member names are data: the
  // platform words that `open_envelope` searches. The JSON reader has already refused repeated
  // names, so each word occurs once.
  const Value& packages = *(*m)[7];
  if (packages.kind != Value::Kind::object) {
    return std::unexpected(Fault{"invalid type: expected a map of packages", packages.begin});
  }
  for (const auto& [word, entry] : packages.members) {
    auto package = read_package(entry);
    if (!package) return std::unexpected(package.error());
    out.packages.emplace_back(word, std::move(*package));
  }
  return out;
}

}  // namespace

// What `message` holds depends on the kind: a reason, a key id or, for `ForOther`, the product,
// which is the one kind that also prints `channel`.
std::string ManifestError::text() const {
  switch (kind) {
    case Kind::NotAManifest: return "not a manifest: " + message;
    case Kind::UntrustedKey: return "signed by a key this build does not trust: " + message;
    case Kind::BadSignature: return "the signature does not verify";
    case Kind::ForOther: return "the manifest is for " + message + " " + channel;
    case Kind::BadPackage: return "a package entry is not usable: " + message;
  }
  return "not a manifest: " + message;
}

std::uint64_t manifest_parse_count() noexcept { return manifest_reads.load(std::memory_order_relaxed); }

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  manifest_reads.fetch_add(1, std::memory_order_relaxed);
  auto value = json::parse(text);
  if (!value) return std::unexpected(json::describe(text, value.error()));
  auto manifest = read_manifest(*value);
  if (!manifest) return std::unexpected(json::describe(text, manifest.error()));
  // Reached only after all the members have been read, so a text of another format that also lacks
  // a member is reported for the missing member.
  if (manifest->format != 1) return std::unexpected("format " + std::to_string(manifest->format));
  return std::move(*manifest);
}

std::expected<std::optional<Offer>, ManifestError> open_envelope(std::span<const std::uint8_t> body,
                                                                 const EnvelopeCheck& check) {
  using Kind = ManifestError::Kind;
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());

  // The envelope.
  auto value = json::parse(text);
  if (!value) return std::unexpected(refusal(Kind::NotAManifest, json::describe(text, value.error())));
  auto members = json::record(*value, {"key", "manifest", "signature"}, "struct Envelope");
  if (!members) return std::unexpected(refusal(Kind::NotAManifest, json::describe(text, members.error())));
  // Filled in the order of the names above, which the structured binding below depends on.
  std::string fields[3];
  for (std::size_t i = 0; i < 3; ++i) {
    auto field = json::string_of(*(*members)[i]);
    if (!field) return std::unexpected(refusal(Kind::NotAManifest, json::describe(text, field.error())));
    fields[i] = std::move(*field);
  }
  const auto& [key_id, manifest_text, signature_hex] = fields;

  // The signature, before anything of the manifest is read.
  const auto key = std::ranges::find_if(check.keys, [&](const TrustedKey& k) { return k.id == key_id; });
  if (key == check.keys.end()) return std::unexpected(refusal(Kind::UntrustedKey, key_id));
  const auto signature = hex_decode(signature_hex);
  // Undecodable hex and a signature that does not match end in the same refusal. The short-circuit
  // also keeps `*signature` from being read when decoding gave nothing.
  if (!signature || !verifies(*key, *signature, manifest_text)) {
    return std::unexpected(refusal(Kind::BadSignature));
  }

  // The manifest.
  auto manifest = parse_manifest(manifest_text);
  if (!manifest) return std::unexpected(refusal(Kind::NotAManifest, std::move(manifest.error())));
  // Both values come from the signed text, so a manifest properly signed for another channel stops
  // here.
  if (manifest->product != "brindlet" || manifest->channel != check.channel) {
    return std::unexpected(refusal(Kind::ForOther, manifest->product, manifest->channel));
  }
  auto version = Version::parse(manifest->version);
  if (!version) return std::unexpected(refusal(Kind::NotAManifest, "version: " + version.error()));
  // An equal or older version ends here, before the packages are looked at. A manifest with no
  // package for this platform is therefore an error only when its version is newer.
  if (!(*version > check.running_version)) return std::optional<Offer>();

  // This platform's package.
  const auto entry = std::ranges::find_if(manifest->packages,
                                          [&](const auto& p) { return p.first == check.platform; });
  if (entry == manifest->packages.end()) {
    return std::unexpected(refusal(Kind::BadPackage, "no package for " + check.platform));
  }
  const Package& package = entry->second;
  // The file name is joined to the manifest's folder below, so it has to pass before the address
  // is built.
  if (!usable_file(package.file)) return std::unexpected(refusal(Kind::BadPackage, "file " + package.file));
  if (package.size < 1 || package.size > max_package_size) {
    return std::unexpected(refusal(Kind::BadPackage, "size " + std::to_string(package.size)));
  }
  if (!usable_sha256(package.sha256)) return std::unexpected(refusal(Kind::BadPackage, "sha256"));

  return std::optional<Offer>(Offer{.version = std::move(*version),
                                    .notes = clean_notes(manifest->notes, 240),
                                    .package = package,
                                    .url = folder_of(check.manifest_address) + package.file,
                                    .speaks = manifest->speaks});
}

// `limit` counts the code points kept, not bytes, so the result can be longer than `limit` bytes
// but is never cut inside a character. Dropped characters do not use up the limit: `a`, a tab,
// `b`, `c` with limit 2 gives `ab`.
std::string clean_notes(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  while (!text.empty() && kept < limit) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8::sequence(text, cp);
    if (n == 0) {  // not UTF-8: dropped byte by byte
      text.remove_prefix(1);
      continue;
    }
    // Covers the ASCII controls, DEL and the range 0x80 to 0x9F. Line breaks go too, with nothing
    // put in their place, so words on either side of one are joined.
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    if (!control) {
      out.append(text.substr(0, n));
      ++kept;
    }
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace brindlet_update
