#include "brindlet_app_host/program/seams.hpp"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace brindlet_app_host {

namespace {
const auto g_process_start = std::chrono::steady_clock::now();

// Sleeps until `until`; a sleep cut short by a signal goes on with the time left.
void sleep_until(std::chrono::steady_clock::time_point until) {
  while (true) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    if (::nanosleep(&ts, nullptr) == 0) return;
    if (errno != EINTR) return;
  }
}
}  // namespace

std::uint64_t process_stamp_us() {
  const auto since = std::chrono::steady_clock::now() - g_process_start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count()) + 1;
}

void name_this_thread(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

std::optional<SoundFrame> SilentSound::next_frame(std::chrono::nanoseconds longest_wait) {
  auto now = std::chrono::steady_clock::now();
  if (!deadline_) deadline_ = now;
  if (now < *deadline_ && *deadline_ - now > longest_wait) {
    sleep_until(now + longest_wait);
    return std::nullopt;
  }
  sleep_until(*deadline_);
  *deadline_ += kCadence;
  now = std::chrono::steady_clock::now();
  if (now > *deadline_) deadline_ = now;  // no catching up after a stall
  return SoundFrame{silence_, process_stamp_us(), kRate, kFrames, kChannels};
}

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
