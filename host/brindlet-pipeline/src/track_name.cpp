#include "brindlet_pipeline/track_name.hpp"

#include <fmt/format.h>

#include "brindlet_msp/track_name.hpp"

namespace brindlet_pipeline {

static_assert(TrackName::max_family == brindlet_msp::TrackName::max_family);
static_assert(TrackName::max_variant == brindlet_msp::TrackName::max_variant);

std::string debug_text(SessionId id) { return fmt::format("SessionId({})", id.value); }

std::expected<TrackName, BadTrackName> TrackName::parse(std::string_view text) {
  const auto parts = brindlet_msp::TrackName::split(text);
  if (!parts) return std::unexpected(BadTrackName{std::string(text)});
  std::optional<std::size_t> dot;
  if (parts->variant) dot = parts->family.size();
  return TrackName(std::string(text), dot);
}

std::string_view TrackName::family() const noexcept {
  return dot_ ? std::string_view(text_).substr(0, *dot_) : std::string_view(text_);
}

std::optional<std::string_view> TrackName::variant() const noexcept {
  if (!dot_) return std::nullopt;
  return std::string_view(text_).substr(*dot_ + 1);
}

std::string TrackName::debug_text() const {
  // Names hold no quote or backslash, so the text needs no escaping here.
  if (!dot_) return fmt::format("TrackName {{ text: \"{}\", dot: None }}", text_);
  return fmt::format("TrackName {{ text: \"{}\", dot: Some({}) }}", text_, *dot_);
}

}  // namespace brindlet_pipeline
