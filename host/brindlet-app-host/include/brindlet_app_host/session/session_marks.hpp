// The marks hub as viewer sessions reach it: a person's entry (chip, colour and
// drawing mode) when the person's session starts, and the session's peer, which
// gets the shared marks while the session lives. Each call takes the hub's lock
// for its own duration and never waits for anything else.
#pragma once

#include "brindlet_app_host/session/viewer_rules.hpp"
#include "brindlet_pipeline/track_table.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_app_host::session {

/// A person's entry in the hub.
struct MarksEntry {
  /// The grant's person text ("owner" for the owner).
  std::string key;
  /// The row's face, else the key.
  std::string face;
  std::string name;
  /// `marks_colour` of the face text.
  std::uint32_t colour = 0;
  MarksMode mode = MarksMode::drawing_off;
  bool operator==(const MarksEntry&) const = default;
};

class SessionMarks {
 public:
  virtual ~SessionMarks() = default;
  /// Sets the person's entry, makes sure the person has a slot, and stores the
  /// colour and mode; answers the mode the entry had before (none when new).
  virtual std::optional<MarksMode> set_person(const MarksEntry& entry) = 0;
  /// Finishes every stroke the person's peers hold open at `time_us` (Unix µs),
  /// adds them to the history and queues them to the other peers.
  virtual void end_person_strokes(std::string_view key, std::uint64_t time_us) = 0;
  /// Finds or adds the session's peer, sets its person key, brings it up to
  /// date and sends it what it lacks.
  virtual void sync_peer(brindlet_pipeline::SessionId session, std::string_view key) = 0;
  /// Removes the session's peer; strokes it held open finish at `time_us`.
  virtual void remove_peer(brindlet_pipeline::SessionId session, std::uint64_t time_us) = 0;
};

}  // namespace brindlet_app_host::session
