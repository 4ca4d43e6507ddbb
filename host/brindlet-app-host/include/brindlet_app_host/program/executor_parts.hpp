// The command executor's view of the running program: the adapters that let
// `executor::execute` reach the program's own parts (its settings, gate, picture
// plan, model service, track table and sessions), and the `executor::Context`
// that points at them.
//
// `ExecutorParts` is built once the program serves (the session tables and the
// track table exist then) and lives as long as the program's run; the context
// it hands out points into it. Everything here runs on the thread "host", like
// the executor itself, except where a call says otherwise.
#pragma once

#include "brindlet_app_host/clips/service.hpp"
#include "brindlet_app_host/executor/context.hpp"
#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_app_host/program/start_parts.hpp"
#include "brindlet_app_host/run/connections.hpp"
#include "brindlet_app_host/session/session_tables.hpp"
#include "brindlet_media_host/track_ops.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host {

/// The program's sessions as the executor ends them: the session tables the
/// session tasks keep (by person, by visit, the live ones and the closing set),
/// the door handles of the live sessions and the track table.
class ProgramSessions final : public executor::Sessions {
 public:
  /// `post`: where the closes run (after the tables' lock is released); when
  /// absent they run at once, still outside the lock.
  ProgramSessions(std::shared_ptr<session::SessionTables> tables, std::shared_ptr<run::LiveSessions> live,
                  std::shared_ptr<brindlet_media_host::TrackTable> table,
                  std::optional<boost::asio::any_io_executor> post);

  void close_person(std::string_view person_id, executor::SessionEnd reason) override;
  void end_by_key(std::string_view visit_key, executor::SessionEnd reason) override;
  /// Closes the door session's live "video.picture" track with `text`; nothing
  /// when the session is not live, has no door handle or that track is not open.
  void close_picture(executor::SessionId session, std::string_view text) override;

  /// Closes session `id` for `reason`: a live session is marked as closed by the
  /// program and closed by its own close; one the tables do not know is ended
  /// in the track table instead.
  void close(executor::SessionId id, executor::SessionEnd reason);

 private:
  std::shared_ptr<session::SessionTables> tables_;
  std::shared_ptr<run::LiveSessions> live_;
  std::shared_ptr<brindlet_media_host::TrackTable> table_;
  std::optional<boost::asio::any_io_executor> post_;
};

/// The track table as the executor changes it. The table keeps no list of its
/// sessions for outsiders, so the sessions to look at come from `known`.
class ProgramTracks final : public executor::TrackOps {
 public:
  /// `known`: the sessions the program knows, in any order; `person_sessions`:
  /// the sessions of one person (the person's id as the model names it);
  /// `clipboard_allowed`: whether the host model lets the person exchange the
  /// clipboard (asked before the table is locked); absent: nobody may.
  /// `input_core`: the host can post input events, so a session raised to
  /// input rights gets its "input" track (as at its admission).
  ProgramTracks(std::shared_ptr<brindlet_media_host::TrackTable> table,
                std::function<std::vector<executor::SessionId>()> known,
                std::function<std::vector<executor::SessionId>(std::string_view)> person_sessions,
                std::function<bool(std::string_view)> clipboard_allowed = {}, bool input_core = false);

  /// Of the known sessions, those subscribed to any video tier (a `video`
  /// track with a variant, "video.picture" included), in session order; each
  /// one's "video.picture" subscription, where it has one, is closed in the
  /// table with `cause` and told to its family.
  std::vector<executor::SessionId> unsubscribe_pictures(std::string_view cause) override;
  /// The person's sessions get the permissions of `level`, without the input
  /// rights when `controls_off`, with the clipboard's when the model allows it;
  /// what they may no longer hold is closed, and a session that may now give
  /// input is subscribed to "input" when the host has an input core.
  void rights_changed(std::string_view person_id, executor::Level level, bool controls_off) override;
  void maintain(std::string_view family) override;

 private:
  std::shared_ptr<brindlet_media_host::TrackTable> table_;
  std::function<std::vector<executor::SessionId>()> known_;
  std::function<std::vector<executor::SessionId>(std::string_view)> person_sessions_;
  std::function<bool(std::string_view)> clipboard_allowed_;
  bool input_core_ = false;
};

/// The host model behind the model service's mutex. Every call flushes the
/// service before it releases the mutex; a change of the host tree also runs
/// `refresh_model` (still under the mutex), when given.
class ProgramModel final : public executor::ModelPart {
 public:
  ProgramModel(std::shared_ptr<HostModelService> service, std::function<void()> refresh_model);

  std::vector<Rights> people_rights() override;
  std::optional<brindlet_model::PersonRow> person_row(std::string_view person_id) override;
  /// The clip's link becomes `failed` (its audience kept); nothing for a clip
  /// the list does not have. The code itself has no place in the clip's record.
  void set_clip_link_failed(std::string_view clip_id, std::string_view code) override;
  std::optional<std::optional<brindlet_model::Size>> rewind_size() override;
  std::optional<brindlet_model::Size> rewind_kept() override;
  std::vector<std::string> never_recorded() override;
  std::optional<brindlet_model::ClipEntry> clip(std::string_view clip_id) override;
  /// Stored as the folder's files and bytes (megabytes × 2^20) when the count
  /// or the megabytes differ from the stored ones.
  void clips_counted(std::uint64_t count, std::uint64_t megabytes) override;

 private:
  std::shared_ptr<HostModelService> service_;
  std::function<void()> refresh_model_;
};

/// What the program does for the executor's share requests. An absent callable
/// makes its request do nothing.
struct ShareCalls {
  /// Restart the share with this source (the share source restart).
  std::function<void(const brindlet_model::outcome::ShareSource&)> set_source;
  /// Build the picture again after a failure.
  std::function<void()> retry;
  /// Keep (true) or drop the source list watch and its pictures.
  std::function<void(bool)> sources_watched;
  std::function<void(const brindlet_model::outcome::SignSurfaces&)> sign_surfaces;
  std::function<void(brindlet_model::Permission, bool)> ask_permission;
  std::function<void()> check_capture_permission;
  std::function<void()> refresh_sound_target;
  std::function<void(std::string_view, bool)> set_voice_into;
};

/// `executor::Share` over the program's callables.
class CallShare final : public executor::Share {
 public:
  explicit CallShare(ShareCalls calls) : calls_(std::move(calls)) {}
  void set_source(const brindlet_model::outcome::ShareSource& source) override;
  void retry() override;
  void sources_watched(bool watched) override;
  void sign_surfaces(const brindlet_model::outcome::SignSurfaces& surfaces) override;
  void ask_permission(brindlet_model::Permission which, bool automatic) override;
  void check_capture_permission() override;
  void refresh_sound_target() override;
  void set_voice_into(std::string_view person_id, bool on) override;

 private:
  ShareCalls calls_;
};

/// What the program gives to build its executor parts.
struct ExecutorInputs {
  /// The start's parts: settings, gate, picture plan, idle limit, model
  /// service and track gate. Required.
  std::shared_ptr<StartParts> parts;
  /// The track table behind its mutex (`shared_track_table`). Required.
  std::shared_ptr<brindlet_media_host::TrackTable> table;
  /// The session tables the session tasks keep (the program state's). Required.
  std::shared_ptr<session::SessionTables> sessions;
  /// The clipboard switches the sessions give back to people who arrive
  /// again; absent: the executor remembers none.
  std::shared_ptr<session::ClipboardSwitches> clipboard_switches;
  /// The door handles of the live sessions; absent: no picture track is
  /// closed at the doors.
  std::shared_ptr<run::LiveSessions> live;
  /// The thread "host"'s runtime, where session closes are posted; absent:
  /// they run at once.
  std::optional<boost::asio::any_io_executor> post;
  ShareCalls share;
  /// Writes the run's ending watch.
  std::function<void(executor::Ending)> end_run;
  /// Told every new hosting scope (the restart memory's keeper).
  std::function<void(brindlet_model::Scope)> scope_changed;
  /// Notifies the activity task that the idle limit changed.
  std::function<void()> wake_activity;
  /// Rebuilds the picture plan after the picture limits changed.
  std::function<void()> refresh_picture;
  /// Rebuilds the host model after its tree changed (under the model mutex).
  std::function<void()> refresh_model;
  /// The data folder; problem reports live beside it.
  std::filesystem::path data_folder;
  /// Where clips go when no folder is chosen.
  std::filesystem::path clips_default_folder;
  /// Wall-clock ms and the media clock; the system's clocks when absent.
  std::function<std::int64_t()> now_ms;
  std::function<std::uint64_t()> media_now_us;
  /// The update part; null when the host has no updater.
  std::shared_ptr<executor::Updater> updater;
  /// Where clip links are made; null: nowhere (a shared clip fails with
  /// "no_server"). Its tasks run on `post`.
  std::shared_ptr<clips::ClipLinks> clip_links;
  /// Wakes the pump (the app in front changed) and the rewind status task (a
  /// rewind update was applied); absent: nobody is woken.
  std::function<void()> wake_pump;
  std::function<void()> wake_rewind_status;
};

/// The executor's adapters over the program, and the context pointing at them.
/// The settings mutex, the view-link state, the activity cell (the idle limit)
/// and the hosting-on flag are the program's own from here on: whoever else
/// reads the settings store or the idle limit takes the mutex kept here.
/// The marks part is the start's marks hub (null without one). The clips part
/// is the start's clip service (its folder, and the clip links when given); the
/// input core and the voice thread stay null. With the start's rewind keeper and the host's
/// runtime (`post`), the rewind settings go to a rewind updater over the keeper
/// and `rewind.clear` empties the keeper.
class ExecutorParts {
 public:
  /// Builds the parts; the view link starts with the gate's link (one kept
  /// from before a restart, else none) and the gate's scope, the idle limit with the start's, the hosting-on flag with
  /// (scope ≠ off).
  explicit ExecutorParts(ExecutorInputs inputs);
  ExecutorParts(const ExecutorParts&) = delete;
  ExecutorParts& operator=(const ExecutorParts&) = delete;

  /// The context for `executor::execute`; valid while this object lives.
  executor::Context& context() { return context_; }

  /// The settings mutex guarding `StartParts::settings`.
  std::mutex& settings_mutex() { return settings_mutex_; }
  /// The idle limit and its wake-up, behind the activity mutex.
  executor::Activity& activity() { return activity_; }
  /// The view link and the hosting scope.
  executor::ViewLinkState& view_link() { return view_link_; }
  /// The program's hosting-on flag (scope ≠ off).
  std::atomic<bool>& hosting_on() { return hosting_on_; }

 private:
  std::shared_ptr<StartParts> parts_;
  std::mutex settings_mutex_;
  executor::Settings settings_;
  executor::PictureTiers tiers_;
  executor::Activity activity_;
  executor::ViewLinkState view_link_;
  std::atomic<bool> hosting_on_{false};
  ProgramSessions sessions_;
  ProgramTracks tracks_;
  ProgramModel model_;
  CallShare share_;
  std::shared_ptr<executor::Updater> updater_;
  executor::RewindPolicy rewind_policy_;
  std::unique_ptr<executor::Timers> rewind_timers_;
  std::shared_ptr<executor::RewindUpdater> rewind_updater_;
  std::unique_ptr<clips::ExecutorClips> clips_;
  executor::Context context_;
};

}  // namespace brindlet_app_host
