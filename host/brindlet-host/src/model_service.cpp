// Participants, their lifecycle and the routing of what clients send.
#include "brindlet_host/model_service.hpp"

#include <brindlet_link/queue.hpp>

#include "log.hpp"

#include "brindlet_media/clock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace brindlet_host {

namespace bm = brindlet_model;
namespace bp = brindlet_pipeline;

namespace {

constexpr std::string_view state_track = "model.state";
constexpr std::string_view commands_track = "model.commands";

}  // namespace

// Wall-clock milliseconds since 1970, so the value can jump either way when the system clock is
// set. A clock before 1970 gives 0, not a negative number.
std::int64_t now_unix_ms() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

TrackSession TrackSession::of(const bp::SessionRights& rights) {
  return TrackSession{rights.session, rights.role != bp::Role::owner, rights.person};
}

// Matches whole names, case included. `accept_records` asks this before it looks for a social
// owner, so a name listed here goes to the program even when the social domain declares it.
bool is_program_command(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 7> names{"account.sign_out",   "device.stop_linking",
                                                         "device.make_account", "device.enter_code",
                                                         "watching.set",       "device.recover",
                                                         "computer.report"};
  return std::find(names.begin(), names.end(), name) != names.end();
}

ModelService::ModelService(std::unique_ptr<bm::Program> program, bp::MediaClock clock)
    : program_(std::move(program)), clock_(clock != nullptr ? clock : &brindlet_media::now_us) {}

ModelService::~ModelService() = default;

// An owner gets the default grant. A guest's grant is keyed by person when one is known, so two
// sessions of one person share it, and by session otherwise. Person 42 gives `p000000000000002a`,
// session 42 gives `s2a`; the first letter keeps the two kinds apart.
bm::Grant ModelService::grant_for(const TrackSession& session) const {
  if (!session.guest) return bm::Grant{};
  const std::string person = session.person ? fmt::format("p{:016x}", *session.person)
                                            : fmt::format("s{:x}", session.session.value);
  return bm::host::guest_grant(person);
}

// The override is stored even when the session has no participant yet; `participant` picks it up
// when it makes one. For a participant already present, the model is told only if the grant
// differs from the one held.
void ModelService::set_grant_override(SessionId session, bm::Grant grant) {
  auto stored = grant_overrides_.insert_or_assign(session.value, std::move(grant)).first;
  const auto it = participants_.find(session.value);
  if (it == participants_.end()) return;
  const bm::Participant* held = model().participant(it->second.id);
  if (held != nullptr && held->grant == stored->second) return;
  model().rights_changed(it->second.id, stored->second.clone());
  flush();
}

// Finds the session's participant or makes it on first use, so `open`, `accept_records` and
// `facts_outlet` may come in any order. The rights in `session` count only at creation. The
// reference stays valid while other sessions come and go, since `std::map` nodes do not move.
Participant& ModelService::participant(const TrackSession& session) {
  const std::uint64_t key = session.session.value;
  if (auto it = participants_.find(key); it != participants_.end()) return it->second;
  const ParticipantId id = next_participant_id_++;
  const auto override_grant = grant_overrides_.find(key);
  bm::Grant grant = override_grant != grant_overrides_.end() ? override_grant->second.clone() : grant_for(session);
  const std::string person = grant.person;
  bm::Model& m = model();
  m.add_participant(id, std::move(grant));
  // Moments still pending for this person are sent to the new participant, once the model knows
  // the id they are addressed to.
  for (const bm::ModelRecord::Moment& moment : m.moment_store().pending(person)) m.send_moment(id, moment);
  outlets_dirty_ = true;
  Participant& made = participants_[key];
  made.id = id;
  sessions_by_id_[id] = key;
  return made;
}

const Participant* ModelService::find(SessionId session) const {
  const auto it = participants_.find(session.value);
  return it == participants_.end() ? nullptr : &it->second;
}

// The caller may change what it gets, so the outlets are marked dirty up front; the const overload
// leaves the mark alone.
Participant* ModelService::find(SessionId session) {
  const auto it = participants_.find(session.value);
  if (it == participants_.end()) return nullptr;
  outlets_dirty_ = true;
  return &it->second;
}

void ModelService::for_each_participant(const std::function<void(std::uint64_t, Participant&)>& visit) {
  if (!participants_.empty()) outlets_dirty_ = true;
  for (auto& [session, p] : participants_) visit(session, p);
}

// The outlet's class is checked before the lock and before a participant is made, so a wrong
// outlet changes nothing. Opening the same track again replaces the sender in its slot.
std::expected<void, bp::Refusal> ModelService::open(const TrackSession& session, const bp::TrackName& track,
                                                    bp::Outlet outlet) {
  if (outlet.outlet_class() != bp::OutletClass::records) {
    return std::unexpected(bp::Refusal{"bad_outlet", "the model tracks need a records outlet", std::nullopt});
  }
  std::lock_guard lock(mutex_);
  Participant& p = participant(session);
  OutletSlot* slot = track.text() == state_track      ? &p.state
                     : track.text() == commands_track ? &p.commands
                                                      : nullptr;
  if (slot == nullptr) {
    return std::unexpected(bp::Refusal{
        "unknown_track", fmt::format("{}: the model has `state` and `commands`", track.text()), std::nullopt});
  }
  slot->track = track;
  slot->sender = outlet.take_records();
  outlets_dirty_ = true;
  flush();
  send_all();
  return {};
}

// Keeps the participant while either track still has an outlet; a facts outlet alone does not keep
// it. With both tracks open, closing `model.commands` clears that slot and counts it, and closing
// `model.state` afterwards removes the participant. An unknown session is ignored.
void ModelService::close(SessionId session, const bp::TrackName& track) {
  std::lock_guard lock(mutex_);
  const auto it = participants_.find(session.value);
  if (it == participants_.end()) return;
  Participant& p = it->second;
  outlets_dirty_ = true;
  if (track.text() == state_track) p.state.clear();
  if (track.text() == commands_track) p.commands.clear();
  if (p.state.has_outlet() || p.commands.has_outlet()) {
    ++p.tracks_closed;
    note_outlets();
    return;
  }
  remove(it);
}

// Takes the participant out of the service, then out of the model. The erase invalidates `it`, so
// the id is copied first; likewise the person is read from the model before the model drops the
// participant.
void ModelService::remove(std::map<std::uint64_t, Participant>::iterator it) {
  // The participant goes, its facts outlet with it.
  const ParticipantId id = it->second.id;
  participants_.erase(it);
  outlets_dirty_ = true;
  sessions_by_id_.erase(id);
  bm::Model& m = model();
  std::string person;
  if (const bm::Participant* held = m.participant(id)) person = held->grant.person;
  m.remove_participant(id);
  m.update_watches();
  // One person may hold several sessions. The leaving one is already out of the map, so a match
  // here is another session of the same person, and the endings are told so.
  bool still_here = false;
  for (const auto& [key, other] : participants_) {
    const bm::Participant* held = m.participant(other.id);
    if (held != nullptr && held->grant.person == person) {
      still_here = true;
      break;
    }
  }
  if (endings_) endings_->participant_gone(id, person, still_here);
  program_->refresh_sources();
  // What the endings and the refresh published goes out now, with the outcomes.
  flush();
}

// An override set for the session wins over the new rights, so a role change leaves such a grant
// as it is. A session without a participant is skipped; its grant is worked out when `participant`
// makes one.
void ModelService::rights_changed(const TrackSession& session) {
  std::lock_guard lock(mutex_);
  const auto it = participants_.find(session.session.value);
  if (it == participants_.end()) return;
  const auto override_grant = grant_overrides_.find(session.session.value);
  bm::Grant grant = override_grant != grant_overrides_.end() ? override_grant->second.clone() : grant_for(session);
  const bm::Participant* held = model().participant(it->second.id);
  if (held != nullptr && held->grant == grant) return;
  model().rights_changed(it->second.id, std::move(grant));
  flush();
}

namespace {

bool is_declared_social(const bm::Model& model, std::string_view name) {
  const bm::Domain* owner = model.command_domain(name);
  return owner != nullptr && owner->name == SocialMirror::domain_name;
}

}  // namespace

void ModelService::set_social_observer(SocialObserver observer) {
  std::lock_guard lock(mutex_);
  social_mirror_.observer = std::move(observer);
  flush();
}

void ModelService::set_proof_signer(ProofSigner signer) {
  std::lock_guard lock(mutex_);
  social_mirror_.proof_signer = std::move(signer);
  flush();
}

namespace {

/// The host state's copy of the local `social` value, brought up to the model's.
void sync_social(bm::Program& program, std::uint64_t& synced_rev) {
  const bm::Domain* social = program.model().domain(SocialMirror::domain_name);
  // The revision stands in for comparing values: with `synced_rev` at 7 and the domain at 7
  // nothing is copied, at 8 the whole value is.
  if (social == nullptr || social->rev == synced_rev) return;
  synced_rev = social->rev;
  program.host_state().social = *social->value;
}

}  // namespace

void ModelService::social_link_up(brindlet_link::LinkOutbox outbox) { social_mirror_.link_up(std::move(outbox)); }

// The mirror goes first: it writes the new value into the model, and the sync copies it from
// there.
void ModelService::social_record(const bm::ModelRecord& record) {
  social_mirror_.apply_record(record, model());
  sync_social(*program_, social_synced_rev_);
}

void ModelService::social_link_lost() {
  social_mirror_.link_lost(model());
  sync_social(*program_, social_synced_rev_);
}

bool ModelService::is_social_command(std::string_view name) const {
  if (!social_) return false;
  const bm::Domain* owner = program_->model().command_domain(name);
  return owner != nullptr && owner->name == "social";
}

// Decodes and sorts the record before taking the lock. An unknown kind, or a kind on the wrong
// track, is dropped yet counts as accepted; other decoding errors are refused as malformed.
// Commands belong on `model.commands`; opens, closes and acks on `model.state`.
std::expected<void, bp::Refusal> ModelService::accept_records(const TrackSession& session, const bp::TrackName& track,
                                                              const bp::TrackRecord& record) {
  auto decoded = bm::ModelRecord::decode(record.kind, record.body);
  if (!decoded) {
    if (decoded.error().kind == bm::RecordError::Kind::UnknownKind) return {};
    return std::unexpected(bp::Refusal{"malformed", decoded.error().to_text(), std::nullopt});
  }
  const bm::ModelRecord& got = *decoded;
  const bool command = got.get_if<bm::ModelRecord::Command>() != nullptr;
  const bool state_kind = got.get_if<bm::ModelRecord::Open>() != nullptr ||
                          got.get_if<bm::ModelRecord::Close>() != nullptr ||
                          got.get_if<bm::ModelRecord::Ack>() != nullptr;
  if (!((track.text() == commands_track && command) || (track.text() == state_track && state_kind))) return {};

  std::lock_guard lock(mutex_);
  Participant& p = participant(session);
  const ParticipantId id = p.id;
  // A fresh open is only counted and logged here; `run_record` below still carries it out. With no
  // revision noted for the domain the log says `None`, with revision 12 it says `Some(12)`.
  if (const auto* open = got.get_if<bm::ModelRecord::Open>(); open != nullptr && open->fresh) {
    ++p.state.resubscribed;
    outlets_dirty_ = true;
    const auto rev = p.state.revs.find(open->domain);
    const std::string behind = rev == p.state.revs.end() ? std::string("None") : fmt::format("Some({})", rev->second);
    log::warn("model", fmt::format("s{} took '{}' again: its copy stayed behind revision {} (resync {})",
                                   session.session.value, open->domain, behind, p.state.resubscribed));
  }
  context_.now = now_unix_ms();
  bm::Model& m = model();
  if (const auto* ack = got.get_if<bm::ModelRecord::Ack>(); ack != nullptr && ack->id.starts_with("s:")) {
    if (social_) social_->forward_ack(std::string_view(ack->id).substr(2));
    // The local ack keeps the `s:`, because the mirror's `pass_on` stores and delivers the
    // service's moments under the prefixed id.
    m.ack(id, ack->id);
  } else if (const auto* cmd = got.get_if<bm::ModelRecord::Command>()) {
    const bool program_side = is_program_command(cmd->name);
    const bool join = cmd->name == "session.join" && social_;
    const bool social = !program_side && !join && is_social_command(cmd->name);
    if (program_side || join || social) {
      // These three routes bypass `run_record`, so the command is checked here before it is handed
      // on. A refusal is queued at once; a command that passes gets its answer later.
      auto allowed = m.check_command(id, cmd->name, cmd->if_rev);
      if (!allowed) {
        m.queue_answer(id, cmd->id, std::unexpected(std::move(allowed.error())));
      } else if (program_side) {
        // The command is copied, as the decoded record ends with this call. It is queued before
        // the waker runs, so a program that looks at once finds it.
        program_commands_.push_back(ProgramCommandEntry{id, *cmd});
        wake_program();
      } else if (join) {
        social_->run_session_join(id, *cmd);
      } else {
        social_->relay_command(id, *cmd, program_->host_state().hosting.scope);
      }
    } else if (!social_ && cmd->name != "session.join" && is_declared_social(m, cmd->name)) {
      // Nothing relays it to the service: refused as if the link were down.
      auto allowed = m.check_command(id, cmd->name, cmd->if_rev);
      if (!allowed) {
        m.queue_answer(id, cmd->id, std::unexpected(std::move(allowed.error())));
      } else {
        m.queue_answer_rev(id, cmd->id, SocialMirror::domain_name, std::unexpected(bm::CommandError{"no_server", {}}));
      }
    } else {
      bm::Model::run_record(*program_, id, got, context_);
    }
  } else {
    bm::Model::run_record(*program_, id, got, context_);
  }
  flush();
  return {};
}

bp::OutletQueue& ModelService::facts_outlet(const bp::SessionRights& rights) {
  return participant(TrackSession::of(rights)).facts;
}

void ModelService::close_facts(SessionId session, const bp::TrackName&) {
  const auto it = participants_.find(session.value);
  if (it == participants_.end()) return;
  it->second.facts.clear();
  note_outlets();
}

bool ModelService::clipboard_allowed(std::string_view person_key) {
  return program_->host_state().clipboard_allowed(person_key, now_unix_ms());
}

// The mark only moves forward, whatever order the calls come in: at 7, a late 5 leaves it at 7.
void ModelService::carried_out(std::uint64_t handed) {
  done_ = std::max(done_, handed);
  release_due();
}

void ModelService::wake_program() {
  if (program_waker_) program_waker_();
}

// Brings in a result worked out apart from `accept_records`. It takes the service's mutex itself,
// and it flushes so that the answer does not wait for the next client record.
void answer_later(ModelService& service, ParticipantId participant, std::uint64_t command_id, std::string_view domain,
                  std::expected<bm::Value, bm::CommandError> result) {
  std::lock_guard lock(service.mutex());
  service.model().queue_answer_rev(participant, command_id, domain, std::move(result));
  service.flush();
}

}  // namespace brindlet_host
