// The host's model service: how the host's model reaches every admitted session.
//
// Each session that opens `model.state`, `model.commands` or `facts` (or sends a
// record on a model track) gets a `Participant`: its id in the Model, three outlet
// slots with their queues and counters. The service routes what clients send (records
// the Model runs, commands the program carries out, social commands for the server,
// `session.join`), moves what the Model queues into the participants' slots and sends
// it, holds answers back until the program has carried out the outcomes queued before
// them, and tells the track pipeline which outlets were lost.
//
// One mutex guards everything here together with the program's model-side state (the
// `brindlet_model::Program` the service owns, with the Model inside it). The model and
// facts track families take it for each of their operations; the program's tasks and
// the pump take it themselves. Operations documented "with the mutex held" never take
// it. Outlets only enqueue, so no operation waits while the mutex is held, and the
// program is never called from here except through the seams below, under the mutex.
#pragma once

#include "brindlet_model/core.hpp"
#include "brindlet_model/grant.hpp"
#include "brindlet_model/host/outcome.hpp"
#include "brindlet_model/host/program.hpp"
#include "brindlet_model/host/words.hpp"
#include "brindlet_model/record.hpp"
#include "brindlet_host/social_mirror.hpp"
#include "brindlet_pipeline/family.hpp"
#include "brindlet_pipeline/model_service.hpp"
#include "brindlet_pipeline/outlet.hpp"
#include "brindlet_pipeline/track_info.hpp"
#include "brindlet_pipeline/track_name.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlet_host {

using brindlet_model::ParticipantId;
using brindlet_pipeline::SessionId;

/// The wall-clock time in milliseconds since the Unix epoch; 0 when the clock reads
/// earlier than the epoch. The time the service hands the Model for every record.
[[nodiscard]] std::int64_t now_unix_ms() noexcept;

/// The session as the model families see it: its key, whether it is a guest's, and
/// the guest's 64-bit person key when it carries one.
struct TrackSession {
  SessionId session;
  bool guest = true;
  std::optional<std::uint64_t> person;

  /// From the track table's rights: a session is the owner's side (not a guest) only
  /// when the table gave it the owner's role; sessions not yet admitted and every
  /// guest standing get another role.
  [[nodiscard]] static TrackSession of(const brindlet_pipeline::SessionRights& rights);

  friend bool operator==(const TrackSession&, const TrackSession&) = default;
};

/// One of a participant's three outlets (`model.state`, `model.commands`, `facts`):
/// the track name, the sender and the records waiting for it (the pipeline's
/// `OutletQueue`), plus what the model service keeps per slot. Every field goes back
/// to its empty value when the slot's track closes.
struct OutletSlot : brindlet_pipeline::OutletQueue {
  /// Most records a slot's queue keeps; the oldest go first.
  static constexpr std::size_t queue_limit = 256;

  /// Answers held back until their due count of carried-out outcomes is reached
  /// (commands slot only), oldest first.
  std::deque<std::pair<std::uint64_t, brindlet_model::ModelRecord>> held;
  /// The revision of the last Snapshot or Patch queued, per domain (state slot only).
  std::map<std::string, std::uint64_t, std::less<>> revs;
  /// Set to 15 whenever a Snapshot or Patch is queued; the program's revision
  /// announcements send a "model.revs" fact while it is not 0, lowering it each time.
  std::uint8_t revs_left = 0;
  /// Open records with `fresh` set that arrived for this participant (state slot).
  std::uint64_t resubscribed = 0;

  /// Whether a sender is attached (a lost or closed outlet has none).
  [[nodiscard]] bool has_outlet() const noexcept { return sender != nullptr; }
  /// Every field back to its empty value; the sender is dropped.
  void clear() { *this = OutletSlot{}; }
};

/// One session's presence in the host's model.
struct Participant {
  OutletSlot state;
  OutletSlot commands;
  OutletSlot facts;
  /// The participant's id in the Model; never reused.
  ParticipantId id = 0;
  /// Times one model track closed while the other stayed open.
  std::uint64_t tracks_closed = 0;
};

/// An outlet whose send failed: reported to the pipeline by the next poll.
struct LostOutlet {
  SessionId session;
  brindlet_pipeline::TrackName track;
  std::string error;
};

/// A command the program carries out itself, with the participant that sent it.
struct ProgramCommandEntry {
  ParticipantId participant = 0;
  brindlet_model::ModelRecord::Command command;
};

/// What the program does when a participant leaves the model: it removes its record
/// for the participant id and what depends on it, removes its session entry for the
/// person when no other participant acts for that person, and refreshes the host tree
/// when it removed anything. Called by `ModelService::close` with the mutex held,
/// after the Model forgot the participant and before the source list is brought up to
/// date. Must not take the service's mutex.
class ParticipantEndings {
 public:
  virtual ~ParticipantEndings() = default;
  /// `person` is the forgotten grant's person (empty when none); `person_still_here`
  /// whether another participant of the Model acts for the same person.
  virtual void participant_gone(ParticipantId id, std::string_view person, bool person_still_here) = 0;
};

/// The server side of the model, implemented by the social mirror while the host has
/// a server link. Every call comes with the mutex held and must not take it; each
/// queues what it answers in the Model (the caller flushes).
class SocialRelay {
 public:
  virtual ~SocialRelay() = default;
  /// A participant acknowledged a moment that came from the server; `id` is the
  /// server's id (the participant's without its "s:" prefix).
  virtual void forward_ack(std::string_view id) = 0;
  /// A social command the participant's grant allows: re-report the host's presence
  /// with the current hosting scope, then relay the command to the server. Its answer
  /// comes back later through `answer_later`.
  virtual void relay_command(ParticipantId id, const brindlet_model::ModelRecord::Command& command,
                             brindlet_model::Scope scope) = 0;
  /// `session.join`: joined through the server, or prepared by the Model itself.
  virtual void run_session_join(ParticipantId id, const brindlet_model::ModelRecord::Command& command) = 0;
};

/// Starts a problem report of `kind` with a reason and a source word; the reason is
/// passed as it came (a service's error code) and the starter makes it a report word.
using ReportStarter = std::function<void(std::string_view kind, std::string_view reason, std::string_view source)>;

/// The commands the program carries out outside the Model (answered later through
/// `answer_later`).
[[nodiscard]] bool is_program_command(std::string_view name) noexcept;

class ModelService final : public brindlet_pipeline::ModelService {
 public:
  /// A service over the program's model-side state, whose host state holds the Model.
  /// `clock` stamps the records sent (the media clock).
  explicit ModelService(std::unique_ptr<brindlet_model::Program> program,
                        brindlet_pipeline::MediaClock clock = nullptr);
  ~ModelService() override;

  ModelService(const ModelService&) = delete;
  ModelService& operator=(const ModelService&) = delete;

  /// The one mutex of the host's model.
  [[nodiscard]] std::mutex& mutex() override { return mutex_; }

  // --- the program's side (mutex held) ----------------------------------------------

  /// The program's model-side state.
  [[nodiscard]] brindlet_model::Program& program() { return *program_; }
  /// The Model inside it.
  [[nodiscard]] brindlet_model::Model& model() { return program_->model(); }
  /// What command handlers are given besides the host state (the view-link maker);
  /// the time is set per record.
  [[nodiscard]] brindlet_model::HostContext& host_context() { return context_; }

  /// Installs (or, with null, removes) the seams. With no `SocialRelay` no command is
  /// relayed: the `social` domain's commands are answered "no_server" (bar
  /// `session.join`, the Model's own) and an Ack "s:…" only leaves the inbox.
  void set_endings(std::shared_ptr<ParticipantEndings> endings) { endings_ = std::move(endings); }
  void set_social(std::shared_ptr<SocialRelay> social) { social_ = std::move(social); }
  /// Replaces the social mirror's observer (told every new `social` view) or its
  /// proof signer; the previous one is dropped. Each takes the mutex and flushes, so
  /// neither may be called with it held.
  void set_social_observer(SocialObserver observer);
  void set_proof_signer(ProofSigner signer);
  /// Where failed joins through the service are reported; none: not reported.
  void set_report_starter(ReportStarter starter) { report_starter_ = std::move(starter); }
  /// Woken when outcomes are handed over, a program command is added, or an outlet is
  /// lost during a flush or a release. It must only make the program run soon.
  void set_program_waker(std::function<void()> waker) { program_waker_ = std::move(waker); }
  [[nodiscard]] bool has_program_waker() const noexcept { return static_cast<bool>(program_waker_); }

  /// The grants the program computed for admitted sessions, by session key.
  [[nodiscard]] const std::map<std::uint64_t, brindlet_model::Grant>& grant_overrides() const {
    return grant_overrides_;
  }
  /// Stores the session's grant and, when the session already has a participant,
  /// applies it as a change of rights (a track may open before the program stores it).
  void set_grant_override(SessionId session, brindlet_model::Grant grant);
  /// Forgets the session's stored grant; its participant keeps the grant it has.
  void remove_grant_override(SessionId session) { grant_overrides_.erase(session.value); }

  /// The grant a session gets when the program set none: a guest's grant for
  /// "p" + its person key (16 lower-case hex digits) or, without one, "s" + its
  /// session key in hex; for any other session an empty grant, so that a session
  /// the program has not yet given rights sees and does nothing until it does.
  [[nodiscard]] brindlet_model::Grant grant_for(const TrackSession& session) const;

  /// Outcomes handed to the program and not yet taken by the pump, and the counters
  /// of the answer barrier.
  [[nodiscard]] std::deque<brindlet_model::Outcome>& handed_outcomes() { return handed_outcomes_; }
  [[nodiscard]] std::uint64_t handed() const noexcept { return handed_; }
  [[nodiscard]] std::uint64_t done() const noexcept { return done_; }
  /// The pump carried out every outcome up to `handed` (the count it took with
  /// them): `done` becomes the larger of the two, then `release_due` runs.
  void carried_out(std::uint64_t handed);
  /// Commands the program carries out itself, waiting for the pump.
  [[nodiscard]] std::deque<ProgramCommandEntry>& program_commands() { return program_commands_; }
  /// Outlets lost since the last poll.
  [[nodiscard]] const std::vector<LostOutlet>& lost_outlets() const { return lost_outlets_; }

  /// The session's participant, or nullptr.
  [[nodiscard]] const Participant* find(SessionId session) const;
  /// The same, for the program's tasks that queue into a participant's slots
  /// themselves (they flush or `send_all` after).
  [[nodiscard]] Participant* find(SessionId session);
  /// Calls `visit` for every participant in session-key order; it must not add or
  /// remove participants.
  void for_each_participant(const std::function<void(std::uint64_t session, Participant&)>& visit);
  /// The participants in session-key order.
  [[nodiscard]] const std::map<std::uint64_t, Participant>& participants() const { return participants_; }

  // --- the families' operations (each takes the mutex) ------------------------------

  /// Attaches a participant's `model.state` or `model.commands` outlet, then flushes
  /// and sends every slot. Refuses a non-records outlet ("bad_outlet", "the model
  /// tracks need a records outlet") and any other name ("unknown_track", the name
  /// followed by ": the model has `state` and `commands`"; the participant is made
  /// all the same).
  [[nodiscard]] std::expected<void, brindlet_pipeline::Refusal> open(const TrackSession& session,
                                                                     const brindlet_pipeline::TrackName& track,
                                                                     brindlet_pipeline::Outlet outlet);

  /// Empties the slot of `track`; a participant left with neither model outlet goes
  /// (the Model forgets it, the program's endings run, the source list is brought up
  /// to date and outcomes are handed over), else `tracks_closed` rises.
  void close(SessionId session, const brindlet_pipeline::TrackName& track);

  /// One record a client sent on a model track. Fails only with "malformed" and the
  /// decoding error's text; a kind byte that is no model record, and a record of the
  /// wrong kind for its track, are accepted and dropped.
  [[nodiscard]] std::expected<void, brindlet_pipeline::Refusal> accept_records(
      const TrackSession& session, const brindlet_pipeline::TrackName& track,
      const brindlet_pipeline::TrackRecord& record);

  /// The session's rights changed: its grant is computed again (its override, else
  /// `grant_for`) and, when it differs from the Model's, the participant gets the new
  /// grant, a Domains record and its open domains again; then a flush.
  void rights_changed(const TrackSession& session);

  /// Sends what waits, then reports each lost outlet once: a warning (target "host")
  /// and a `SubscriberLost` event with the failure text as its cause. A participant
  /// whose lost outlet leaves it with no model outlet goes as `close` removes one (the
  /// pipeline closes nothing after a loss); one that still has the other model outlet
  /// keeps the lost slot's name and records until the track is opened again.
  void poll(std::vector<brindlet_pipeline::FamilyEvent>& events);

  // --- with the mutex held ----------------------------------------------------------

  /// Finds or makes the session's participant: a new one takes the next id, its grant
  /// (override or `grant_for`), its Domains record and its person's pending durable
  /// moments.
  Participant& participant(const TrackSession& session);

  /// Hands the Model's outcomes to the program and moves the Model's queued records
  /// into the slots, sending them.
  void flush() override;
  /// Sends every slot's waiting records.
  void send_all();
  /// Appends a record to one slot of the session's participant without sending it,
  /// holding the slot to its 256 records as the flush does (the oldest go, with the
  /// warning). For what the program's tasks queue beside the Model's own records;
  /// the next `send_all` sends it.
  void enqueue(std::uint64_t session, OutletSlot& slot, brindlet_model::ModelRecord record);
  /// Moves held answers whose due count is reached into their queues and sends them.
  void release_due();
  /// The mirror of the service's `social` domain.
  [[nodiscard]] SocialMirror& social_mirror() { return social_mirror_; }
  /// The server link's three events, handed to the mirror; after each the host
  /// state's `social` follows the local domain's value (what `session.join` reads).
  /// The caller flushes.
  void social_link_up(brindlet_link::LinkOutbox outbox);
  void social_record(const brindlet_model::ModelRecord& record);
  void social_link_lost();
  /// A participant's social command, already allowed by its grant, for the service:
  /// answered "no_server" at once without a link (the continuation dropped unrun);
  /// a step-up command first fetches a challenge to sign, but only for a grant that
  /// may widen (an own device still waiting out its period gets no proof signed with
  /// this device's key); `squad.share` and `invite.send` wait while a newer presence
  /// is still to go out; anything else is forwarded.
  static void relay_social_command(SocialMirror& mirror, ParticipantId participant,
                                   const brindlet_model::ModelRecord::Command& command,
                                   AnswerContinuation continuation, brindlet_model::Model& model);
  /// `session.join`, already allowed by the grant: prepared by the Model when the
  /// host can reach the target alone, else relayed to the service with a
  /// continuation that makes the service's answer the join's answer. Failed joins
  /// through the service are reported ("join_failed").
  void run_session_join(ParticipantId participant, const brindlet_model::ModelRecord::Command& command);

  /// Whether the first registered domain that declares `name` is "social"; false
  /// while no `SocialRelay` is installed.
  [[nodiscard]] bool is_social_command(std::string_view name) const;

  /// One line for the host's logs, one entry per participant in session order:
  /// "s{} state {}/{}/{}{} commands {}/{}/{}{} revs {} resubscribed {} tracks closed {}".
  [[nodiscard]] std::string outlets_summary() const;
  /// The line as of the last flush, send or close; readable from any thread without
  /// the mutex (the pump's watchdog asks for it while a stuck pass may hold it).
  [[nodiscard]] std::string outlets_text() const;

  // --- the pipeline's facts side (mutex held) ---------------------------------------

  /// The facts slot of the session's participant, made when new.
  [[nodiscard]] brindlet_pipeline::OutletQueue& facts_outlet(const brindlet_pipeline::SessionRights& rights) override;
  /// Empties the facts slot; the participant stays.
  void close_facts(SessionId session, const brindlet_pipeline::TrackName& track) override;
  /// The host state's rule for the person whose row has the id `person_key`, at the
  /// wall clock's now (`HostState::clipboard_allowed`); false for a session without
  /// a person (the owner's shell) and for anyone whose row is gone.
  [[nodiscard]] bool clipboard_allowed(std::string_view person_key) override;

 private:
  /// Removes a participant whose model tracks are all gone: the Model forgets it, the
  /// program's endings run, the source list is brought up to date, then a flush.
  void remove(std::map<std::uint64_t, Participant>::iterator it);
  void hand_over_outcomes();
  /// Sends one slot; a failure loses its outlet. Gives whether it was lost.
  bool send_slot(std::uint64_t session, OutletSlot& slot);
  void route(std::uint64_t session, Participant& participant, brindlet_model::ModelRecord record);
  void wake_program();
  /// Rebuilds the summary line when it may have changed.
  void note_outlets();

  std::mutex mutex_;
  std::unique_ptr<brindlet_model::Program> program_;
  brindlet_pipeline::MediaClock clock_;
  brindlet_model::HostContext context_;
  std::shared_ptr<ParticipantEndings> endings_;
  std::shared_ptr<SocialRelay> social_;
  ReportStarter report_starter_;
  SocialMirror social_mirror_;
  /// The local `social` revision last copied into the host state.
  std::uint64_t social_synced_rev_ = 0;
  std::map<std::uint64_t, Participant> participants_;
  /// Participant id to session key, for routing the Model's records.
  std::map<ParticipantId, std::uint64_t> sessions_by_id_;
  ParticipantId next_participant_id_ = 0;
  std::map<std::uint64_t, brindlet_model::Grant> grant_overrides_;
  std::vector<LostOutlet> lost_outlets_;
  std::deque<brindlet_model::Outcome> handed_outcomes_;
  std::uint64_t handed_ = 0;
  std::uint64_t done_ = 0;
  std::deque<ProgramCommandEntry> program_commands_;
  std::function<void()> program_waker_;
  /// The summary line, swapped whole; built again only when something it shows may
  /// have changed since (`outlets_dirty_`), as most flushes move nothing.
  std::atomic<std::shared_ptr<const std::string>> outlets_line_{std::make_shared<const std::string>()};
  bool outlets_dirty_ = false;
};

/// The relay the host installs while it has an account: social commands and
/// `session.join` go through the service's mirror in `service`, which must outlive it.
/// Called with the service's mutex held, like every `SocialRelay`.
class MirrorRelay final : public SocialRelay {
 public:
  explicit MirrorRelay(ModelService& service) : service_(service) {}
  void forward_ack(std::string_view id) override;
  void relay_command(ParticipantId id, const brindlet_model::ModelRecord::Command& command,
                     brindlet_model::Scope scope) override;
  void run_session_join(ParticipantId id, const brindlet_model::ModelRecord::Command& command) override;

 private:
  ModelService& service_;
};

/// Answers a command the program carried out itself: under the service's lock queues
/// Answer {id, rev as that participant last got `domain`, result} and flushes.
void answer_later(ModelService& service, ParticipantId participant, std::uint64_t command_id, std::string_view domain,
                  std::expected<brindlet_model::Value, brindlet_model::CommandError> result);

}  // namespace brindlet_host
