#include "brindlet_app_host/program/model_service.hpp"

#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/program/seams.hpp"

#include <fmt/format.h>

namespace brindlet_app_host {

namespace bp = brindlet_pipeline;

bp::OutletQueue& HostModelService::facts_outlet(const bp::SessionRights& rights) {
  return participants_[rights.session.value].facts;
}

void HostModelService::close_facts(bp::SessionId session, const bp::TrackName&) {
  const auto it = participants_.find(session.value);
  if (it == participants_.end()) return;
  it->second.facts = bp::OutletQueue{};
  note_outlets();
}

bool HostModelService::clipboard_allowed(std::string_view) { return false; }

void HostModelService::flush() {
  for (auto& [session, participant] : participants_) {
    if (auto sent = participant.facts.flush_records(&process_stamp_us); !sent) {
      log::warn("model", "facts of session " + std::to_string(session) + ": " + sent.error());
    }
  }
  note_outlets();
}

std::string HostModelService::outlets_text() const { return *outlets_line_.load(std::memory_order_acquire); }

void HostModelService::note_outlets() {
  std::string line;
  for (const auto& [session, participant] : participants_) {
    if (!line.empty()) line += "; ";
    const auto& facts = participant.facts;
    std::string revs = "{";
    for (const auto& [domain, rev] : participant.revisions_sent) {
      if (revs.size() > 1) revs += ", ";
      revs += fmt::format("\"{}\": {}", domain, rev);
    }
    revs += "}";
    line += fmt::format("s{} state {}/{}/{}{} commands 0/0/0 (closed) revs {} resubscribed 0 tracks closed 0", session,
                        facts.sent, facts.queue.size(), facts.full, facts.track ? "" : " (closed)", revs);
  }
  outlets_line_.store(std::make_shared<const std::string>(std::move(line)), std::memory_order_release);
}

bool HostModelService::queue_fact(bp::SessionId session, brindlet_model::ModelRecord record) {
  const auto it = participants_.find(session.value);
  if (it == participants_.end()) return false;
  it->second.facts.queue.push_back(std::move(record));
  return true;
}

const HostModelService::Participant* HostModelService::participant(bp::SessionId session) const {
  const auto it = participants_.find(session.value);
  return it == participants_.end() ? nullptr : &it->second;
}

bool HostModelService::record_revision(bp::SessionId session, std::string_view domain, std::uint64_t revision) {
  const auto it = participants_.find(session.value);
  if (it == participants_.end()) return false;
  auto& sent = it->second.revisions_sent;
  if (auto at = sent.find(domain); at != sent.end()) {
    at->second = revision;
  } else {
    sent.emplace(std::string(domain), revision);
  }
  it->second.revisions_countdown = 15;
  return true;
}

void HostModelService::for_each_participant(const std::function<void(std::uint64_t, Participant&)>& visit) {
  for (auto& [session, participant] : participants_) visit(session, participant);
}

void HostModelService::broadcast_fact(std::string_view kind, const brindlet_model::Value& data) {
  for (auto& [session, participant] : participants_) {
    // A participant without an open facts track would only pile them up.
    if (!participant.facts.track) continue;
    participant.facts.queue.push_back(
        brindlet_model::ModelRecord{brindlet_model::ModelRecord::Fact{std::string(kind), data}});
  }
}

void HostModelService::set_server_link(ServerLinkConfig config, ServerLinkState first) {
  server_link_ = std::move(config);
  if (!status_.server || status_.server->link != first) {
    status_.server = ServerStatus{first};
    ++status_.host_changes;
  }
}

}  // namespace brindlet_app_host
