// What the track table, the track gate and every track family share about a family
// and a session: the fixed description a family gives of itself (`TrackInfo`), a
// session's role and permission bits (`SessionRights`), and the refusal a family or
// the gate answers with (`Refusal`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlet_msp/auth.hpp"
#include "brindlet_msp/track_config.hpp"
#include "brindlet_pipeline/track_name.hpp"

namespace brindlet_pipeline {

/// Which outlet a family's tracks need: 0 video, 1 audio, 2 records. The same values
/// and words as the track offers and configurations of the media stream protocol.
using brindlet_msp::TrackClass;
/// Who sends on a track: 0 host_to_client, 1 client_to_host, 2 both.
using brindlet_msp::Direction;
/// How the transport treats a track: 0 lossy_latest, 1 lossy_fec, 2 reliable_ordered.
using brindlet_msp::Reliability;
/// A session's role: 0 owner, 1 player, 2 viewer. A session entry without a role (not
/// admitted) holds none.
using brindlet_msp::Role;

/// The role's name in diagnostic and status texts: "Owner", "Player", "Viewer".
[[nodiscard]] std::string_view role_name(Role role) noexcept;

/// A session's permission bit set.
using Permissions = std::uint32_t;

/// The permission bits. Every level gives `watch`; the session tells its peer about
/// the controller, mouse, keyboard and keyboard-as-controller bits.
namespace permission {
inline constexpr Permissions watch = 0x02;
inline constexpr Permissions controller = 0x04;
inline constexpr Permissions mouse = 0x08;
inline constexpr Permissions keyboard = 0x10;
inline constexpr Permissions keyboard_as_controller = 0x20;
inline constexpr Permissions clipboard = 0x40;
/// The input bits: controller, mouse and keyboard.
inline constexpr Permissions input_mask = 0x1c;
}  // namespace permission

/// What the track table hands to the gate and to a family's open, open_past and
/// rights_changed for one session. A family that needs the session's id takes it from
/// `session`.
struct SessionRights {
  std::optional<std::uint64_t> person;  ///< the person number, for a session of a known person
  SessionId session;
  Permissions permissions = 0;
  Role role = Role::viewer;

  friend bool operator==(const SessionRights&, const SessionRights&) = default;
};

/// The answer of a family, of the gate or of the past rule when it will not do what is
/// asked: a snake_case reason word and a sentence for people. Some refusals of the
/// program's families also carry a status number; the track table and the gate never
/// set one.
struct Refusal {
  std::string_view code;  ///< static text: `rights`, `nothing_kept`, `direction`, `bad_outlet` ...
  std::string message;
  std::optional<std::uint16_t> status;

  /// `Refusal { code: "rights", message: "video.main: not with these rights" }`.
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

/// What a family says of itself; constant for the life of the family. `name` is the
/// key the track table registers the family under (1 to 16 bytes of the family
/// grammar, no dot) and must name static text.
struct TrackInfo {
  std::string_view name;
  std::uint8_t priority = 0;
  std::uint8_t schema_version = 0;  ///< 1 for every record family here, 0 for the media families
  TrackClass track_class = TrackClass::records;
  Direction direction = Direction::host_to_client;
  Reliability reliability = Reliability::lossy_latest;

  friend bool operator==(const TrackInfo&, const TrackInfo&) = default;
};

/// The infos of the host's eleven families.
namespace infos {
inline constexpr TrackInfo video{"video", 1, 0, TrackClass::video, Direction::host_to_client, Reliability::lossy_fec};
inline constexpr TrackInfo audio{"audio", 0, 0, TrackClass::audio, Direction::host_to_client, Reliability::lossy_latest};
inline constexpr TrackInfo voice{"voice", 0, 0, TrackClass::audio, Direction::client_to_host, Reliability::lossy_latest};
inline constexpr TrackInfo input{"input", 0, 1, TrackClass::records, Direction::both, Reliability::reliable_ordered};
inline constexpr TrackInfo cursor{"cursor", 2, 1, TrackClass::records, Direction::host_to_client,
                                  Reliability::lossy_latest};
inline constexpr TrackInfo shapes{"shapes", 2, 1, TrackClass::records, Direction::host_to_client,
                                  Reliability::reliable_ordered};
inline constexpr TrackInfo marks{"marks", 2, 1, TrackClass::records, Direction::both, Reliability::reliable_ordered};
inline constexpr TrackInfo pointers{"pointers", 2, 1, TrackClass::records, Direction::both, Reliability::lossy_latest};
inline constexpr TrackInfo model{"model", 3, 1, TrackClass::records, Direction::both, Reliability::reliable_ordered};
inline constexpr TrackInfo facts{"facts", 4, 1, TrackClass::records, Direction::host_to_client,
                                 Reliability::lossy_latest};
inline constexpr TrackInfo clipboard{"clipboard", 5, 1, TrackClass::records, Direction::both,
                                     Reliability::reliable_ordered};
}  // namespace infos

}  // namespace brindlet_pipeline
