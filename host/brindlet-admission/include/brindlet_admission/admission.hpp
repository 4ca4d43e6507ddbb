// `Admission`: the gate's record of one admitted join (who, with what standing,
// how it came about), and the result `Gate::admit` hands the door.
#pragma once

#include "brindlet_model/node.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace brindlet_admission {

/// What a person may do: watch_only 0, controller 1, mouse_and_keys 2.
using Level = brindlet_model::Level;
/// How a person came: friend 0, link 1, own_device 2, squad 3.
using CameBy = brindlet_model::CameBy;

/// Which grant the host builds for the participant.
struct Grant {
  enum class Standing : std::uint8_t { full = 0, full_after = 1, guest = 2 };
  Standing standing = Standing::guest;
  /// For full_after: when the grant widens (Unix ms).
  std::int64_t widens_at = 0;
  bool operator==(const Grant&) const = default;
};

/// Whether the joiner is one of the owner's devices.
struct DeviceStanding {
  enum class Kind : std::uint8_t { not_own, ready, waiting, owner };
  Kind kind = Kind::not_own;
  std::string id;            ///< ready and waiting
  std::string name;          ///< ready and waiting
  std::int64_t until = 0;    ///< waiting: end of the waiting period (Unix ms)
  bool operator==(const DeviceStanding&) const = default;
};

struct AdmissionPerson {
  std::string id;
  std::string name;
  std::optional<std::string> face;
  bool operator==(const AdmissionPerson&) const = default;
};

struct AdmissionSquad {
  std::string id;
  std::string name;
  std::string share;
  bool operator==(const AdmissionSquad&) const = default;
};

/// How the admission came about.
struct ShellKind {
  std::string instance;
  bool operator==(const ShellKind&) const = default;
};
struct PassKind {
  std::string pass_id;
  std::string key_name;
  std::int64_t issued_at = 0;
  bool operator==(const PassKind&) const = default;
};
struct LinkKind {
  std::string link_id;
  bool operator==(const LinkKind&) const = default;
};
using AdmissionKind = std::variant<ShellKind, PassKind, LinkKind>;

struct Admission {
  /// A link visitor's admission ends with the link; absent otherwise.
  std::optional<std::int64_t> expires_at;
  Grant grant;
  /// The level is fixed by how the person came.
  bool fixed = false;
  Level level = Level::WatchOnly;
  DeviceStanding device;
  /// None for the shell (its device standing is owner).
  std::optional<AdmissionPerson> person;
  std::optional<AdmissionSquad> squad;
  /// Lower-case hex SHA-256 the client's certificate must have.
  std::optional<std::string> cert_pin;
  AdmissionKind kind;
  /// Absent for the shell.
  std::optional<CameBy> came_by;
  /// The account this computer was on when the join was admitted; absent when it
  /// was on none. A change of account ends the admissions made under another one.
  std::optional<std::string> account;
  bool operator==(const Admission&) const = default;
};

/// An admission kept by the gate: the client may come back with its visit token.
struct VisitRecord {
  Admission admission;
  std::string person_key;
  /// SHA-256 of the visit secret's text; the secret itself is never kept.
  std::array<std::uint8_t, 32> secret_hash{};
  /// 2 when the client came through a relay, else its address class.
  std::uint8_t route = 0;
};

/// What `Gate::admit` answers for an admitted join.
struct AdmissionResult {
  Admission admission;
  /// The visit token the door hands to the client (base64url texts).
  std::string visit_id;
  std::string visit_secret;
  /// "owner", "f:…", "d:…", "q:…" or "l:…".
  std::string person_key;
  /// True when an existing visit was used again.
  bool returning = false;
};

}  // namespace brindlet_admission
