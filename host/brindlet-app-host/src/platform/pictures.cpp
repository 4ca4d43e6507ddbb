/*
 * Runs a background thread that pictures the wanted displays and windows and fetches app icons,
 * one step at a time. The owner hands in a listing with set_wanted; the worker picks the next step
 * from it, puts the result in the outbox and notifies the pump, which collects it with
 * take_results. A full outbox holds the worker back, so at most one result waits. One mutex guards
 * the listing, the outbox and the stop flag, and one condition variable announces changes to them;
 * captures and encoding run with the mutex released.
 */
#include "brindlet_app_host/platform/pictures.hpp"

#include <brindlet_pipeline/thread_name.hpp>

#include <pthread.h>

#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "brindlet_app_host/platform/picture.hpp"

namespace brindlet_app_host::platform::pictures {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  time_point deadline) override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
  static auto clock = std::make_shared<SteadyClock>();
  return clock;
}

void PicturesShared::set_wanted(SourceListing listing) {
  {
    std::lock_guard lock(mutex_);
    wanted_ = std::move(listing);
  }
  cv_.notify_all();
}

// Swaps the outbox out under the lock. The notification matters because the worker sleeps until
// the outbox is empty again.
std::vector<PictureResult> PicturesShared::take_results() {
  std::vector<PictureResult> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(outbox_);
  }
  if (!taken.empty()) cv_.notify_all();
  return taken;
}

// The state of the thread. The two containers below are touched by the worker alone, so they need
// no lock, even while the mutex is released.
struct Worker {
  std::shared_ptr<HostPlatform> platform;
  std::shared_ptr<PicturesShared> shared;
  std::shared_ptr<PumpWakeup> wakeup;
  std::shared_ptr<Clock> clock;
  std::map<std::string, Clock::time_point, std::less<>> last_picture;
  std::set<std::string, std::less<>> icons_done;

  // Gives a result even when there is no image: an empty jpeg tells the receiver that this source
  // was tried.
  PictureResult picture_step(const SourceEntry& entry) {
    PictureResult::Picture result{entry.id, std::nullopt};
    // A protected window is never pictured, whatever the platform would do.
    if (!entry.protected_) {
      if (auto p = platform->picture(entry, picture_max_width, picture_max_height))
        result.jpeg = encode_picture_jpeg(*p);
    }
    return {std::move(result)};
  }

  // Unlike picture_step, a failure here yields no result at all.
  std::optional<PictureResult> icon_step(const std::string& key) {
    auto icon = platform->app_icon(key);
    if (!icon) return std::nullopt;
    auto png = encode_icon_png(*icon);
    if (!png) return std::nullopt;
    return PictureResult{PictureResult::Icon{key, std::move(*png)}};
  }

  void run() {
    auto& s = *shared;
    std::unique_lock lock(s.mutex_);
    for (;;) {
      if (s.stop_) return;
      if (!s.outbox_.empty()) {
        s.cv_.wait(lock);
        continue;
      }
      if (!s.wanted_) {
        s.cv_.wait(lock);
        continue;
      }
      // These pointers lead into wanted_, which set_wanted may replace, so they hold only while
      // the mutex is held.
      std::vector<const SourceEntry*> list;
      for (auto& d : s.wanted_->displays) list.push_back(&d);
      for (auto& w : s.wanted_->windows) list.push_back(&w);

      // Forgets sources that left the listing; one that comes back counts as never pictured and
      // goes ahead of renewals.
      std::erase_if(last_picture, [&](auto& kv) {
        for (auto* e : list)
          if (e->id == kv.first) return false;
        return true;
      });

      // Icons not yet tried go before pictures. Windows of the same app share a key, so repeats
      // are skipped.
      std::optional<std::string> icon;
      {
        std::set<std::string_view> seen;
        for (auto& w : s.wanted_->windows) {
          if (!w.app || !w.app->icon) continue;
          if (!seen.insert(*w.app->icon).second) continue;
          if (!icons_done.contains(*w.app->icon)) {
            icon = *w.app->icon;
            break;
          }
        }
      }

      std::optional<PictureResult> result;
      if (icon) {
        // Marked before the attempt, so an icon that fails is not tried again by this worker.
        icons_done.insert(*icon);
        lock.unlock();
        result = icon_step(*icon);
      } else {
        auto now = clock->now();
        const SourceEntry* chosen = nullptr;
        // A source without a picture comes first, in listing order with displays ahead of windows;
        // otherwise the one whose picture is oldest among those due.
        for (auto* e : list)
          if (!last_picture.contains(e->id)) {
            chosen = e;
            break;
          }
        if (!chosen) {
          std::optional<Clock::time_point> earliest;
          for (auto* e : list) {
            auto t = last_picture.find(e->id)->second;
            if (now - t >= renew_after && (!earliest || t < *earliest)) {
              earliest = t;
              chosen = e;
            }
          }
        }
        if (!chosen) {
          // Nothing is due: sleep until the first renewal, or for one renew_after when the list is
          // empty. A new listing or a stop ends the wait early.
          Clock::time_point due = now + renew_after;
          if (!list.empty()) {
            due = Clock::time_point::max();
            for (auto* e : list) due = std::min(due, last_picture.find(e->id)->second + renew_after);
          }
          if (due > now) clock->wait_until(s.cv_, lock, due);
          continue;
        }
        // Copied because the pointer may dangle once the mutex is released.
        SourceEntry entry = *chosen;
        lock.unlock();
        // Stamped before the capture, so a source that fails also waits its turn and cannot starve
        // the others.
        last_picture[entry.id] = clock->now();
        result = picture_step(entry);
      }

      if (result) {
        {
          std::lock_guard append(s.mutex_);
          s.outbox_.push_back(std::move(*result));
        }
        // Called without the mutex, so the woken side can take the result at once.
        wakeup->notify();
      }
      lock.lock();
      if (s.stop_) return;
      // Spaces the steps out; a notification may cut the pause short, and the loop then checks
      // everything afresh.
      clock->wait_until(s.cv_, lock, clock->now() + step_pause);
    }
  }
};

// The running thread must be joined first, since assigning over a joinable std::thread terminates
// the process.
SourcePictures& SourcePictures::operator=(SourcePictures&& other) noexcept {
  if (this != &other) {
    stop();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

SourcePictures::~SourcePictures() { stop(); }

// Sets the flag under the mutex so that the worker cannot miss it between its check and its wait,
// then joins, which lasts until a step in progress ends. Calling it again, or on a moved-from
// handle, does nothing harmful.
void SourcePictures::stop() {
  if (shared_) {
    {
      std::lock_guard lock(shared_->mutex_);
      shared_->stop_ = true;
    }
    shared_->cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

SourcePictures start_thread(std::shared_ptr<HostPlatform> platform, std::shared_ptr<PumpWakeup> wakeup,
                            std::shared_ptr<Clock> clock) {
  SourcePictures handle;
  handle.shared_ = std::make_shared<PicturesShared>();
  auto worker = std::make_shared<Worker>(
      Worker{std::move(platform), handle.shared_, std::move(wakeup), std::move(clock), {}, {}});
  try {
    handle.thread_ = std::thread([worker] {
      brindlet_pipeline::name_this_thread("source-pictures");
      worker->run();
    });
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("a thread \"source-pictures\" could not be started: ") + e.what());
  }
  return handle;
}

}  // namespace brindlet_app_host::platform::pictures
