#include "brindlet_model/host/inbox.hpp"

#include <algorithm>

namespace brindlet_model {

std::string MemoryInboxStore::next_id(std::string_view person) {
    auto it = inboxes_.find(person);
    if (it == inboxes_.end()) it = inboxes_.emplace(std::string(person), Inbox{}).first;
    return std::to_string(++it->second.counter);
}

void MemoryInboxStore::append(std::string_view person, const ModelRecord::Moment& moment) {
    auto it = inboxes_.find(person);
    if (it == inboxes_.end()) it = inboxes_.emplace(std::string(person), Inbox{}).first;
    it->second.kept.push_back(moment);
}

void MemoryInboxStore::ack(std::string_view person, std::string_view id) {
    auto it = inboxes_.find(person);
    if (it == inboxes_.end()) return;
    auto& kept = it->second.kept;
    auto found = std::find_if(kept.begin(), kept.end(), [&](const ModelRecord::Moment& m) { return m.id == id; });
    if (found != kept.end()) kept.erase(found);
}

std::vector<ModelRecord::Moment> MemoryInboxStore::pending(std::string_view person) const {
    auto it = inboxes_.find(person);
    if (it == inboxes_.end()) return {};
    return it->second.kept;
}

}  // namespace brindlet_model
