/*
 * Keeps the host's copy of the service's `social` domain and carries traffic between local
 * participants and the service over one link. Commands go out under ids from one counter; an
 * answer comes back through `apply_record` and is matched by id to a presence report, a forwarded
 * command or a step-up challenge. Snapshots and patches update the copy, which `publish` puts into
 * the local model before it releases the answers that waited for that revision. `link_up` starts a
 * link from the copy held, and `link_lost` settles the commands still open.
 */
#include "brindlet_host/social_mirror.hpp"

#include "log.hpp"

#include <brindlet_link/queue.hpp>
#include <brindlet_model/host/join.hpp>
#include <brindlet_model/patch.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace brindlet_host {

namespace bm = brindlet_model;

namespace {

constexpr std::string_view kSocialTarget = "brindlet_host::social";

bm::CommandError no_server() { return bm::CommandError{"no_server", {}}; }

/// The commands the service takes only with a fresh proof, and what each proof is for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> step_up_commands{{
    {"device.link_code", "link-device"},
    {"account.new_recovery_codes", "recovery-codes"},
    {"device.remove", "remove-device"},
    {"friend.set_default", "friend-permissions"},
    {"account.delete", "delete-account"},
    {"device.sign_out_others", "revoke-sessions"},
}};

}  // namespace

// `playing` and `link_reach` are left out of the map when unset, not sent as empty values; the
// same goes for `key` inside `playing`.
bm::Value Presence::to_value() const {
  bm::Map args{{"computer", bm::Value(computer)},
               {"scope", bm::Value(bm::word(scope))},
               {"sharing", bm::Value(sharing)},
               {"doors", bm::Door::list_to_value(doors)}};
  if (playing) {
    bm::Map play{{"title", bm::Value(playing->title)}};
    if (playing->key) play.emplace("key", bm::Value(*playing->key));
    args.emplace("playing", bm::Value(std::move(play)));
  }
  if (link_reach) args.emplace("link_reach", bm::Value(bm::word(*link_reach)));
  return bm::Value(std::move(args));
}

bm::Value Proof::to_value() const {
  return bm::Value(bm::Map{{"nonce", bm::Value(nonce)}, {"signature", bm::Value(signature)}});
}

// Gives the purpose a proof is signed for, or nothing when the command needs none:
// `friend.set_default` gives `friend-permissions`. Answering a device link needs a proof only to
// let the device in: `let_in` true with id `abc` gives `approve-device:abc`, while false, or an
// argument missing or of the wrong type, gives nothing.
std::optional<std::string> step_up_purpose(const bm::ModelRecord::Command& command) {
  if (command.name == "device.answer_link") {
    const bm::Map* args = command.args.if_map();
    if (args == nullptr) return std::nullopt;
    const auto let_in = args->find("let_in");
    const auto id = args->find("id");
    if (let_in == args->end() || id == args->end()) return std::nullopt;
    const bool* yes = let_in->second.if_bool();
    const std::string* text = id->second.if_text();
    if (yes == nullptr || !*yes || text == nullptr) return std::nullopt;
    // The id is signed between zero bytes: anything but token text gets no proof.
    if (!bm::is_token_text(*text)) return std::nullopt;
    return "approve-device:" + *text;
  }
  for (const auto& [name, purpose] : step_up_commands) {
    if (command.name == name) return std::string(purpose);
  }
  return std::nullopt;
}

SocialMirror::SocialMirror() = default;
SocialMirror::~SocialMirror() = default;
SocialMirror::SocialMirror(SocialMirror&&) noexcept = default;
SocialMirror& SocialMirror::operator=(SocialMirror&&) noexcept = default;

void SocialMirror::send(bm::ModelRecord record) const {
  // A link whose task has gone drops the record; its end reaches us as `link_lost`.
  if (outbox) (void)outbox->send(std::move(record));
}

std::optional<std::uint64_t> SocialMirror::social_rev() const {
  const auto it = domains.find(domain_name);
  if (it == domains.end()) return std::nullopt;
  return it->second.rev;
}

// A report sent on the old link gets no answer on this one, so the in-flight mark has to go, or
// later reports would wait behind it. The last presence is sent again, which also covers a change
// made while the link was down.
void SocialMirror::link_up(brindlet_link::LinkOutbox new_outbox) {
  outbox = std::make_unique<brindlet_link::LinkOutbox>(std::move(new_outbox));
  presence_in_flight.reset();
  presence_dirty = false;
  bm::ModelRecord::Open open{std::string(domain_name), {""}, std::nullopt, std::nullopt, false};
  // With a copy held at revision 12, the open carries 12 and the epoch it belongs to; without a
  // copy both fields stay empty.
  if (const auto rev = social_rev()) {
    open.since = *rev;
    open.epoch = epoch;
  }
  send(std::move(open));
  if (last_presence) {
    const Presence again = *last_presence;
    send_presence(again);
  }
}

// Sends the command under the host's own id, since ids from different participants can coincide.
// The origin is noted before the send, so the answer can find its way back.
void SocialMirror::forward_command(CommandOrigin origin, const bm::ModelRecord::Command& command) {
  const std::uint64_t id = ++next_id;
  forwarded.insert_or_assign(id, std::move(origin));
  bm::ModelRecord::Command out{id, command.name, command.args, std::nullopt};
  // The participant's `if_rev` was checked against the local revision; the service
  // checks its own.
  if (command.if_rev) out.if_rev = social_rev().value_or(0);
  send(std::move(out));
}

// First half of a step-up: the command is held back while a nonce is asked for. The reply to this
// id makes `answer` have the nonce signed and forward the command.
void SocialMirror::challenge(CommandOrigin origin, std::string purpose, const bm::ModelRecord::Command& command) {
  const std::uint64_t id = ++next_id;
  step_ups.insert_or_assign(id, std::tuple{std::move(origin), std::move(purpose), command});
  send(bm::ModelRecord::Command{id, "account.challenge", bm::Value(bm::Map{}), std::nullopt});
}

void SocialMirror::forward_ack(std::string_view id) const {
  if (id.size() < 2 || !id.starts_with("s:")) return;
  send(bm::ModelRecord::Ack{std::string(id.substr(2))});
}

// One report is under way at a time. With A unanswered, reporting B and then C sends only C once A
// is answered. The presence is remembered before the link is checked, so `link_up` can send it
// later; a repeat of the last one is dropped.
void SocialMirror::report_presence(const Presence& presence) {
  if (last_presence && *last_presence == presence) return;
  last_presence = presence;
  if (!outbox) return;
  if (!presence_in_flight) {
    send_presence(presence);
  } else {
    presence_dirty = true;
  }
}

void SocialMirror::report_presence_with(bm::Scope scope) {
  if (!last_presence || last_presence->scope == scope) return;
  Presence changed = *last_presence;
  changed.scope = scope;
  report_presence(changed);
}

void SocialMirror::send_presence(const Presence& presence) {
  const std::uint64_t id = ++next_id;
  presence_in_flight = id;
  send(bm::ModelRecord::Command{id, "presence.set", presence.to_value(), std::nullopt});
}

void SocialMirror::answer(bm::ModelRecord::Answer answer, bm::Model& model) {
  if (presence_in_flight == answer.id) {
    if (!answer.result) {
      log::warn(kSocialTarget, fmt::format("presence.set refused by the server error={}", answer.result.error().code));
    }
    // A refusal ends the report just as a success does: the refused presence is not retried, and
    // only a newer one, if reported meanwhile, goes out.
    presence_in_flight.reset();
    if (std::exchange(presence_dirty, false) && last_presence) {
      const Presence newer = *last_presence;
      send_presence(newer);
    }
    // They go out behind the newer report: the outbound queue keeps its order.
    for (auto& [origin, command] : std::exchange(waiting_commands, {})) forward_command(std::move(origin), command);
    return;
  }
  if (auto it = forwarded.find(answer.id); it != forwarded.end()) {
    CommandOrigin origin = std::move(it->second);
    forwarded.erase(it);
    AnswerResult result = std::move(answer.result);
    // The continuation runs once, and what it returns replaces the service's result in whatever is
    // queued or parked below.
    if (origin.continuation) result = std::exchange(origin.continuation, {})(std::move(result));
    const std::uint64_t server_rev = social_rev().value_or(0);
    // With the copy at revision 8, an answer at 9 is parked until `publish` has shown revision 9
    // or later. Otherwise a participant could hear the outcome before it sees the change.
    if (answer.rev <= server_rev) {
      model.queue_answer_rev(origin.participant, origin.command_id, domain_name, std::move(result));
    } else {
      parked_answers.push_back(ParkedAnswer{origin.participant, origin.command_id, answer.rev, std::move(result)});
    }
    return;
  }
  if (auto it = step_ups.find(answer.id); it != step_ups.end()) {
    auto [origin, purpose, command] = std::move(it->second);
    step_ups.erase(it);
    std::optional<std::pair<std::string, std::string>> signed_proof;
    const std::string* nonce = nullptr;
    if (answer.result) {
      if (const bm::Map* value = answer.result->if_map()) {
        if (const auto found = value->find("nonce"); found != value->end()) nonce = found->second.if_text();
      }
    }
    bm::Map* args = command.args.if_map();
    // Without a nonce, a signer or a map of arguments, or when the signer gives nothing, the
    // command still goes out, with no proof added here. The service's answer then settles it, so
    // the participant is not left waiting.
    if (nonce != nullptr && proof_signer && args != nullptr) signed_proof = proof_signer(purpose, *nonce);
    if (signed_proof) {
      (*args)["proof"] = Proof{std::move(signed_proof->first), std::move(signed_proof->second)}.to_value();
    } else {
      // Names the command and what the proof was for; never the nonce.
      log::warn(kSocialTarget, fmt::format("social mirror: no step-up proof for {} action={}", command.name, purpose));
    }
    forward_command(std::move(origin), command);
  }
  // An answer to nothing the host sent is dropped.
}

void SocialMirror::apply_record(const bm::ModelRecord& record, bm::Model& model) {
  if (const auto* domains_record = record.get_if<bm::ModelRecord::Domains>()) {
    epoch = domains_record->epoch;
  } else if (const auto* snapshot = record.get_if<bm::ModelRecord::Snapshot>()) {
    domains.insert_or_assign(snapshot->domain, Mirrored{snapshot->rev, *snapshot->value});
    if (snapshot->domain == domain_name) publish(model);
  } else if (const auto* patch = record.get_if<bm::ModelRecord::Patch>()) {
    apply_patch(*patch, model);
  } else if (const auto* moment = record.get_if<bm::ModelRecord::Moment>()) {
    pass_on(*moment, model);
  } else if (const auto* answered = record.get_if<bm::ModelRecord::Answer>()) {
    answer(*answered, model);
  }
  // Open, Close, Ack, Command and Fact are never the service's to send here.
}

void SocialMirror::apply_patch(const bm::ModelRecord::Patch& patch, bm::Model& model) {
  const auto it = domains.find(patch.domain);
  if (it == domains.end()) {
    ask_again(fmt::format("a patch for {} before its snapshot", patch.domain));
    return;
  }
  if (auto applied = bm::patch::apply(it->second.value, *patch.ops); !applied) {
    // The ops before the failing one stay applied to a copy that is dropped now; the
    // local domain keeps its last value until the fresh snapshot arrives.
    ask_again(applied.error().to_text());
    return;
  }
  // The service sends patches from the revision it was given: no check of order.
  it->second.rev = patch.rev;
  if (patch.domain == domain_name) publish(model);
}

void SocialMirror::ask_again(std::string_view why) {
  log::warn(kSocialTarget, fmt::format("social mirror: patch did not apply; asking for a snapshot e={}", why));
  // With the copy gone `social_rev` is empty, so answers above revision 0 are parked until a
  // snapshot is published, and a new link would open without a starting revision.
  domains.erase(std::string(domain_name));
  send(bm::ModelRecord::Open{std::string(domain_name), {""}, std::nullopt, std::nullopt, true});
}

void SocialMirror::pass_on(const bm::ModelRecord::Moment& moment, bm::Model& model) {
  if (moment.kind == "account.signed_out") {
    // Signing out drops the copies and the epoch, so the next `link_up` cannot resume from the old
    // account's revision, and the local value becomes empty at once. The moment itself is still
    // passed on below.
    domains.clear();
    epoch = 0;
    model.set_value(domain_name, bm::Value(bm::Map{}));
  }
  // The prefix keeps the service's ids apart from local ones: moment 17 becomes `s:17`. The check
  // for a moment already kept compares this prefixed form.
  bm::ModelRecord::Moment copy{fmt::format("s:{}", moment.id), moment.kind, moment.at, moment.data, moment.durable};
  if (copy.durable) {
    bm::InboxStore& store = model.moment_store();
    const auto pending = store.pending(owner);
    const bool kept = std::ranges::any_of(pending, [&](const bm::ModelRecord::Moment& m) { return m.id == copy.id; });
    if (!kept) store.append(owner, copy);
  }
  // Queued again even when already kept: a participant may not have it yet.
  model.deliver_moment(owner, copy);
}

void SocialMirror::publish(bm::Model& model) {
  const auto it = domains.find(domain_name);
  model.set_value(domain_name, it == domains.end() ? bm::Value(bm::Map{}) : it->second.value);
  const std::uint64_t server_rev = it == domains.end() ? 0 : it->second.rev;
  // The model's Patch is queued above, so a participant gets the change first.
  std::deque<ParkedAnswer> later;
  // Releases the parked answers this revision covers and keeps the rest in order: at revision 9,
  // of answers parked at 8, 11 and 9, the first and last go out and 11 stays.
  while (!parked_answers.empty()) {
    ParkedAnswer entry = std::move(parked_answers.front());
    parked_answers.pop_front();
    if (entry.rev > server_rev) {
      later.push_back(std::move(entry));
      continue;
    }
    model.queue_answer_rev(entry.participant, entry.command_id, domain_name, std::move(entry.result));
  }
  parked_answers = std::move(later);
  if (!observer || it == domains.end()) return;
  // A value that is no `SocialRoot` is published as it is and shown to no observer.
  if (auto view = bm::SocialRoot::from_value(it->second.value)) observer(server_rev, *view);
}

// Settles what the lost link leaves open. The outbox goes first, so nothing more is sent. The
// copies, the epoch and the last presence are kept for `link_up` to start from.
void SocialMirror::link_lost(bm::Model& model) {
  outbox.reset();
  const auto refuse = [&](const CommandOrigin& origin) {
    // A continuation is dropped unrun: the service never answered its command.
    model.queue_answer_rev(origin.participant, origin.command_id, domain_name, std::unexpected(no_server()));
  };
  for (const auto& [id, origin] : std::exchange(forwarded, {})) refuse(origin);
  for (const auto& [id, step_up] : std::exchange(step_ups, {})) refuse(std::get<0>(step_up));
  for (const auto& [origin, command] : std::exchange(waiting_commands, {})) refuse(origin);
  // The service did answer these commands and only their revision is outstanding, so they give
  // their real result, not `no_server`.
  for (ParkedAnswer& entry : std::exchange(parked_answers, {})) {
    model.queue_answer_rev(entry.participant, entry.command_id, domain_name, std::move(entry.result));
  }
}

}  // namespace brindlet_host
