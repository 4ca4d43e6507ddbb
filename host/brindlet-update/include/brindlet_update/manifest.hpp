// The signed manifest: the keys a build trusts, the envelope the update service
// publishes for each release channel, the manifest inside it, and the checks
// that turn an envelope into an offer of a newer build.
//
// Nothing in a manifest is read before its Ed25519 signature over
// `signed_context` followed by the manifest's exact bytes has verified with a
// trusted key.
#pragma once

#include "brindlet_update/version.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlet_update {

/// The line every manifest signature starts with: 26 printable ASCII bytes and
/// a line feed. The release signing step signs this line followed by the
/// manifest text, so a signature made with the same key for another purpose
/// never verifies as a manifest signature.
inline constexpr std::string_view signed_context = "brindlet-update-manifest-1\n";
static_assert(signed_context.size() == 27);

/// The program's version text ("0.3.8").
std::string_view program_version();
/// This build's release channel, "release" or "preview" (a build setting).
std::string_view build_channel();
/// The key of this build's entry in a manifest's `packages`: "linux-" and the
/// machine name ("linux-x86_64").
std::string_view platform_word();

/// The key text compiled into the program: the file the build setting
/// `BRINDLET_UPDATE_KEYS_FILE` named, after a comment line. A build without it
/// carries no key (the text holds comment lines only), so without
/// `BRINDLET_UPDATE_KEYS` it has no updater.
std::string_view builtin_key_text();

/// The trusted-key text: the file named by the environment variable
/// `BRINDLET_UPDATE_KEYS` when it is set and not empty, else `builtin_key_text`.
/// A file that cannot be read gives "BRINDLET_UPDATE_KEYS: {path}: {reason}".
/// Read once, when the updater settings are made at start.
std::expected<std::string, std::string> trusted_key_text();

/// One key a build trusts to sign manifests.
struct TrustedKey {
  std::string id;                   ///< as an envelope's `key` names it: letters, digits, "-", "_", "."
  std::array<std::uint8_t, 32> key{};  ///< Ed25519 public key

  friend bool operator==(const TrustedKey&, const TrustedKey&) = default;
};

/// Reads a trusted-key text, line by line: "#" starts a comment; a blank line is
/// skipped; a key line is "<id> <hex key> [preview|release]". Keys of another
/// channel than `channel` are left out; the order of the text is kept. The
/// first bad line ends the reading with a message that names it by its number
/// (every line counts, comments and blank ones too).
std::expected<std::vector<TrustedKey>, std::string> parse_trusted_keys(std::string_view text,
                                                                       std::string_view channel);

/// Hex text to bytes. Read two bytes at a time, each pair is one byte: two hex
/// digits (either case, the high half first), or "+" and one digit (its value).
/// An odd length or any other pair fails the whole text. "" gives no bytes.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);
/// Bytes to lowercase hex text, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);

/// The protocol versions an offered build speaks.
struct Speaks {
  std::uint8_t msp = 0;
  std::uint8_t model = 0;
  std::uint8_t model_oldest = 0;

  friend bool operator==(const Speaks&, const Speaks&) = default;
};

/// One platform's package, as the manifest gives it.
struct Package {
  std::string file;    ///< path relative to the folder of the manifest address
  std::uint64_t size = 0;  ///< exact size in bytes
  std::string sha256;  ///< SHA-256 of the package, 64 lowercase hex digits

  friend bool operator==(const Package&, const Package&) = default;
};

/// The signed manifest, as read; `parse_manifest` checks types and `format`
/// only, `open_envelope` the rest.
struct Manifest {
  std::uint32_t format = 0;
  std::string product;
  std::string channel;
  std::string version;
  std::uint64_t published_ms = 0;  ///< read and not used
  std::string notes;
  Speaks speaks;
  std::vector<std::pair<std::string, Package>> packages;  ///< platform word → package, in text order
};

/// What a successful check hands to the update task.
struct Offer {
  Version version;   ///< the offered version; its `text()` is the version text
  std::string notes;  ///< cleaned, at most 240 characters
  Package package;    ///< this platform's entry, checked
  std::string url;    ///< the manifest address up to its last "/", then `package.file`
  Speaks speaks;
};

/// Why an envelope was refused.
struct ManifestError {
  enum class Kind : std::uint8_t {
    NotAManifest,  ///< "not a manifest: {message}"
    UntrustedKey,  ///< "signed by a key this build does not trust: {key id}"
    BadSignature,  ///< "the signature does not verify"
    ForOther,      ///< "the manifest is for {product} {channel}"
    BadPackage,    ///< "a package entry is not usable: {message}"
  };
  Kind kind = Kind::NotAManifest;
  std::string message;  ///< the message, the key id, or (ForOther) the product
  std::string channel;  ///< ForOther: the manifest's channel

  /// The refusal as a sentence.
  std::string text() const;
  friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

/// What `open_envelope` needs of the updater settings.
struct EnvelopeCheck {
  std::vector<TrustedKey> keys;
  std::string channel;           ///< the build's channel
  Version running_version;
  std::string platform;          ///< the key looked up in `packages`
  std::string manifest_address;  ///< where the envelope came from
};

/// Checks an envelope (the answer body of the manifest address) in the fixed
/// order: envelope JSON, trusted key, signature, manifest, product and channel,
/// version, newer than the running version, this platform's package entry.
/// An offer; nothing (`std::nullopt`) when the offered version is not newer (no
/// package check is made then); or the first refusal. Touches no file and no
/// network.
std::expected<std::optional<Offer>, ManifestError> open_envelope(std::span<const std::uint8_t> body,
                                                                 const EnvelopeCheck& check);

/// Reads a manifest text: the record (an object, or an array of its members in
/// order), then `format` must be 1 ("format {format}"). JSON refusals end with
/// " at line {line} column {column}".
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

/// How many times `parse_manifest` has run in this process, so that checks can
/// confirm that no manifest is read before its signature verified.
std::uint64_t manifest_parse_count() noexcept;

/// Drops every control character (U+0000-U+001F, U+007F-U+009F) and keeps the
/// first `limit` characters of what remains. Bytes that are not well-formed
/// UTF-8 are dropped too (a manifest's notes never hold any).
std::string clean_notes(std::string_view text, std::size_t limit = 240);

}  // namespace brindlet_update
