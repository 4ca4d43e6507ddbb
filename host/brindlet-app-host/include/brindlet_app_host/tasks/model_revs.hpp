// The model revisions task: for a while after every change of the model that a
// participant was sent, the participant is told, as the fact "model.revs", the
// last revision of each domain it holds; the same tick expires the host's list
// of recently removed people.
//
// Started once by the run loop in its main task set (`ModelRevisionsTask::run`
// co_spawned on the host thread's runtime); never ends by itself.
#pragma once

#include "brindlet_app_host/tasks/timing.hpp"

#include <brindlet_media/clock.hpp>
#include <brindlet_model/host/state.hpp>
#include <brindlet_model/value.hpp>
#include <brindlet_pipeline/outlet.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brindlet_app_host::tasks {

/// What the task reads and changes of one participant of the model service.
struct RevisionsParticipant {
  /// "model.revs" facts still to send: the service's flush sets it to 15 whenever it
  /// records a revision sent to this participant; closing the model track sets 0.
  std::uint8_t countdown = 0;
  /// The last revision sent of each domain.
  std::map<std::string, std::uint64_t, std::less<>> sent;
  /// The participant's facts outlet; null while it has none.
  brindlet_pipeline::OutletQueue* facts = nullptr;
};

/// The model service as the task reaches it. Every operation but `mutex` is called
/// with the mutex held.
class RevisionsModel {
 public:
  virtual ~RevisionsModel() = default;
  /// The model service's mutex.
  virtual std::mutex& mutex() = 0;
  /// Calls `visit` for every participant, in participant order.
  virtual void for_each_participant(const std::function<void(RevisionsParticipant&)>& visit) = 0;
  /// The host state's recently-removed list.
  virtual std::vector<brindlet_model::RecentlyRemoved>& recently_removed() = 0;
  /// Rebuilds the `host` domain from the host state.
  virtual void refresh_model() = 0;
  /// The model service's flush.
  virtual void flush() = 0;
};

/// How many "model.revs" facts follow a change.
inline constexpr std::uint8_t revisions_repeats = 15;
/// The fact's kind.
inline constexpr std::string_view revisions_fact_kind = "model.revs";

/// The fact's data: each domain name (in byte order) with its revision.
brindlet_model::Value revisions_fact_data(const std::map<std::string, std::uint64_t, std::less<>>& sent);

/// One participant's part of a tick: with a running countdown and a facts outlet,
/// lowers the countdown, queues the fact, sends the outlet's queue and drops what
/// the outlet could not take (the next tick sends a fresh list). Otherwise nothing
/// changes. True when a fact was queued.
bool send_revisions(RevisionsParticipant& participant, brindlet_pipeline::MediaClock media_clock);

/// Removes, keeping the order of the rest, every entry whose expiry is at or
/// before `now_ms`; true when one was removed.
bool expire_recently_removed(std::vector<brindlet_model::RecentlyRemoved>& list, std::int64_t now_ms);

class ModelRevisionsTask {
 public:
  struct Config {
    /// The time between ticks; the first tick is at once.
    std::chrono::milliseconds interval{2000};
    /// Stamps the records the outlets send.
    brindlet_pipeline::MediaClock media_clock = brindlet_media::now_us;
    WallClock wall_clock = wall_ms_now;
  };

  ModelRevisionsTask(std::shared_ptr<RevisionsModel> model, Config config);

  /// One tick: the revisions step, then the expiry step, each under its own hold of
  /// the model service's mutex.
  void tick();

  /// Ticks every `interval`, the first at once, until the task is aborted.
  boost::asio::awaitable<void> run();

 private:
  std::shared_ptr<RevisionsModel> model_;
  Config config_;
};

}  // namespace brindlet_app_host::tasks
