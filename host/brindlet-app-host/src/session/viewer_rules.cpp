/*
 * Holds the rules that decide what a viewer gets: the video track and its rate, the name shown on
 * arrival, whether the scope lets them in, and whether and in which colour they draw. The
 * functions keep no state between calls. The longer choose_video_track starts from the shorter
 * one's answer and refines it by codec; tier_of and display_rate work on an optional track such as
 * it returns. The arrival name and the colour share one UTF-8 decoder.
 */
#include "brindlet_app_host/session/viewer_rules.hpp"

#include <algorithm>
#include <cmath>

namespace brindlet_app_host::session {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool offered_name(const std::vector<std::string>& offered, std::string_view name) {
  for (const auto& o : offered) {
    if (o == name) return true;
  }
  return false;
}

// Decodes the code point at `at` and moves past it; malformed bytes count as
// one code point each.
std::uint32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 1;
  std::uint32_t cp = lead;
  if (lead >= 0xf0 && lead < 0xf8) {
    length = 4;
    cp = lead & 0x07;
  } else if (lead >= 0xe0) {
    // Leads of 0xf8 and above also land here and keep length 1, so they count as single bytes.
    length = lead < 0xf0 ? 3 : 1;
    cp = lead & 0x0f;
  } else if (lead >= 0xc0) {
    length = 2;
    cp = lead & 0x1f;
  }
  // Covers stray continuation bytes and a sequence cut off by the end of the text, which must not
  // be read past.
  if (length == 1 || at + length > text.size()) {
    ++at;
    return lead;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) {
      // Moves one byte only, so the bytes after a broken lead are decoded afresh.
      ++at;
      return lead;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 41 = 233,
    // U+00E9.
    cp = (cp << 6) | (byte(at + i) & 0x3f);
  }
  at += length;
  return cp;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The picture track must be both subscribed to and offered. Otherwise the first offered "video."
// track wins, whatever was subscribed to, so the order of the offer matters.
std::optional<std::string> choose_video_track(const std::vector<brindlet_msp::Subscribe>& subscribe,
                                              const std::vector<std::string>& offered) {
  for (const auto& s : subscribe) {
    if (s.track == picture_track && offered_name(offered, picture_track)) return std::string(picture_track);
  }
  for (const auto& o : offered) {
    if (starts_with(o, "video.") && o != picture_track) return o;
  }
  return std::nullopt;
}

std::optional<std::string> choose_video_track(const std::vector<brindlet_msp::Subscribe>& subscribe,
                                              const std::vector<std::string>& offered,
                                              const std::vector<std::string>& decodes, const TierCodecOf& codec_of) {
  auto first = choose_video_track(subscribe, offered);
  if (!first || *first == picture_track || !codec_of) return first;
  const auto decoded = [&](const std::string& c) {
    // An empty list rules nothing out: every codec passes, and the second search below is skipped.
    return decodes.empty() || std::find(decodes.begin(), decodes.end(), c) != decodes.end();
  };
  std::optional<std::string> asked;
  for (const auto& s : subscribe) {
    if (!starts_with(s.track, "video")) continue;
    // A codec asked for but not listed as decodable is not given.
    if (s.video && s.video->codec && decoded(*s.video->codec)) asked = *s.video->codec;
    // Only the first video subscription is heard, even when it names no codec.
    break;
  }
  const auto first_in = [&](const auto& wanted) -> std::optional<std::string> {
    for (const auto& o : offered) {
      if (!starts_with(o, "video.") || o == picture_track) continue;
      const auto codec = codec_of(std::string_view(o).substr(6));
      if (codec && wanted(*codec)) return o;
    }
    return std::nullopt;
  };
  if (asked) {
    if (auto track = first_in([&](const std::string& c) { return c == *asked; })) return track;
  }
  if (!decodes.empty()) {
    if (auto track = first_in(decoded)) return track;
  }
  // Reached when no offered track has a suitable codec; the plain choice is still given rather
  // than no track.
  return first;
}

std::string tier_of(const std::optional<std::string>& track) {
  if (!track || !starts_with(*track, "video.")) return "main";
  return track->substr(6);
}

// Answers 0 when there is no track or it is the picture track. Otherwise the display's rate is the
// ceiling: 143.9 Hz rounds to 144, and a first video subscription asking for 30 brings it to 30,
// while one asking for 240 changes nothing.
std::uint32_t display_rate(const std::optional<std::string>& track, float refresh_hz,
                           const std::vector<brindlet_msp::Subscribe>& subscribe) {
  if (!track || *track == picture_track) return 0;
  std::uint32_t rate = 60;
  // A rate that is NaN, infinite or below 1 keeps the default of 60.
  if (std::isfinite(refresh_hz) && refresh_hz >= 1.0f) {
    const double rounded = std::round(static_cast<double>(refresh_hz));
    // Capped before the cast, because converting a double too large for the integer type is
    // undefined.
    rate = rounded > 1000.0 ? 1000u : static_cast<std::uint32_t>(rounded);
  }
  for (const auto& s : subscribe) {
    if (!starts_with(s.track, "video")) continue;
    if (s.video) {
      if (s.video->fps && *s.video->fps != 0 && *s.video->fps < rate) rate = *s.video->fps;
      if (s.video->data_saver && rate > 60) rate = 60;
    }
    break;
  }
  return rate;
}

// An admission name is used as it stands; only the client's own name is trimmed and cut. A client
// name of nothing but spaces gives an empty result.
std::string arrival_name(std::string_view admission_name, std::string_view client_name) {
  if (!admission_name.empty()) return std::string(admission_name);
  while (!client_name.empty() && is_space(client_name.front())) client_name.remove_prefix(1);
  while (!client_name.empty() && is_space(client_name.back())) client_name.remove_suffix(1);
  std::size_t at = 0;
  // Counts code points, not bytes, so the cut at 40 does not split a valid multi-byte character.
  for (int count = 0; count < 40 && at < client_name.size(); ++count) next_code_point(client_name, at);
  return std::string(client_name.substr(0, at));
}

// The refusal from scope_admits reads "not_allowed what=person_arrived".
std::string CommandError::text() const {
  std::string out = code;
  for (const auto& [key, value] : params) out += " " + key + "=" + value;
  return out;
}

std::expected<void, CommandError> scope_admits(brindlet_model::Scope scope,
                                               std::optional<brindlet_model::CameBy> came_by, bool waiting) {
  using brindlet_model::Scope;
  // Starts as refused, so a scope value outside the listed ones lets nobody in.
  bool admitted = false;
  switch (scope) {
    case Scope::Off:
      admitted = false;
      break;
    case Scope::Everyone:
      admitted = true;
      break;
    case Scope::OnlyMe:
      // An absent came_by equals no value, so an arrival of unknown origin is refused here.
      admitted = came_by == brindlet_model::CameBy::OwnDevice && !waiting;
      break;
  }
  if (admitted) return {};
  return std::unexpected(CommandError{"not_allowed", {{"what", "person_arrived"}}});
}

// The order decides: the owner needs no row, and a squad member gets squad mode whatever their
// drawing switch says. A device of one's own that is still waiting falls through to that switch.
MarksMode marks_mode(std::string_view grant_person, const MarksPerson& person) {
  using brindlet_model::CameBy;
  if (grant_person == "owner") return MarksMode::may_draw;
  if (!person.has_row) return MarksMode::drawing_off;
  if (person.came_by == CameBy::Squad) return MarksMode::squad;
  if (person.came_by == CameBy::OwnDevice && !person.waiting) return MarksMode::may_draw;
  return person.point_and_draw ? MarksMode::may_draw : MarksMode::drawing_off;
}

// Gives the same colour index, 0 to 4, for the same face; an empty face gives 0. The hash wraps at
// 32 bits. For "ab" it is 97 * 31 + 98 = 3105, so the index is 0.
std::uint32_t marks_colour(std::string_view face) {
  std::uint32_t hash = 0;
  std::size_t at = 0;
  while (at < face.size()) hash = hash * 31u + next_code_point(face, at);
  return hash % 5u;
}

}  // namespace brindlet_app_host::session
