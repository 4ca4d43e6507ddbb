// What one pump pass reads and writes, behind narrow interfaces: the model
// service, the track table, the program's share record, the program operations
// the pass hands work to, and problem reports. The program builds one
// `PumpContext` from its parts; tests build one from doubles.
//
// Locks: the pass takes one at a time (the model service's mutex, the program
// state mutex, the track table's inside `TrackPort`) and never holds one while it
// calls the platform or a `ProgramPort` operation, except where a method says so.
#pragma once

#include "brindlet_host/social_mirror.hpp"
#include "brindlet_app_host/platform/host_platform.hpp"
#include "brindlet_app_host/platform/records.hpp"
#include "brindlet_app_host/program/picture_plan.hpp"
#include "brindlet_app_host/pump/pictures.hpp"
#include "brindlet_app_host/pump/share_failure.hpp"
#include "brindlet_app_host/pump/share_state.hpp"
#include "brindlet_app_host/pump/voice.hpp"
#include "brindlet_app_host/pump/window_watch.hpp"

#include <brindlet_admission/social_facts.hpp>
#include <brindlet_model/host/outcome.hpp>
#include <brindlet_model/host/sections.hpp>
#include <brindlet_model/host/words.hpp>
#include <brindlet_pipeline/track_table.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

namespace brindlet_app_host::pump {

using brindlet_model::ProgramCommand;
using brindlet_model::Scope;

/// A command whose work is asynchronous, left by a host-domain command handler.
struct CommandJob {
  std::string name;  ///< "computer.report" goes to problem reports, all others to the account worker
  std::string args;  ///< the arguments, as the handler left them
  std::uint64_t answer_to = 0;
  /// For a command the program carries out itself: the participant its answer goes
  /// to, and the domain that declares the command (its revision rides the answer).
  std::optional<std::uint64_t> participant;
  std::string domain;
  /// The command's arguments as the participant sent them.
  brindlet_model::Value arguments{};
};

/// The values of the host model the pump compares and writes.
struct PumpFacts {
  Scope scope = Scope::Off;
  /// The owner's marks settings; absent where this computer has no marks.
  std::optional<brindlet_model::MarksSettings> marks;
  /// `share.receiving`.
  bool receiving = false;
  /// Whether the shared source may be shown: 0 yes, 2 needs screen recording, 1 not asked.
  std::uint8_t source_answer = 1;
  ShareState share_state = ShareState::none();
  std::optional<Encoder> encoder;
  /// `kept_out_of_picture`: 0 confirmed, 1 supported, 2 failed, 255 none.
  std::uint8_t kept_out = 255;
  /// `share.sources` and `windows_unavailable`; absent while nobody holds the list.
  std::optional<platform::SourceListing> sources;
  std::uint8_t windows_unavailable = 2;
  /// The kept source pictures and icons and what each participant received.
  PictureBook pictures;
  /// The apps that play sound.
  std::vector<platform::SoundApp> sound_apps;
  /// The shared source as the model shows it.
  std::optional<platform::SourceInfo> shared_source;
  /// The people present.
  std::uint64_t people = 0;
  /// A surface of a connected app shows the sign.
  bool sign_attached = false;
  /// The settings' choice that watchers see the sign; absent without settings.
  std::optional<bool> show_sign_to_watchers;
};

/// The host model service as the pump uses it. Every method but `mutex` is called
/// with the mutex held.
class ModelPort {
 public:
  virtual ~ModelPort() = default;
  virtual std::mutex& mutex() = 0;
  virtual PumpFacts& facts() = 0;
  /// Re-renders the host tree after a change (one patch to the participants).
  virtual void refresh_model() = 0;
  /// Moves the host tree's pending commands to the command queue and sends what is
  /// queued; ends every change.
  virtual void flush() = 0;
  /// Appends a command to the host tree's pending commands (moved by `flush`).
  virtual void queue_command(ProgramCommand command) = 0;
  /// Takes the whole command queue into `into` (replacing its content); returns the
  /// queued-commands mark.
  virtual std::uint64_t take_commands(std::vector<ProgramCommand>& into) = 0;
  /// Raises the carried-out mark to `mark` (never lowers it) and releases the answers due.
  virtual void carried_out(std::uint64_t mark) = 0;
  /// Takes the whole job list.
  virtual std::vector<CommandJob> take_jobs() = 0;
  /// The participants that hold `share.sources` of the `host` domain open, in order.
  virtual std::vector<std::uint64_t> sources_watchers() = 0;
  /// Sends one fact to a participant (dropped when its grant does not allow the kind).
  virtual void send_fact(std::uint64_t participant, PictureFact fact) = 0;
  /// A copy of the talk-through group of the settings; none where this computer has
  /// no talk-through (no settings, or no voice output at start).
  virtual std::optional<brindlet_model::TalkThroughSettings> talk_through() = 0;
  /// Writes the voice side's values into the talk-through group where they differ
  /// and refreshes the model once; answers whether anything changed. Nothing where
  /// there is no talk-through group.
  virtual bool set_voice_facts(const VoiceFacts& facts) = 0;
  /// This computer's presence as the service is to know it; none where the host
  /// reports none.
  virtual std::optional<brindlet_host::Presence> presence() { return std::nullopt; }
  /// Hands a changed presence to the service's mirror.
  virtual void report_presence(const brindlet_host::Presence&) {}
};

/// The track table as the pump uses it; each method takes the table's mutex.
class TrackPort {
 public:
  virtual ~TrackPort() = default;
  /// Polls the families and takes every queued event.
  virtual std::vector<brindlet_pipeline::TrackEvent> poll_events() = 0;
  /// Whether any of `sessions` subscribes a picture track other than `video.picture`
  /// (see `receives_picture`); stops at the first that does.
  virtual bool any_receiving(std::span<const std::uint64_t> sessions) = 0;
  /// Lets a family re-read what it depends on.
  virtual void maintain(std::string_view family) = 0;
  /// Whether the table still knows the session.
  virtual bool knows(std::uint64_t session) = 0;
  /// Subscribes a session again; the error's display text on failure.
  virtual std::expected<void, std::string> subscribe(std::uint64_t session, std::string_view track) = 0;
};

/// The last sign the pump showed.
struct SignRecord {
  std::uint64_t people = 0;
  Scope scope = Scope::Off;
  std::uint8_t watchers_see = 0;
  /// The sign's windows; present while the sign is shown.
  std::optional<std::vector<std::uint64_t>> windows;
  std::uint8_t kept_out = 255;
};

/// The program's share record, under the program state mutex.
struct ShareRecord {
  std::optional<platform::SourceInfo> shared;
  /// A newer description of the shared source, left by the shape refresh.
  std::optional<platform::SourceInfo> pending_shape;
  std::optional<ShareFailure> failure;
  ShareRetry retry;
  /// Session id → the tracks it lost when the picture failed.
  std::map<std::uint64_t, std::vector<std::string>> waiting;
  /// A `PauseReason` byte when the shared source ended; 255 none.
  std::uint8_t share_ended = kNoShareEnded;
  /// Sessions the program knows (the live sessions).
  std::set<std::uint64_t> sessions;
  /// The run registered the platform's watchers.
  bool watchers_set = false;
  /// The platform's sound-apps and front-app watches the run registered; dropping
  /// one ends its watch.
  std::shared_ptr<platform::Watch> sound_apps_watch;
  std::shared_ptr<platform::Watch> front_app_watch;
  /// The executor's own-window exclusion result; 255 none.
  std::uint8_t exclusion = 255;
  SignRecord sign;
  /// The watch on the shared window, when one is shared.
  std::shared_ptr<WindowWatch> watch;
  /// When a shared display without a name was last asked for its name.
  std::optional<std::chrono::steady_clock::time_point> last_name_query;
  /// Someone wants source lists: the platform's source watch is registered.
  bool source_watch_active = false;
};

/// The newest source lists the source watcher left, or nothing.
struct SourcesCell {
  std::mutex mutex;
  std::optional<platform::SourceListing> lists;
};

/// The program state mutex and what it guards.
struct ProgramState {
  std::mutex mutex;
  ShareRecord record;
  /// The social facts last written into the admission gate.
  brindlet_admission::AppliedSocial social;
};

/// Where the mirror of the server's social domain leaves its newest snapshot of
/// the social facts for the pump; a newer snapshot replaces one not yet taken.
struct SocialCell {
  std::mutex mutex;
  std::optional<brindlet_admission::SocialSnapshot> facts;
};

/// Where the updater leaves its newest state for the pump, in the model's words;
/// a newer state replaces one not yet taken.
struct UpdateCell {
  std::mutex mutex;
  std::optional<brindlet_model::Update> state;
};

/// The operations of the program the pump hands work to.
class ProgramPort {
 public:
  virtual ~ProgramPort() = default;
  /// Carries out one command (on the thread "host", no lock held).
  virtual void execute(const ProgramCommand& command) = 0;
  /// The scope change a command makes: applies `scope` to the gate, flags and
  /// settings and returns the people it no longer admits. With the model mutex held.
  virtual std::vector<std::string> set_scope(Scope scope) = 0;
  /// Removes those people at `now_ms` (wall clock), ending their sessions. With
  /// the model mutex held.
  virtual void cut(const std::vector<std::string>& people, std::int64_t now_ms) = 0;
  /// Starts a task for one job; the pump does not wait for it.
  virtual void start_job(CommandJob job) = 0;
  /// Starts the share retry timer: after `delay` it clears the pending flag and, when
  /// a failure is still stored, retries the share.
  virtual void start_share_retry(std::chrono::milliseconds delay) = 0;
  /// Closes a session's subscription of a track with `text`. Called with no lock
  /// held; it may take the track table's mutex and the session's own.
  virtual void close_subscription(std::uint64_t session, const std::string& track, std::string_view text) = 0;
  /// Builds everything that depends on the shared source again for `source`.
  virtual void restart_share_source(const platform::SourceInfo& source) = 0;
  /// Recomputes what the sound capture takes.
  virtual void refresh_sound_target() = 0;
  /// Asks for the front app on a blocking pool and applies it.
  virtual void note_front_app_later() = 0;
};

/// Problem reports.
class ReportPort {
 public:
  virtual ~ReportPort() = default;
  /// Starts a report of `kind` with a reason and a source word (each already clean).
  virtual void new_report(std::string_view kind, std::string_view reason, std::string_view source) = 0;
};

/// The picture plan behind its reader-writer lock (the program's one cell).
using brindlet_app_host::PlanCell;

/// One entry of the process-wide list of encoder outcomes.
struct EncoderOutcome {
  std::uint8_t codec = 1;
  std::uint8_t backend = 0;
  std::optional<std::string> error;
};

/// The process-wide encoder outcomes under their mutex.
struct EncoderOutcomes {
  std::mutex mutex;
  std::vector<EncoderOutcome> list;
};

/// Everything one pass uses. Optional parts are null where the program has none.
struct PumpContext {
  PumpContext(ModelPort& model_port, TrackPort& track_port, ProgramState& program_state, ProgramPort& program_port,
              ReportPort& report_port)
      : model(model_port), tracks(track_port), state(program_state), program(program_port), reports(report_port) {}

  ModelPort& model;
  TrackPort& tracks;
  ProgramState& state;
  ProgramPort& program;
  ReportPort& reports;
  platform::HostPlatform* platform = nullptr;
  PlanCell* plan = nullptr;
  EncoderOutcomes* encoder_outcomes = nullptr;
  /// The running capture's blocked code, when a capture runs.
  const std::atomic<std::uint8_t>* capture_blocked = nullptr;
  /// The presence the social phase last reported: a new report goes only when the
  /// view differs from it.
  std::optional<brindlet_host::Presence> reported_presence;
  /// The base delay of share retries.
  std::chrono::milliseconds retry_base{2000};
  /// Raised by the host sign's Stop, taken by the next pass.
  std::atomic<bool>* stop_flag = nullptr;
  /// Raised to flip whether the owner draws marks.
  std::atomic<bool>* marks_toggle = nullptr;
  /// Raised by the front-app watcher.
  std::atomic<bool>* front_app_changed = nullptr;
  /// Raised by the sound-apps watcher.
  std::atomic<bool>* sound_apps_changed = nullptr;
  /// The source pictures worker's finished results, when it runs.
  std::function<std::vector<PictureResult>()> take_picture_results;
  /// Hands the source pictures worker new lists to make pictures of, when it runs.
  std::function<void(const platform::SourceListing& lists)> give_picture_lists;
  /// Lets the input core follow the shared source's geometry; called on every
  /// pass with the shared source (none while nothing is shared), so that a moved
  /// or resized source reaches the input core within one pass. An unchanged
  /// source only compares. Empty without an input core.
  std::function<void(const std::optional<platform::SourceInfo>& source)> set_input_geometry;
  /// Raises the pump's wake-up (any thread).
  std::function<void()> wake_pump;
  /// Runs a one-shot job on the runtime's blocking pool.
  std::function<void(std::function<void()> job)> spawn_blocking;
  /// Raised by the source watch and the screen-recording grant; cleared when a
  /// fetch starts or nobody wants lists.
  std::atomic<bool>* sources_changed = nullptr;
  /// Set while a source fetch runs.
  std::shared_ptr<std::atomic<bool>> watcher_running;
  /// Where the source fetch leaves its lists.
  std::shared_ptr<SourcesCell> sources_cell;
  /// The social facts for the admission gate, and the gate; without either the
  /// `social` phase leaves the gate as it is.
  std::shared_ptr<SocialCell> social_cell;
  brindlet_admission::SharedGate* gate = nullptr;
  /// The updater's newest state, where the program has an updater, and how it
  /// reaches the host model (called with the model service's mutex held; it
  /// refreshes the tree when the state changed). Without the cell the `update`
  /// phase does nothing.
  std::shared_ptr<UpdateCell> update_cell;
  std::function<void(brindlet_model::Update)> set_update_state;
  /// Ends the session joined under a gate's visit id with `Kicked` (no lock held);
  /// nothing when there is none.
  std::function<void(std::string_view visit_id)> end_visit;
  /// The voice device thread, where a voice output was offered at start; without
  /// it the `facts.voice` phase does nothing.
  std::shared_ptr<VoicePort> voice;
  /// What the sound capture takes, and this process's id, for the voice request's
  /// `capture`; without the cell the request says nothing is captured.
  const SoundCell* sound = nullptr;
  pid_t self = 0;
};

}  // namespace brindlet_app_host::pump
