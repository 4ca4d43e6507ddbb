// The name of a track as a `Subscribe`, `Unsubscribe`, `TrackControl` or
// `TrackConfig` carries it: a family name alone, or a family name, a dot and a
// variant. The family is 1 to 16 characters of lower-case ASCII letters, digits
// and underscore, starting with a letter; the variant is 1 to 32 such
// characters. The family is what `TrackCap` calls a family.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brindlet_msp {

struct TrackName {
  static constexpr std::size_t max_family = 16;
  static constexpr std::size_t max_variant = 32;

  std::string family;
  std::optional<std::string> variant;

  // The family and variant parts of a name that follows the syntax above, as
  // views into `text`; nothing for any other text. This is the one check of the
  // syntax: every reader of track names (here and in the host's track table)
  // goes through it. It never allocates.
  struct Parts {
    std::string_view family;
    std::optional<std::string_view> variant;
  };
  static std::optional<Parts> split(std::string_view text) noexcept;

  // The parsed name, or nothing for any name outside the syntax above.
  static std::optional<TrackName> parse(std::string_view text);

  // "family" or "family.variant".
  std::string text() const;

  bool operator==(const TrackName&) const = default;
};

}  // namespace brindlet_msp
