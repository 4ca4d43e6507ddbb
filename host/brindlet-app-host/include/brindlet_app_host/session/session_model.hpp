// What viewer sessions change in the host model: the participants' grants,
// the `people` rows and the moments told to the owner's inbox. The host model
// service reaches these through `SessionModel`; each call takes the model's
// lock, does its part and flushes the model to the participants before it
// returns.
#pragma once

#include "brindlet_admission/admission.hpp"
#include "brindlet_model/host/words.hpp"
#include "brindlet_model/node.hpp"
#include "brindlet_pipeline/track_name.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace brindlet_app_host::session {

/// A participant's grant: who the model shows it as and what it may see.
struct ParticipantGrant {
  /// "owner", or the gate's person key ("f:…", "l:…", …).
  std::string person;
  /// A guest's grant (a link visitor's); the others also get the social part.
  bool guest = false;
  bool social = false;
  /// The admission the grant comes from; the model's grant is derived from it.
  std::optional<brindlet_admission::Admission> admission;
  bool operator==(const ParticipantGrant&) const = default;
};

/// One row of the `people` table, as far as sessions read and write it.
struct PersonRow {
  std::string id;
  std::string name;
  std::optional<std::string> face;
  std::optional<std::string> account;
  std::optional<brindlet_model::CameBy> came_by;
  /// The end of an own device's waiting period (Unix ms), if it is in one.
  std::optional<std::int64_t> waiting_until;
  bool point_and_draw = false;
  bool clipboard = false;
  bool microphone = false;
  bool controls_off = false;
  brindlet_model::Level level = brindlet_model::Level::WatchOnly;
  /// Unix ms.
  std::int64_t arrived_at = 0;
  bool operator==(const PersonRow&) const = default;
};

class SessionModel {
 public:
  virtual ~SessionModel() = default;
  /// The hosting scope.
  virtual brindlet_model::Scope scope() const = 0;
  /// Inserts or replaces the session's grant.
  virtual void set_grant(brindlet_pipeline::SessionId session, const ParticipantGrant& grant) = 0;
  virtual void remove_grant(brindlet_pipeline::SessionId session) = 0;
  /// The person's row, if the person is present.
  virtual std::optional<PersonRow> person(const std::string& id) const = 0;
  /// The arrival of an admitted person: replaces the row with the same id or
  /// appends it, drops the person's session entry and pending ask, raises the
  /// view link's viewer count for a link visitor, tells `person.joined`
  /// ({id, name, came_by}, stamped with the arrival time) to the owner's inbox,
  /// rebuilds the model tree.
  virtual void arrive(const PersonRow& row) = 0;
  /// The person leaves (`person.left` for the inbox) at `now_ms`.
  virtual void leave(const std::string& id, std::int64_t now_ms) = 0;
  /// Gives a person back a remembered clipboard switch: sets the row's
  /// clipboard flag and, when the row exists, queues a rights change of the
  /// person for the program and rebuilds the model tree; nothing for a person
  /// without a row.
  virtual void restore_clipboard_switch(const std::string& id, bool on) = 0;
  /// Whether the person may exchange the clipboard now: the host's clipboard
  /// sharing is on and the person's row allows it (the host model's rule).
  /// False for a person without a row.
  virtual bool clipboard_allowed(const std::string& id) = 0;
};

}  // namespace brindlet_app_host::session
