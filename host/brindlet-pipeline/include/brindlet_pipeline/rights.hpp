// Rights changes: when a watching person's level changes, or the person switches their
// own controls off or on, the session's permission bits are recomputed and written to
// the track table; every subscription the gate no longer allows is closed (cause
// "rights"), the families and the session are told, `input` opens by itself when input
// has just become allowed and the host can post input, and the program notes since
// when the person has had control.
//
// Locks are taken one after the other, never nested: the program's mutex, the model
// service's mutex, the track table's mutex, the program's mutex again.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "brindlet_model/node.hpp"
#include "brindlet_pipeline/model_service.hpp"
#include "brindlet_pipeline/track_info.hpp"
#include "brindlet_pipeline/track_table.hpp"

namespace brindlet_pipeline {

/// A person's level of control: watch_only, controller, mouse_and_keys.
using brindlet_model::Level;

/// The permission bits of a level: watch_only 0x02, controller 0x06, mouse_and_keys
/// 0x1e; 0x02 at any level with the person's controls off. The clipboard bit is added
/// apart.
[[nodiscard]] Permissions level_bits(Level level, bool controls_off) noexcept;

/// The program's map from person key to the person's session.
using PersonSessions = std::map<std::string, SessionId, std::less<>>;
/// The program's map from person key to the monotonic time since which the person has
/// had a level above watch_only.
using ControlSince = std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>;

/// What a rights change reads and writes, owned by the program.
struct RightsContext {
  std::mutex& program_mutex;          ///< guards `person_sessions` and `control_since`
  const PersonSessions& person_sessions;
  ControlSince& control_since;
  std::function<void()> wake;         ///< the program's waiter, raised after the bookkeeping
  ModelService& model;                ///< the clipboard allowance, and the flush
  bool input_core = false;            ///< the host can post input events
  std::mutex& table_mutex;            ///< the track table's mutex
  Tracks& tracks;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

/// Carries a change of a person's level or controls switch through (nothing is
/// returned; failures are dropped): the person's session gets `level_bits`, plus the
/// clipboard bit when the clipboard allowance holds (the model service flushes before
/// its mutex is released); the track table applies them (`Tracks::apply_rights`);
/// then the control-since time is kept or recorded for a level above watch_only and
/// cleared for watch_only, and the program's waiter is woken. A person without a
/// session changes nothing in the table; the bookkeeping is still done.
void rights_changed(RightsContext& context, std::string_view person_key, Level level, bool controls_off);

}  // namespace brindlet_pipeline
