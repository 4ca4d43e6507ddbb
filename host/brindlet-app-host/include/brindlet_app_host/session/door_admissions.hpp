// What the gate admitted at the doors, and the track table's confirmation of a
// new door session (`DoorAdmissions::decide`): its role, permissions and guest
// grant, decided from how the admission came about.
#pragma once

#include "brindlet_admission/admission.hpp"
#include "brindlet_pipeline/track_table.hpp"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace brindlet_pipeline {
/// A guest's grant, kept in its session's entry of the track table.
struct GuestRecord {
  std::string guest_id;
  /// The admission's key.
  std::string session_token;
  std::optional<std::string> invite_id;
  bool operator==(const GuestRecord&) const = default;
};
}  // namespace brindlet_pipeline

namespace brindlet_app_host::session {

/// The gate's admissions, keyed by the admission's key (its visit id). Shared by
/// the acceptor and `DoorAdmissions`; every access holds `mutex`.
struct SharedAdmissions {
  std::mutex mutex;
  std::map<std::string, brindlet_admission::AdmissionResult, std::less<>> by_key;
};

/// How a session came to the track table.
struct AdmittedAtDoor {
  /// The admission's key.
  std::string_view key;
};
struct OtherSource {};
using SessionSource = std::variant<AdmittedAtDoor, OtherSource>;

/// What the acceptor tells the track table about a new session. Its texts are
/// views into the join's own state, valid during `DoorAdmissions::decide`.
struct SessionRecord {
  /// The client's name from its Hello.
  std::string_view name;
  /// Always absent for door joins.
  std::optional<std::string_view> account;
  /// The client certificate's fingerprint as the join carried it.
  std::optional<std::string_view> identity;
  SessionSource source;
  /// The session's label (the client's name again).
  std::string_view label;
  boost::asio::ip::udp::endpoint peer;
};

/// Whose admission it is, which decides the session's rights.
enum class AdmissionStanding : std::uint8_t {
  /// This computer's own shell: the owner himself.
  owner,
  /// A person the owner let in (a friend, an own device, a squad member).
  person,
  /// A link visitor or any admission that names nobody the owner knows.
  guest,
};

/// The standing of an admission, by its kind: only the shell's admission is the
/// owner's; a link admission, one with a guest grant, and any other admission
/// without a person are guests.
AdmissionStanding standing_of(const brindlet_admission::Admission& admission) noexcept;

/// Permissions by level: 0 → 2 (watch), 1 → 6, 2 → 30, 3 → 1, else 2.
brindlet_pipeline::Permissions permissions_for_level(std::uint8_t level) noexcept;
/// A guest's role by level: 0 → viewer, 1 → player, 2 → player, 3 → owner, else viewer.
brindlet_pipeline::Role guest_role_for_level(std::uint8_t level) noexcept;

/// The role, permissions and guest grant of an admitted session. The owner:
/// permissions 31 and role owner. A person: permissions by level, role owner.
/// A guest: permissions by level and the guest's role by level, never owner
/// (a guest at a level that would be the owner's is a viewer), with a
/// `GuestRecord` for the guest (its id: the gate's person key).
brindlet_pipeline::session_event::Admit admit_for(const brindlet_admission::AdmissionResult& admitted);

/// What `DoorAdmissions` keeps of a confirmed session.
struct DoorSessionRecord {
  /// Microseconds since the program's clock base, plus one.
  std::uint64_t admitted_us = 0;
  AdmissionStanding standing = AdmissionStanding::guest;
  bool not_guest = false;
  bool operator==(const DoorSessionRecord&) const = default;
};

/// The track table's observer for door sessions.
class DoorAdmissions {
 public:
  /// `clock_us`: microseconds since the program's clock base (the media clock).
  DoorAdmissions(std::shared_ptr<SharedAdmissions> admissions, std::function<std::uint64_t()> clock_us);

  /// Confirms a new session: `Refuse { "not_admitted", "not admitted at the door" }`
  /// when the record's source is not a door admission or no admission is kept
  /// under its key; else records the session and answers its `Admit`. Called
  /// with the track table locked; takes the admissions map's lock, then its own.
  brindlet_pipeline::SessionEvent decide(brindlet_pipeline::SessionId id, const SessionRecord& record);

  /// The record of a confirmed session, if any.
  std::optional<DoorSessionRecord> record(brindlet_pipeline::SessionId id) const;
  /// Forgets a session's record.
  void forget(brindlet_pipeline::SessionId id);

  const std::shared_ptr<SharedAdmissions>& admissions() const { return admissions_; }

 private:
  std::shared_ptr<SharedAdmissions> admissions_;
  std::function<std::uint64_t()> clock_us_;
  mutable std::mutex mutex_;
  struct SessionIdHash {
    std::size_t operator()(brindlet_pipeline::SessionId id) const noexcept {
      return std::hash<std::uint64_t>{}(id.value);
    }
  };
  // Found by number on every join; nothing needs them in order.
  std::unordered_map<brindlet_pipeline::SessionId, DoorSessionRecord, SessionIdHash> sessions_;
};

}  // namespace brindlet_app_host::session
