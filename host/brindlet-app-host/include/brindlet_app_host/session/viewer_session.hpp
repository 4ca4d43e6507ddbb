// A viewer session's task: from the hand-over of its admission to its end. It
// reflects the viewer into the host (its grant, the person's arrival, the
// program's session tables), opens its first tracks, hands the session to its
// media run until the session ends, then undoes what it did. A visit whose
// session dropped by itself keeps its person for the visit grace period, so
// the viewer can come back without arriving again. A viewer who said goodbye
// keeps the row for that time too, but gives its place back at once: the gate
// forgets the visit, so a view link's room is free for the next viewer.
#pragma once

#include "brindlet_app_host/session/acceptor.hpp"
#include "brindlet_app_host/session/session_marks.hpp"
#include "brindlet_app_host/session/session_model.hpp"
#include "brindlet_app_host/session/session_tables.hpp"
#include "brindlet_app_host/tasks/activity.hpp"
#include "brindlet_msp_quic/control_sender.hpp"
#include "brindlet_pipeline/tiers.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_app_host::session {

/// A session a door started, as its task needs it.
struct ViewerSession {
  /// The session's number in the track table.
  brindlet_pipeline::SessionId id;
  brindlet_msp::Hello hello;
  /// The names of the tracks its `Welcome` offered.
  std::vector<std::string> offered;
  /// The session's own close with a close code (a close frame, then the bye).
  /// Any thread; never waits.
  std::function<void(std::uint8_t code)> close;
  /// The door's own handle on the session; absent in tests that stand in for
  /// the doors.
  std::optional<brindlet_msp_quic::session::SessionHandle> door;
};

/// What the media run is given besides the session.
struct MediaPlan {
  /// The fitted tier ("main" when the chosen one does not fit).
  std::string tier;
  /// Its settings, when the picture plan has them.
  std::optional<brindlet_pipeline::VideoTierConfig> settings;
  std::optional<std::string> video_track;
};

/// Runs one session's media until the session ends (the per-session media
/// driver). The session's close ends it.
class MediaRun {
 public:
  virtual ~MediaRun() = default;
  virtual boost::asio::awaitable<void> run(const ViewerSession& session, const PendingAdmission& admission,
                                           const MediaPlan& plan) = 0;
};

/// The parts of the program that viewer sessions use.
struct SessionProgram {
  /// The thread "host"'s runtime.
  boost::asio::any_io_executor executor;
  std::shared_ptr<Acceptor> acceptor;
  std::shared_ptr<SessionTables> tables = std::make_shared<SessionTables>();
  std::shared_ptr<SessionModel> model;
  std::shared_ptr<MediaRun> media;
  /// Hands the started session to the link the track table holds for it.
  std::function<void(const PendingAdmission&, const ViewerSession&)> attach;
  /// The settings of the tier of this name as it fits the picture plan now,
  /// or none when it does not fit; absent: every tier fits, without settings.
  std::function<std::optional<brindlet_pipeline::VideoTierConfig>(std::string_view tier)> fit_tier;
  /// Raises the pump's wake-up.
  std::function<void()> wake_pump;
  /// Lets the picture rate follow the fastest watching display.
  std::function<void()> follow_fastest_display;
  /// How long a visit that dropped by itself keeps its person.
  std::chrono::nanoseconds visit_grace = std::chrono::seconds(60);
  /// Whether the viewer of `admission` said goodbye before its session ended
  /// (asked once its media run is over); a session that only closed, dropped
  /// or timed out counts as dropped.
  std::function<bool(const PendingAdmission& admission)> said_goodbye;
  /// Unix ms, 0 before the epoch.
  std::function<std::int64_t()> wall_ms;
  /// The marks hub's clock, the media clock its strokes are stamped with
  /// (`brindlet_media::now_us` when absent).
  std::function<std::uint64_t()> marks_now_us;
  /// The host can post input (it has an input core).
  bool input_core = false;
  /// Arms the input core's timer; absent without an input core.
  std::function<void()> arm_input_timer;
  /// The marks hub; absent without one.
  std::shared_ptr<SessionMarks> marks;
  /// The owner's display name, for an owner without a row.
  std::function<std::string()> owner_name;
  /// Switches a person's voice into this computer (on) or takes it out; absent
  /// without a voice playback.
  std::function<void(const std::string& person, bool on)> set_voice_into;
  /// Drops a session's decoder and records from the voice playback and raises
  /// its wake flag; absent without a voice playback.
  std::function<void(brindlet_pipeline::SessionId)> forget_voice;
  /// Clipboard switches remembered for people who left.
  std::shared_ptr<ClipboardSwitches> clipboard_switches;
  /// The activity of people; absent when nothing keeps it.
  std::shared_ptr<tasks::ActivityBook> activity;
};

/// The whole of one session, from taking its pending admission to its end.
/// Errors (the session is closed with code 2 first): "session {} was not
/// admitted by this door", "visit {}: its person has left", "not admitted by
/// the scope: {}".
boost::asio::awaitable<std::expected<void, std::string>> sessions(std::shared_ptr<SessionProgram> program,
                                                                  ViewerSession session);

/// `sessions`, logging a failure as the warning "{door} session: {error}".
boost::asio::awaitable<void> session_task(std::shared_ptr<SessionProgram> program, ViewerSession session,
                                          std::string door);

/// Closes a live session for `reason` (on the runtime, after the tables' lock)
/// and marks it closed by the program; a session that is not live is ended in
/// the track table instead.
void close_session(const std::shared_ptr<SessionProgram>& program, brindlet_pipeline::SessionId id,
                   brindlet_pipeline::EndReason reason);

/// A person's level or controls switch changed: the person's current session
/// (if any) gets the permission bits of the level (`level_bits`) in the track
/// table, which closes what they no longer allow.
void person_rights_changed(SessionProgram& program, const std::string& person, brindlet_model::Level level,
                           bool controls_off);

/// Switches a person's voice into this computer or out of it; nothing without
/// a voice playback.
void set_voice_into(SessionProgram& program, const std::string& person, bool on);

/// Gives an arriving person back the clipboard switch remembered for them, if
/// any.
void restore_clipboard_switch(SessionProgram& program, const std::string& person);

/// Forgets a session: its door-admission record, its voice and its grant; with
/// a visit id, also the visit's admission and the gate's visit.
void forget_session(SessionProgram& program, brindlet_pipeline::SessionId id, const std::optional<std::string>& visit);

/// After the host's last session ended: 2 s and 10 s later, unless a session
/// has come since, gives the memory the ended sessions' threads left behind
/// back to the system (`run::give_back_memory`).
boost::asio::awaitable<void> give_back_when_idle(std::shared_ptr<SessionProgram> program);

/// The visit grace: after `duration`, unless a newer session or grace run took
/// the visit (its stamp changed), the gate forgets the visit, the person
/// leaves and its activity is forgotten.
boost::asio::awaitable<void> visit_grace(std::shared_ptr<SessionProgram> program, std::string visit,
                                         std::string person, std::uint64_t stamp, std::chrono::nanoseconds duration);

}  // namespace brindlet_app_host::session
