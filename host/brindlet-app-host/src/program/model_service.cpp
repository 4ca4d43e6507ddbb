#include "brindlet_app_host/program/model_service.hpp"

#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/program/seams.hpp"

namespace brindlet_app_host {

namespace bp = brindlet_pipeline;

bp::OutletQueue& HostModelService::facts_outlet(const bp::SessionRights& rights) {
  return participants_[rights.session.value].facts;
}

void HostModelService::close_facts(bp::SessionId session, const bp::TrackName&) {
  const auto it = participants_.find(session.value);
  if (it == participants_.end()) return;
  it->second.facts = bp::OutletQueue{};
}

bool HostModelService::clipboard_allowed(std::string_view) { return false; }

void HostModelService::flush() {
  for (auto& [session, participant] : participants_) {
    if (auto sent = participant.facts.flush_records(&process_stamp_us); !sent) {
      log::warn("model", "facts of session " + std::to_string(session) + ": " + sent.error());
    }
  }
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

}  // namespace brindlet_app_host
