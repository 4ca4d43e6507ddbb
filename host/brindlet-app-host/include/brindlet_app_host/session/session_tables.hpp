// The program's tables of viewer sessions, all under one mutex (the program
// state's): the live sessions, each person's and each visit's current session,
// the visits kept for their grace period after their session dropped, and the
// sessions the program itself is closing.
#pragma once

#include "brindlet_pipeline/track_table.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace brindlet_app_host::session {

/// A running viewer session as the program reaches it.
struct LiveSession {
  /// Closes the session for the reason (the session's own close with the
  /// reason's close code). Any thread; never waits.
  std::function<void(brindlet_pipeline::EndReason)> close;
  std::optional<std::string> person;
  /// The display rate the picture follows (Hz); 0: none.
  std::uint32_t display_rate = 0;
};

/// A visit whose session dropped by itself, kept for the grace period.
struct KeptVisit {
  std::string person;
  std::uint64_t stamp = 0;
  /// The gate already forgot the visit (its viewer left of their own accord):
  /// only the person's row waits out the grace.
  bool visit_given_back = false;
  bool operator==(const KeptVisit&) const = default;
};

struct SessionTables {
  std::mutex mutex;
  std::map<brindlet_pipeline::SessionId, LiveSession> live;
  std::map<std::string, brindlet_pipeline::SessionId> by_person;
  std::map<std::string, brindlet_pipeline::SessionId> by_visit;
  std::map<std::string, KeptVisit> kept_visits;
  /// Raised by one for every kept visit.
  std::uint64_t visit_stamp = 0;
  std::set<brindlet_pipeline::SessionId> closing;
};

/// The clipboard switches the program remembers for people who left, by person
/// id, under their own lock; a person who arrives again gets theirs back.
struct ClipboardSwitches {
  std::mutex mutex;
  std::map<std::string, bool> by_person;
};

}  // namespace brindlet_app_host::session
