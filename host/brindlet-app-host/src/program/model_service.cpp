#include "brindlet_app_host/program/model_service.hpp"

#include "brindlet_app_host/program/model_program.hpp"
#include "brindlet_app_host/program/seams.hpp"
#include "brindlet_app_host/program/social_observer.hpp"

#include <brindlet_model/utf8.hpp>

namespace brindlet_app_host {

namespace bp = brindlet_pipeline;

namespace {

// The last model session acting for a person closed: the entry kept to tell that
// person why the host ended its session has no reader left.
class KeptEntryEndings final : public brindlet_host::ParticipantEndings {
 public:
  explicit KeptEntryEndings(brindlet_model::Program& program) : program_(program) {}

  void participant_gone(brindlet_model::ParticipantId, std::string_view person, bool person_still_here) override {
    if (person_still_here || person.empty()) return;
    if (program_.remove_session_entry(person)) program_.refresh_model();
  }

 private:
  // Owned by the model service that owns these endings.
  brindlet_model::Program& program_;
};

}  // namespace

void HostModelService::social_changed(const brindlet_model::SocialRoot& root) {
  if (social_observer_) social_observer_->call(root);
  // Viewers know this computer's owner by the account's name.
  const std::string_view name = brindlet_model::utf8::trim_space(root.me.name);
  std::optional<std::string> owner;
  if (!name.empty()) owner = std::string(name);
  if (host().owner_account != owner) {
    host().owner_account = std::move(owner);
    refresh_model();
  }
}

HostModelService::HostModelService() : HostModelService(brindlet_model::HostState()) {}

HostModelService::HostModelService(brindlet_model::HostState host)
    : core_(std::make_shared<brindlet_host::ModelService>(HostModelProgram::owning(std::move(host)),
                                                          &process_stamp_us)) {
  core_->set_endings(std::make_shared<KeptEntryEndings>(core_->program()));
  // Every view of the mirrored `social` domain reaches the host's observer (the
  // gate's facts, the owner's name). The mirror is fed only through this service
  // (the social ports hold it), so `this` is alive at every call.
  std::lock_guard lock(core_->mutex());
  core_->social_mirror().observer = [this](std::uint64_t, const brindlet_model::SocialRoot& root) {
    social_changed(root);
  };
}

bp::OutletQueue& HostModelService::facts_outlet(const bp::SessionRights& rights) { return core_->facts_outlet(rights); }

void HostModelService::close_facts(bp::SessionId session, const bp::TrackName& track) {
  core_->close_facts(session, track);
}

bool HostModelService::clipboard_allowed(std::string_view person_key) { return core_->clipboard_allowed(person_key); }

void HostModelService::flush() {
  core_->flush();
  // Facts the tasks and the pump queued beside the Model's records go out too.
  core_->send_all();
}

HostModelService::Participant* HostModelService::find(bp::SessionId session) { return core_->find(session); }

bool HostModelService::queue_fact(bp::SessionId session, brindlet_model::ModelRecord record) {
  Participant* p = find(session);
  if (p == nullptr) return false;
  core_->enqueue(session.value, p->facts, std::move(record));
  return true;
}

const HostModelService::Participant* HostModelService::participant(bp::SessionId session) const {
  return std::as_const(*core_).find(session);
}

bool HostModelService::record_revision(bp::SessionId session, std::string_view domain, std::uint64_t revision) {
  Participant* p = find(session);
  if (p == nullptr) return false;
  p->state.revs.insert_or_assign(std::string(domain), revision);
  p->state.revs_left = 15;
  return true;
}

void HostModelService::for_each_participant(const std::function<void(std::uint64_t, Participant&)>& visit) {
  core_->for_each_participant(visit);
}

void HostModelService::broadcast_fact(std::string_view kind, const brindlet_model::Value& data) {
  core_->for_each_participant([&](std::uint64_t session, Participant& p) {
    // A participant without an open facts track would only pile them up.
    if (!p.facts.has_outlet()) return;
    core_->enqueue(session, p.facts,
                   brindlet_model::ModelRecord{brindlet_model::ModelRecord::Fact{std::string(kind), data}});
  });
}

void HostModelService::refresh_model() {
  auto& host = this->host();
  // The task's verdicts are numbered in the model's order.
  host.reach_verdict.reset();
  if (status_.reach_verdict) host.reach_verdict = static_cast<brindlet_model::ReachVerdict>(*status_.reach_verdict);
  // The session rows read each person's route and delay from the host state.
  host.readings.clear();
  for (const auto& [person, measured] : status_.people) {
    brindlet_model::PersonReading reading;
    // Both enumerations are numbered alike: direct 0, relay 1.
    if (measured.route) reading.route = static_cast<brindlet_model::Route>(*measured.route);
    if (measured.quality) {
      reading.delay_ms = static_cast<std::int64_t>(measured.quality->delay_ms);
      reading.slow = measured.quality->slow;
    }
    host.readings.emplace_hint(host.readings.end(), person, reading);
  }
  // The rewind and clips parts hold what the keeper reports, and the server part the
  // link's state, so that the rendering's inputs see every change.
  if (host.rewind) host.rewind->held_s = static_cast<std::int64_t>(status_.rewind_held_s);
  if (host.clips) host.clips->held_s = static_cast<std::int64_t>(status_.clips_held_s);
  host.server.reset();
  if (status_.server) {
    const ServerStatus& s = *status_.server;
    // Both enumerations are numbered alike, in the order of the link's states.
    host.server = brindlet_model::ServerRecord{
        brindlet_model::ServerLink{static_cast<brindlet_model::ServerLink::Kind>(s.link), s.label, s.at, s.code},
        s.upnp, s.tailscale, s.funnel};
  }
  ++status_.host_changes;
  HostModelProgram(host).refresh_model();
}

void HostModelService::set_server_link(ServerLinkConfig config, ServerLinkState first) {
  server_link_ = std::move(config);
  link_state_ = first;
  link_text_.clear();
  if (!status_.server || status_.server->link != first) {
    status_.server = ServerStatus{first};
    refresh_model();
  }
}

void HostModelService::set_server_link_state(ServerLinkState state, std::string text) {
  if (!status_.server) return;
  link_state_ = state;
  link_text_ = std::move(text);
  ServerStatus next = *status_.server;
  next.link = state;
  next.label = state == ServerLinkState::connected ? link_text_ : std::string();
  next.at = 0;
  next.code = state == ServerLinkState::stopped ? link_text_ : std::string();
  // A computer that waits for its day to join the account is joining, whether
  // or not its account's link is up meanwhile.
  if (joins_at_ && (state == ServerLinkState::connecting || state == ServerLinkState::connected)) {
    next.link = ServerLinkState::joining;
    next.label.clear();
    next.at = *joins_at_;
  }
  if (next == *status_.server) return;
  status_.server = std::move(next);
  refresh_model();
}

void HostModelService::set_server_link_joins_at(std::optional<std::int64_t> at) {
  joins_at_ = at;
  if (!status_.server) return;
  // A computer that waits with no link told yet is joining too.
  const ServerLinkState state =
      at && link_state_ == ServerLinkState::not_linked ? ServerLinkState::connecting : link_state_;
  set_server_link_state(state, link_text_);
}

}  // namespace brindlet_app_host
