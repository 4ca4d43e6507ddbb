// The decisions a viewer session makes from what its client said and what the
// host offered, each a pure function: which video track it watches, at what
// display rate the picture should follow it, the name a person arrives under,
// whether the hosting scope lets the person in, and the person's marks mode
// and colour.
#pragma once

#include "brindlet_model/host/words.hpp"
#include "brindlet_model/node.hpp"
#include "brindlet_msp/subscribe.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::session {

/// The picture track, which shows the host's still picture instead of a screen.
inline constexpr std::string_view picture_track = "video.picture";

/// The session's video track: "video.picture" when the client subscribed to it
/// and it is offered; else the first offered name beginning with "video." that
/// is not the picture; else none.
std::optional<std::string> choose_video_track(const std::vector<brindlet_msp::Subscribe>& subscribe,
                                              const std::vector<std::string>& offered);

/// The codec word ("h264", "hevc", "av1") an offered tier is made in ("guests_720"
/// without its "video."), none when the host cannot tell.
using TierCodecOf = std::function<std::optional<std::string>(std::string_view tier)>;

/// As above, with the client's codecs deciding among the offered screen pictures:
/// the first one in the codec the client's first video subscription asks for
/// (`video.codec`, the Player's `--codec`) when it lists that codec as decodable
/// (`decodes`) or lists none; else the first one in a codec it lists; else the
/// first one. A client is never started on a codec it did not list while one it
/// did is offered.
std::optional<std::string> choose_video_track(const std::vector<brindlet_msp::Subscribe>& subscribe,
                                              const std::vector<std::string>& offered,
                                              const std::vector<std::string>& decodes, const TierCodecOf& codec_of);

/// The tier a track names ("video.guests_720" → "guests_720"); "main" for none.
std::string tier_of(const std::optional<std::string>& track);

/// The display rate (Hz) the picture rate follows for this session: 0 without a
/// video track or for the picture; else the display's refresh rate rounded
/// (halves away from zero) and capped at 1000 when it is finite and at least 1,
/// else 60; then the first subscription to a "video" track: a non-zero `fps`
/// below the rate replaces it, and `data_saver` caps it at 60.
std::uint32_t display_rate(const std::optional<std::string>& track, float refresh_hz,
                           const std::vector<brindlet_msp::Subscribe>& subscribe);

/// The name a person arrives under: the admission's name; when that is empty,
/// the client's name with white space trimmed, cut to its first 40 characters
/// (code points; the cut never splits one).
std::string arrival_name(std::string_view admission_name, std::string_view client_name);

/// A command's refusal: its code and named text parameters.
struct CommandError {
  std::string code;
  std::vector<std::pair<std::string, std::string>> params;
  /// The code, then for each parameter a space, the key, "=" and the value:
  /// "not_allowed what=person_arrived".
  std::string text() const;
  bool operator==(const CommandError&) const = default;
};

/// Whether the hosting scope lets a person in: `off` nobody, `everyone`
/// everybody, `only_me` only the owner's own device outside its waiting
/// period. A refusal is `not_allowed` with `what` = "person_arrived".
std::expected<void, CommandError> scope_admits(brindlet_model::Scope scope,
                                               std::optional<brindlet_model::CameBy> came_by, bool waiting);

/// A person's marks mode: 0 may draw, 1 drawing off, 2 squad member.
enum class MarksMode : std::uint8_t { may_draw = 0, drawing_off = 1, squad = 2 };

/// What the marks mode is decided from: the grant's person text and the
/// person's row, if any.
struct MarksPerson {
  bool has_row = false;
  std::optional<brindlet_model::CameBy> came_by;
  bool waiting = false;
  bool point_and_draw = false;
};

/// The first rule that fits: the owner ("owner") 0; no row 1; a squad member 2;
/// an own device outside its waiting period 0; else 0 with point-and-draw on,
/// otherwise 1.
MarksMode marks_mode(std::string_view grant_person, const MarksPerson& person);

/// The colour index of a face text: hash × 31 + code point over its code
/// points (32-bit, wrapping, from 0), modulo 5.
std::uint32_t marks_colour(std::string_view face);

}  // namespace brindlet_app_host::session
