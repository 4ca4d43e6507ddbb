#include "brindlet_host/social_mirror.hpp"

#include "log.hpp"

#include <brindlet_link/queue.hpp>
#include <brindlet_model/patch.hpp>

#include <algorithm>

#include <fmt/format.h>

namespace brindlet_host {

namespace bm = brindlet_model;

namespace {

constexpr std::string_view kTarget = "brindlet_host::social";

bm::CommandError no_server() { return bm::CommandError{"no_server", {}}; }

}  // namespace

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

void SocialMirror::link_up(brindlet_link::LinkOutbox new_outbox) {
  outbox = std::make_unique<brindlet_link::LinkOutbox>(std::move(new_outbox));
  presence_in_flight.reset();
  presence_dirty = false;
  bm::ModelRecord::Open open{std::string(domain_name), {""}, std::nullopt, std::nullopt, false};
  if (const auto rev = social_rev()) {
    open.since = *rev;
    open.epoch = epoch;
  }
  send(std::move(open));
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
  }
  // Answers are matched by the command relay; Open, Close, Ack, Command and Fact are
  // never the service's to send here.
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
  log::warn(kTarget, fmt::format("social mirror: patch did not apply; asking for a snapshot e={}", why));
  domains.erase(std::string(domain_name));
  send(bm::ModelRecord::Open{std::string(domain_name), {""}, std::nullopt, std::nullopt, true});
}

void SocialMirror::pass_on(const bm::ModelRecord::Moment& moment, bm::Model& model) {
  if (moment.kind == "account.signed_out") {
    domains.clear();
    epoch = 0;
    model.set_value(domain_name, bm::Value(bm::Map{}));
  }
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

void SocialMirror::link_lost(bm::Model& model) {
  outbox.reset();
  const auto refuse = [&](const CommandOrigin& origin) {
    // A continuation is dropped unrun: the service never answered its command.
    model.queue_answer_rev(origin.participant, origin.command_id, domain_name, std::unexpected(no_server()));
  };
  for (const auto& [id, origin] : std::exchange(forwarded, {})) refuse(origin);
  for (const auto& [id, step_up] : std::exchange(step_ups, {})) refuse(std::get<0>(step_up));
  for (const auto& [origin, command] : std::exchange(waiting_commands, {})) refuse(origin);
  for (ParkedAnswer& entry : std::exchange(parked_answers, {})) {
    model.queue_answer_rev(entry.participant, entry.command_id, domain_name, std::move(entry.result));
  }
}

}  // namespace brindlet_host
