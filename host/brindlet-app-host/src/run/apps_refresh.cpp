/*
 * Keeps the host model's lists of open and installed programs fresh while somebody watches them,
 * and drops them when nobody does. One task wakes at a fixed interval, checks the watchers under
 * the service mutex, queries the platform without it, and takes it again to store the result. The
 * open and installed lists have separate intervals, and the model is refreshed and flushed only on
 * a change.
 */
#include "brindlet_app_host/run/apps_refresh.hpp"

#include <algorithm>
#include <mutex>

namespace brindlet_app_host::run {

namespace bm = brindlet_model;

// The first entry with the apps path decides; a missing host domain or entry counts as unwatched.
bool apps_watched(const bm::Model& model) {
  static const bm::Path apps{"apps"};
  const bm::Domain* host = model.domain("host");
  if (host == nullptr) return false;
  for (const auto& watched : host->watched) {
    if (watched.path == apps) return watched.watchers > 0;
  }
  return false;
}

// The first entry with an id is kept and later ones are dropped, so ids a, b, a give a, b. Each
// list is checked on its own: a program may stand in both.
bm::AppLists app_lists(const std::vector<platform::ProgramEntry>& open,
                       const std::vector<platform::ProgramEntry>& installed) {
  bm::AppLists lists;
  auto taken = [](const auto& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.id == id; });
  };
  for (const auto& entry : open) {
    if (!taken(lists.open, entry.id)) lists.open.push_back(bm::NamedApp{entry.id, entry.name});
  }
  for (const auto& entry : installed) {
    if (!taken(lists.installed, entry.id)) lists.installed.push_back(bm::InstalledApp{entry.id, entry.name, entry.store});
  }
  return lists;
}

boost::asio::awaitable<void> apps_refresh_task(std::shared_ptr<TaskSet> set, std::shared_ptr<HostModelService> service,
                                               AppsQuery query, AppsTiming timing) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> open_read;
  std::optional<Clock::time_point> installed_read;
  std::vector<platform::ProgramEntry> installed;
  // Written with no `continue` and no await inside a loop's condition: g++ 12
  // turns such a loop into one that skips the await and spins.
  for (bool first = true;; first = false) {
    if (!first) {
      // The first round skips the sleep, so lists already watched at the start are read at once.
      // False ends the task.
      const bool going = co_await set->sleep(timing.look);
      if (!going) co_return;
    }
    bool watched = false;
    bool held = false;
    {
      std::lock_guard lock(service->mutex());
      auto& host = service->host();
      watched = apps_watched(host.model);
      held = host.apps.has_value();
      if (!watched && held) {
        host.apps.reset();
        service->refresh_model();
        service->flush();
      }
    }
    if (!watched) {
      // Forgetting both times makes the next watcher trigger a full reading, however recent the
      // last one was.
      open_read.reset();
      installed_read.reset();
    } else {
      // Taken before the query, so the intervals run from the start of a reading, not its end.
      const auto now = Clock::now();
      // Lists dropped meanwhile (everyone let go and someone looks again) are read afresh.
      const bool open_due = !held || !open_read || now - *open_read >= timing.open_every;
      const bool installed_due = !held || !installed_read || now - *installed_read >= timing.installed_every;
      if (open_due || installed_due) {
        // The mutex is not held across this await, so others can use the service during a slow
        // query.
        AppsReading reading = co_await query(installed_due);
        if (set->aborted()) co_return;
        open_read = now;
        // Without a new installed list the old one is used again. Its time stays as it was, so a
        // reading that was due is tried again at the next look.
        if (reading.installed) {
          installed = std::move(*reading.installed);
          installed_read = now;
        }
        bm::AppLists lists = app_lists(reading.open, installed);
        std::lock_guard lock(service->mutex());
        auto& host = service->host();
        // Watchers may have left during the query, so this is checked again. Equal lists are not
        // stored, which spares a needless flush.
        if (apps_watched(host.model) && host.apps != lists) {
          host.apps = std::move(lists);
          service->refresh_model();
          service->flush();
        }
      }
    }
  }
}

}  // namespace brindlet_app_host::run
