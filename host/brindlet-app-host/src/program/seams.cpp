#include "brindlet_app_host/program/seams.hpp"

#include <brindlet_pipeline/thread_name.hpp>

namespace brindlet_app_host {

namespace {
const auto g_process_start = std::chrono::steady_clock::now();
}  // namespace

std::uint64_t process_stamp_us() {
  const auto since = std::chrono::steady_clock::now() - g_process_start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count()) + 1;
}

// The pipeline's naming, which also gives the thread its alternate signal stack.
void name_this_thread(const std::string& name) { brindlet_pipeline::name_this_thread(name); }

void RecordsStore::keep(const std::string& track, std::uint64_t time, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  Ring& ring = tracks_[track];
  if (ring.records.size() < per_track_) {
    ring.records.emplace_back(time, std::move(bytes));
    return;
  }
  if (per_track_ == 0) return;
  ring.records[ring.head] = {time, std::move(bytes)};
  ring.head = (ring.head + 1) % per_track_;
}

void RecordsStore::replay(
    const std::string& track, std::uint64_t from, std::uint64_t to,
    const std::function<void(std::uint8_t, std::uint64_t, std::span<const std::uint8_t>)>& callback) const {
  std::lock_guard lock(mutex_);
  const auto it = tracks_.find(track);
  if (it == tracks_.end()) return;
  const Ring& ring = it->second;
  const std::size_t n = ring.records.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [time, bytes] = ring.records[(ring.head + i) % n];
    if (time < from || time > to || bytes.empty()) continue;
    callback(bytes.front(), time, std::span<const std::uint8_t>(bytes).subspan(1));
  }
}

}  // namespace brindlet_app_host
