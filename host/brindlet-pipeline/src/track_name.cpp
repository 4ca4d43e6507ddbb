#include "brindlet_pipeline/track_name.hpp"

#include <fmt/format.h>

#include <cstring>

#include "brindlet_msp/track_name.hpp"

namespace brindlet_pipeline {

static_assert(TrackName::max_family == brindlet_msp::TrackName::max_family);
static_assert(TrackName::max_variant == brindlet_msp::TrackName::max_variant);

std::string debug_text(SessionId id) { return fmt::format("SessionId({})", id.value); }

std::expected<TrackName, BadTrackName> TrackName::parse(std::string_view text) {
  const auto parts = brindlet_msp::TrackName::split(text);
  // The size check only guards the inline buffer: every name the grammar accepts fits.
  if (!parts || text.size() > max_text) return std::unexpected(BadTrackName{std::string(text)});
  TrackName name;
  std::memcpy(name.bytes_.data(), text.data(), text.size());
  name.bytes_[size_at] = static_cast<char>(text.size());
  name.bytes_[dot_at] = parts->variant ? static_cast<char>(parts->family.size()) : no_dot;
  return name;
}

std::string TrackName::debug_text() const {
  // Names hold no quote or backslash, so the text needs no escaping here.
  const auto at = dot();
  if (!at) return fmt::format("TrackName {{ text: \"{}\", dot: None }}", text());
  return fmt::format("TrackName {{ text: \"{}\", dot: Some({}) }}", text(), *at);
}

}  // namespace brindlet_pipeline
