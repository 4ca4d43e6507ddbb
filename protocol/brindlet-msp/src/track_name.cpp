/*
 * Checks and splits track names of the form family or family.variant, such as video.main. parse
 * relies on split for the rules and only copies the pieces into owned strings; text joins them
 * again.
 */
#include "brindlet_msp/track_name.hpp"

#include <algorithm>

namespace brindlet_msp {

namespace {

bool name_char(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

bool valid_part(std::string_view part, std::size_t max) noexcept {
  return !part.empty() && part.size() <= max && std::all_of(part.begin(), part.end(), name_char);
}

}  // namespace

std::optional<TrackName::Parts> TrackName::split(std::string_view text) noexcept {
  const std::size_t dot = text.find('.');
  const std::string_view family = text.substr(0, dot);
  // valid_part runs first, so family is not empty when family[0] is read.
  if (!valid_part(family, max_family) || !(family[0] >= 'a' && family[0] <= 'z')) return std::nullopt;
  if (dot == std::string_view::npos) return Parts{family, std::nullopt};
  // A second dot stays in variant and fails name_char, so a.b.c is refused, as is "video." with
  // its empty variant.
  const std::string_view variant = text.substr(dot + 1);
  if (!valid_part(variant, max_variant)) return std::nullopt;
  return Parts{family, variant};
}

std::optional<TrackName> TrackName::parse(std::string_view text) {
  const auto parts = split(text);
  if (!parts) return std::nullopt;
  if (!parts->variant) return TrackName{std::string(parts->family), std::nullopt};
  return TrackName{std::string(parts->family), std::string(*parts->variant)};
}

std::string TrackName::text() const {
  if (!variant) return family;
  return family + "." + *variant;
}

}  // namespace brindlet_msp
