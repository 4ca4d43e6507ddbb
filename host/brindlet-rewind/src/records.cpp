// The records store: appends with eviction by bytes and age, inclusive range
// queries, cuts and clears that zero what they drop.
#include "brindlet_rewind/records.hpp"

#include <algorithm>
#include <cstring>

namespace brindlet_rewind {
namespace {

// Unlike memset, explicit_bzero is not optimised away when the memory is about to be freed.
void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

}  // namespace

void RecordsStore::append(std::string_view name, std::uint64_t time_us, std::span<const std::uint8_t> bytes,
                          std::uint64_t max_age_us) {
  auto it = tracks_.find(name);
  if (it == tracks_.end()) it = tracks_.emplace(std::string(name), RecordTrack{}).first;
  RecordTrack& t = it->second;
  t.kept.emplace_back(time_us, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  t.total += bytes.size();
  // Evicts from the oldest end until both bounds hold. The new record is already counted, so one
  // larger than the cap pushes out everything, itself included.
  while (!t.kept.empty()) {
    auto& [front_time, front_bytes] = t.kept.front();
    // A front record newer than this one has age 0 rather than a wrapped, huge age.
    const std::uint64_t age = time_us > front_time ? time_us - front_time : 0;
    if (t.total <= t.cap && age <= max_age_us) break;
    t.total -= front_bytes.size();
    wipe(front_bytes);
    t.kept.pop_front();
  }
}

void RecordsStore::between(std::string_view name, std::uint64_t from_us, std::uint64_t to_us,
                           const Visitor& visit) const {
  const auto it = tracks_.find(name);
  if (it == tracks_.end()) return;
  for (const auto& [time, bytes] : it->second.kept) {
    // Empty records are skipped because the first byte is handed over separately from the rest.
    if (time < from_us || time > to_us || bytes.empty()) continue;
    visit(bytes.front(), time, std::span<const std::uint8_t>(bytes).subspan(1));
  }
}

void RecordsStore::cut_from(std::uint64_t time_us) {
  for (auto& [_, t] : tracks_) {
    // Stops at the first older record from the back, so it relies on records being appended in
    // time order.
    while (!t.kept.empty() && t.kept.back().first >= time_us) {
      t.total -= t.kept.back().second.size();
      wipe(t.kept.back().second);
      t.kept.pop_back();
    }
  }
}

void RecordsStore::clear() {
  for (auto& [_, t] : tracks_) {
    // Wiped before the clear, which frees the memory without zeroing it.
    for (auto& record : t.kept) wipe(record.second);
    t.kept.clear();
    t.total = 0;
  }
}

// The pointer refers into the store itself, so later appends and cuts show through it.
const RecordTrack* RecordsStore::track(std::string_view name) const {
  const auto it = tracks_.find(name);
  return it == tracks_.end() ? nullptr : &it->second;
}

}  // namespace brindlet_rewind
