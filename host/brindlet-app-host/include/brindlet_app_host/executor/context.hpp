// What the command executor reaches of the running host: the parts it changes,
// each behind its own lock or a narrow interface, so that the executor can run
// against the program and against test doubles alike.
//
// Every part is owned elsewhere (by the program); the context only points at
// them. Optional parts are null when this host has none (no marks overlay, no
// clip server, no voice thread, no input core).
#pragma once

#include "brindlet_app_host/program/picture_plan.hpp"
#include "brindlet_app_host/store/settings.hpp"

#include <brindlet_admission/gate.hpp>
#include <brindlet_model/host/clips.hpp>
#include <brindlet_model/host/outcome.hpp>
#include <brindlet_model/host/state.hpp>
#include <brindlet_pipeline/tiers.hpp>
#include <brindlet_pipeline/track_table.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::executor {

using brindlet_model::Level;
using brindlet_model::ReachMode;
using brindlet_model::Scope;
using brindlet_pipeline::SessionId;
/// Why the executor ends a session (`NotHosting`, `Idle` or `Kicked`).
using SessionEnd = brindlet_pipeline::EndReason;

/// The settings record and its file, behind the settings mutex. Both are the
/// program's own; this only names them together.
struct Settings {
  std::mutex& mutex;
  store::SettingsStore& store;
};

/// The picture plan (the picture tiers and what only the program reads of them)
/// behind its read–write lock: a view of the program's one plan cell
/// (`PlanCell`), which the sessions and the pump read under the same lock.
struct PictureTiers {
  std::shared_mutex& mutex;
  PicturePlan& plan;
};

/// The idle limit behind the activity mutex; `wake` tells the activity task that
/// the limit changed.
struct Activity {
  std::mutex mutex;
  std::optional<std::chrono::seconds> idle_limit;
  std::function<void()> wake;
};

/// The view link and the hosting scope as the program keeps them.
struct ViewLinkState {
  std::mutex mutex;
  std::optional<std::string> link;
  Scope scope = Scope::Off;
};

/// The program's live sessions. Each call takes the program state mutex for its
/// lookup only and closes outside it; none waits.
class Sessions {
 public:
  virtual ~Sessions() = default;
  /// Closes the session of the person `person_id` with `reason`; nothing when the
  /// person has none.
  virtual void close_person(std::string_view person_id, SessionEnd reason) = 0;
  /// Closes the session joined under the gate's visit id `visit_key`; nothing when
  /// there is none.
  virtual void end_by_key(std::string_view visit_key, SessionEnd reason) = 0;
  /// Tells a live session that its "video.picture" subscription is closed, with
  /// `text`; nothing when the session is not live.
  virtual void close_picture(SessionId session, std::string_view text) = 0;
};

/// The executor's part of the track table; each call takes the table's mutex.
class TrackOps {
 public:
  virtual ~TrackOps() = default;
  /// The sessions subscribed to a video tier, closing each one's "video.picture"
  /// subscription in the table with `cause`; answers them in session order.
  virtual std::vector<SessionId> unsubscribe_pictures(std::string_view cause) = 0;
  /// A person's rights changed: their sessions follow `level` and `controls_off`.
  virtual void rights_changed(std::string_view person_id, Level level, bool controls_off) = 0;
  /// Lets the family re-read what it depends on (`Tracks::maintain`).
  virtual void maintain(std::string_view family) = 0;
};

/// The host model as the executor reads and marks it; each call takes the model
/// service's mutex and flushes before releasing it.
class ModelPart {
 public:
  virtual ~ModelPart() = default;
  struct Rights {
    std::string id;
    Level level = Level::WatchOnly;
    bool controls_off = false;
    bool operator==(const Rights&) const = default;
  };
  /// Every person's rights, in row order.
  virtual std::vector<Rights> people_rights() = 0;
  /// A copy of the person's `people` row, or none.
  virtual std::optional<brindlet_model::PersonRow> person_row(std::string_view person_id) = 0;
  /// Marks the clip's link as failed with `code`.
  virtual void set_clip_link_failed(std::string_view clip_id, std::string_view code) = 0;
  /// The size of the host model's rewind part: none without a rewind part, else
  /// the chosen size or none.
  virtual std::optional<std::optional<brindlet_model::Size>> rewind_size() = 0;
  /// The size memory lets the host keep (the largest that fits), or none.
  virtual std::optional<brindlet_model::Size> rewind_kept() { return std::nullopt; }
  /// The apps the host model lists as never recorded (empty without a rewind part).
  virtual std::vector<std::string> never_recorded() = 0;
  /// The clip's record from the clip list, or none.
  virtual std::optional<brindlet_model::ClipEntry> clip(std::string_view clip_id) = 0;
  /// The counted clip files of the folder: stored and the model rebuilt when
  /// they differ from the ones it shows.
  virtual void clips_counted(std::uint64_t count, std::uint64_t megabytes) = 0;
};

/// The marks overlay's display setting.
struct MarksDisplay {
  /// Fade time in ms; 0 never fades.
  std::uint32_t fade_ms = 0;
  bool shown = false;
  std::uint8_t marks_switch = 0;
  bool operator==(const MarksDisplay&) const = default;
};

/// The marks hub as the executor changes it (under the hub's mutex).
class Marks {
 public:
  virtual ~Marks() = default;
  virtual std::optional<MarksDisplay> display() = 0;
  /// Stores the setting and gives it to the overlay window.
  virtual void set_display(const MarksDisplay& display) = 0;
  /// Brings every peer up to date again (after a change of fade time).
  virtual void resync_peers() = 0;
  /// Clears the owner's marks at the media time `time_us`.
  virtual void clear_owner(std::uint64_t time_us) = 0;
  /// Stores the person's marks mode (0 may draw, 1 drawing off, 2 squad member),
  /// answering the one stored before; none (and nothing stored) for a person the
  /// hub does not know.
  virtual std::optional<std::uint8_t> set_mode(std::string_view person_id, std::uint8_t mode) = 0;
  /// Ends the person's open strokes at the media time `time_us`.
  virtual void end_strokes(std::string_view person_id, std::uint64_t time_us) = 0;
};

/// The clips service and its link tasks.
class Clips {
 public:
  virtual ~Clips() = default;
  /// The clip server this host is configured with (its address), or none.
  virtual std::optional<std::string> server() const = 0;
  /// Enters `link_id` for the clip in the link table at `now_ms`; false when the
  /// table took no new entry.
  virtual bool enter_link(std::string_view clip_id, std::string_view link_id, std::int64_t now_ms) = 0;
  /// Starts the task that uploads the clip and makes its link (does not wait).
  virtual void start_link(std::string clip_id, std::string link_id, std::optional<brindlet_model::ClipEntry> clip,
                          brindlet_model::Audience audience) = 0;
  /// Starts the task that takes a clip's link off the clip server at `address`.
  virtual void start_removal(std::string clip_id, std::string address) = 0;
  /// Uses `folder` for clips from now on and counts the clip files in it.
  virtual std::pair<std::uint64_t, std::uint64_t> set_folder(const std::filesystem::path& folder) = 0;
};

/// The share and the platform: what the executor hands on unchanged.
class Share {
 public:
  virtual ~Share() = default;
  /// Switch the share to this source (restarting it), or note why it cannot.
  virtual void set_source(const brindlet_model::outcome::ShareSource& source) = 0;
  /// Build the picture again after a failure.
  virtual void retry() = 0;
  /// Keep or drop the source list and its pictures.
  virtual void sources_watched(bool watched) = 0;
  /// Keep the sign's windows out of every capture.
  virtual void sign_surfaces(const brindlet_model::outcome::SignSurfaces& surfaces) = 0;
  /// Ask the operating system for a permission (on a task; does not wait).
  virtual void ask_permission(brindlet_model::Permission which, bool automatic) = 0;
  /// Capture permission check: ask for screen recording when capturing needs it.
  virtual void check_capture_permission() = 0;
  /// Recompute where the share's sound goes.
  virtual void refresh_sound_target() = 0;
  /// Switch a person's voice into this computer.
  virtual void set_voice_into(std::string_view person_id, bool on) = 0;
};

/// The update part, present when an update key is trusted.
class Updater {
 public:
  virtual ~Updater() = default;
  /// Wakes the update check.
  virtual void check() = 0;
  /// Hands the host over to the applier for `version`; none when it is handed
  /// over, else the outcome word ("no_write", "translocated" or "failed").
  virtual std::optional<std::string> hand_over(std::string_view version) = 0;
  /// The hand-over failed with `outcome`: files the "update_failed" report and
  /// shows the failure in the host model's update state.
  virtual void not_handed_over(std::string_view version, std::string_view outcome) = 0;
};

/// How the run ends when the executor asks it to.
enum class Ending : std::uint8_t { Stop, Restart, Update };

/// The executor's view of the running host.
struct Context {
  Settings* settings = nullptr;
  brindlet_admission::SharedGate* gate = nullptr;
  ViewLinkState* view_link = nullptr;
  Sessions* sessions = nullptr;
  TrackOps* tracks = nullptr;
  ModelPart* model = nullptr;
  PictureTiers* tiers = nullptr;
  Activity* activity = nullptr;
  Share* share = nullptr;
  /// Null without a marks overlay.
  Marks* marks = nullptr;
  /// Null without a clips service.
  Clips* clips = nullptr;
  /// Null when no update key is trusted.
  Updater* updater = nullptr;
  /// Drawn from for link ids; the operating system's source when null.
  brindlet_admission::RandomSource* random = nullptr;

  /// The program's hosting-on flag, read by other tasks without a lock.
  std::atomic<bool>* hosting_on = nullptr;
  /// The track gate's hosting-off watch; its receivers hear only of a change.
  std::function<void(bool)> set_hosting_off;
  /// Told every new hosting scope: the restart memory keeps the scope (and the
  /// view link only under everyone) that a restart hands to the next host.
  std::function<void(Scope)> scope_changed;
  /// Rebuilds the picture plan after the picture limits changed.
  std::function<void()> refresh_picture;
  /// The input core's owner-first switch; empty without an input core.
  std::function<void(bool)> set_owner_first;
  /// Remembers one person's clipboard switch, so that the person has it again
  /// at their next arrival; empty: nothing is remembered.
  std::function<void(std::string_view person, bool on)> remember_clipboard;
  /// Raises the voice thread's reconfigure flag; empty without a voice thread.
  std::function<void()> voice_reconfigure;
  /// Empties the rewind buffer (nothing goes to disk); empty without one.
  std::function<void()> rewind_clear;
  /// Takes the rewind settings to the rewind updater (rewind.hpp).
  std::function<void(const brindlet_model::outcome::RewindSettings&)> update_rewind;
  /// Writes the run's ending watch.
  std::function<void(Ending)> end_run;
  /// The data folder; problem reports live beside it.
  std::filesystem::path data_folder;
  /// Where clips go when no folder is chosen.
  std::filesystem::path clips_default_folder;

  /// Wall-clock ms since the Unix epoch (0 before it).
  std::function<std::int64_t()> now_ms;
  /// The media clock (`brindlet_media::now_us`).
  std::function<std::uint64_t()> media_now_us;
};

}  // namespace brindlet_app_host::executor
