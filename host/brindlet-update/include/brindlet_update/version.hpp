// Semantic Versioning 2.0.0 version texts: "MAJOR.MINOR.PATCH", an optional
// pre-release after "-" and optional build metadata after "+".
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_update {

/// One parsed version. Identifiers keep their text exactly as given.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    ///< pre-release identifiers; empty for a release
  std::vector<std::string> build;  ///< build metadata identifiers

  /// Reads a version text. Refused: an empty part, a leading zero in a number
  /// or in a numeric pre-release identifier, a number above 2^64 - 1, a
  /// character outside ASCII letters, digits and "-" in an identifier, and
  /// anything around the version (no "v" prefix, no white space). The message
  /// says what is wrong.
  static std::expected<Version, std::string> parse(std::string_view text);

  /// The canonical text: "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+build.5".
  std::string text() const;

  /// Semantic Versioning precedence, then build metadata, so that the order is
  /// total: two versions of equal precedence order by their build identifiers,
  /// compared like pre-release identifiers, and a version without metadata is
  /// the highest of them. The program's own version text carries no metadata,
  /// so a rebuild of the running version is never taken for a newer one.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) = default;
};

/// Precedence alone: build metadata plays no part, and a pre-release is lower
/// than the same version without one.
std::strong_ordering precedence(const Version& a, const Version& b);

}  // namespace brindlet_update
