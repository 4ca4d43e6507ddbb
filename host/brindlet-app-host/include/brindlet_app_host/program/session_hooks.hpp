// How the program's doors meet its sessions: the admission interface every door
// passes to the joins it runs, and the task each admitted session runs until it
// ends. The doors know nothing of what a viewer session does; the program builds
// both from its start parts when it starts serving.
#pragma once

#include "brindlet_app_host/program/start_parts.hpp"
#include "brindlet_app_host/session/admission_gate.hpp"
#include "brindlet_app_host/session/session_tables.hpp"
#include "brindlet_model/node.hpp"
#include "brindlet_media_host/track_ops.hpp"
#include "brindlet_msp_quic/acceptor.hpp"
#include "brindlet_msp_quic/control_sender.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace brindlet_app_host {

/// One session a door's join admitted, as the door hands it on.
struct DoorSession {
  /// "native", "webtransport" or "relay"; names the door in the line that
  /// logs a failed session.
  std::string door;
  brindlet_msp_quic::session::SessionHandle handle;
};

/// What the sessions need of the running program.
struct SessionContext {
  std::shared_ptr<StartParts> parts;
  /// The thread "host"'s runtime, where the session tasks run.
  boost::asio::any_io_executor executor;
  /// Raises the pump's wake-up; never blocks.
  std::function<void()> wake_pump;
  /// The track table with its mutex, shared with the media drivers. Absent:
  /// the hooks move the parts' table (with its families) behind a mutex of
  /// their own and point the parts' `tracks` at it.
  std::shared_ptr<brindlet_media_host::TrackTable> table = nullptr;
  /// The session tables (the program state's) the session tasks keep; absent:
  /// the hooks make their own. The executor ends sessions through them.
  std::shared_ptr<session::SessionTables> tables = nullptr;
  /// How long a visit whose session dropped by itself keeps its person.
  std::chrono::nanoseconds visit_grace = std::chrono::seconds(60);
  /// The gate joins are decided by. Absent: the parts' gate.
  std::shared_ptr<session::AdmissionGate> gate = nullptr;
  /// Called when a watcher joins and when one leaves, so that the picture rate
  /// follows the fastest display watching (`display_follower`). Absent: the
  /// rate follows nobody.
  std::function<void()> follow_fastest_display = nullptr;
  /// The clipboard switches remembered for people, given back at their
  /// arrival; absent: none are.
  std::shared_ptr<session::ClipboardSwitches> clipboard_switches = nullptr;
};

/// The two ends the doors are given.
struct SessionHooks {
  /// Passed to every door and relay leg; asked once per join, inside its
  /// handshake.
  std::shared_ptr<brindlet_msp_quic::Acceptor> acceptor;
  /// Spawned by a door task for every admitted session; runs until the session
  /// has ended and never fails (a failure is logged).
  std::function<boost::asio::awaitable<void>(DoorSession)> session_task;
  /// A person's level or controls switch changed (by person id): the person's
  /// live session gets the permissions of the level in the track table, which
  /// closes the tracks they no longer allow. Any thread; never waits.
  std::function<void(const std::string& person, brindlet_model::Level level, bool controls_off)> rights_changed;
};

/// The program's track table behind its mutex: `context.table` when set;
/// otherwise the parts' table (with its families) is moved behind a new mutex,
/// the parts' `tracks` then points into it, and `context.table` is set. Whoever
/// touches the table afterwards takes that mutex.
std::shared_ptr<brindlet_media_host::TrackTable> shared_track_table(SessionContext& context);

/// Builds the acceptor and the session task over the program's parts.
SessionHooks make_session_hooks(SessionContext context);

/// The program's voice switch by person: every live session of the person (in
/// `tables`) becomes a talker of the voice hub, or stops being one. The hub knows
/// sessions, the microphone switch knows persons. Any thread; takes the tables'
/// mutex, then the hub's, one at a time.
std::function<void(std::string_view person, bool on)> voice_switch(std::shared_ptr<brindlet_voice::VoiceDevices> voice,
                                                                   std::shared_ptr<session::SessionTables> tables);

}  // namespace brindlet_app_host
