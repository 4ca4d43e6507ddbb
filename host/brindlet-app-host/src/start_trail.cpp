/*
 * Keeps one process-wide list of steps, each a word with the milliseconds since the step before
 * it. Notes are recorded only between begin and take: before the first begin, and after a take
 * until the next begin, they are dropped. One mutex covers the list, both clock marks and the
 * closed flag.
 */
#include "brindlet_app_host/start_trail.hpp"

#include "brindlet_app_host/services.hpp"

#include <chrono>
#include <mutex>

namespace brindlet_app_host {

namespace {

struct Trail {
  std::mutex mutex;
  std::optional<std::vector<std::pair<std::string, std::uint64_t>>> steps;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point previous;
  bool closed = false;
};

// Allocated on first use and never deleted, so a note made during static destruction still finds a
// live mutex.
Trail& trail() {
  static Trail* t = new Trail;
  return *t;
}

}  // namespace

void start_trail::begin() {
  Trail& t = trail();
  std::lock_guard lock(t.mutex);
  t.steps.emplace();
  t.started = t.previous = std::chrono::steady_clock::now();
  t.closed = false;
}

std::optional<std::vector<std::pair<std::string, std::uint64_t>>> start_trail::take() {
  Trail& t = trail();
  std::lock_guard lock(t.mutex);
  t.closed = true;
  // Hands out a copy; nothing if begin never ran.
  return t.steps;
}

void reports::note_recent(std::string_view word) {
  Trail& t = trail();
  std::lock_guard lock(t.mutex);
  if (!t.steps || t.closed) return;
  auto now = std::chrono::steady_clock::now();
  std::uint64_t ms = 0;
  if (now > t.previous) {
    ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - t.previous).count());
  }
  t.steps->emplace_back(clean_word(word), ms);
  t.previous = now;
}

}  // namespace brindlet_app_host
