// Passes: the service's signed permission for one person to join this computer
// once, shortly after it was issued. The text is "pp1." + base64url(claims
// JSON) + "." + base64url(Ed25519 signature over everything before the last
// dot), at most 4096 bytes.
//
// `Pass::parse` checks the shape, the signature against the gate's pass keys
// and the claims' own consistency. It never looks at the clock, the computer
// id, used pass ids or revocations: the gate checks those afterwards. Nothing
// here ever puts a pass text, a signature or a claim value into an error.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_admission {

/// A server key that signs passes: its name (the claims' `key`) and its 32-byte
/// Ed25519 public key.
struct PassKey {
  std::string name;
  std::array<std::uint8_t, 32> key{};
  bool operator==(const PassKey&) const = default;
};

/// The longest pass text read.
inline constexpr std::size_t kMaxPassBytes = 4096;
/// The longest a pass may live (`exp` - `iat`).
inline constexpr std::int64_t kMaxPassLifeMs = 120'000;

/// Who may join.
struct PassPerson {
  std::string id;
  std::string name;
  std::optional<std::string> face;
  bool operator==(const PassPerson&) const = default;
};

/// The joining device, for "own_device".
struct PassDevice {
  std::string id;
  std::string name;
  /// Wall-clock end of the device's waiting period (Unix ms); while it runs an
  /// own device is fixed at watch only.
  std::optional<std::int64_t> waiting_until;
  bool operator==(const PassDevice&) const = default;
};

/// The squad, for "squad".
struct PassSquad {
  std::string id;
  std::string name;
  /// The squad share the pass is for.
  std::string share;
  bool operator==(const PassSquad&) const = default;
};

/// How the person comes.
enum class PassCameBy : std::uint8_t { friend_ = 0, own_device = 1, squad = 2 };

/// The signed claims of a pass, in their declaration order (the order of the
/// array form).
struct Claims {
  std::uint32_t v = 0;
  std::string kind;
  std::string id;
  std::string key;
  std::string computer;
  PassPerson person;
  PassCameBy came_by = PassCameBy::friend_;
  std::optional<PassDevice> device;
  std::optional<PassSquad> squad;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  /// Lower-case hex SHA-256 of the only client certificate that may use the pass.
  std::optional<std::string> cert_sha256;
  bool operator==(const Claims&) const = default;

  /// Reads the claims JSON: an object (unlisted keys skipped, a listed key twice
  /// refused, optional keys null or missing as absent) or an array of exactly
  /// the twelve values; the same for the nested objects. Integers take no
  /// fraction or exponent; `came_by` is a text or a one-key object {"<word>":
  /// null}. Nothing when the text is not such a value.
  static std::optional<Claims> read(std::string_view json);
};

/// Why a text is not a valid pass; it carries nothing of the text.
enum class PassError : std::uint8_t { Malformed = 0, UnknownKey = 1, BadSignature = 2, BadClaims = 3 };

/// A verified pass: its claims.
struct Pass {
  Claims claims;

  /// Shape (length, ASCII, "pp1." + payload + "." + signature), base64url parts,
  /// a 64-byte signature, readable claims ("Malformed"); a key named `key` in
  /// `keys` ("UnknownKey"); the signature over the text before the last dot
  /// ("BadSignature"); then the claims' own checks ("BadClaims").
  static std::expected<Pass, PassError> parse(std::span<const PassKey> keys, std::string_view text);
};

/// The public key of the first entry named `name` (byte for byte), or none.
const std::array<std::uint8_t, 32>* pass_key(std::span<const PassKey> keys, std::string_view name);

/// Whether `signature` is a valid pure Ed25519 signature of `message` by `key`.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view message,
                    std::span<const std::uint8_t> signature);

}  // namespace brindlet_admission
